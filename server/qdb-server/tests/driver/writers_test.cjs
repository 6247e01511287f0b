// Many writer sessions at once through the official JavaScript driver:
// SESSIONS sessions each commit COMMITS writes (auto-commit statements and
// managed write transactions by turns) while reader sessions count beside
// them. Every commit must be acknowledged, none may wait pathologically
// long, the readers must get through while writers keep coming, and the
// count must come out whole.
// usage: node writers_test.cjs URL USER PASSWORD SESSIONS COMMITS
//        node writers_test.cjs URL USER PASSWORD SESSIONS COMMITS count
// The second form only checks that the writes of an earlier run are there
// (after a restart of the server).
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password, sessionsText, commitsText, mode] = process.argv.slice(2);
const sessions = Number(sessionsText);
const commits = Number(commitsText);
// Far beyond any fair wait behind the other sessions' commits: only a
// writer or reader left behind for good takes this long.
const kPathologicalMs = 20000;
const kReaders = 4;

async function count(driver) {
  const s = driver.session();
  try {
    const r = await s.run('MATCH (w:W) RETURN count(w) AS c, count(DISTINCT w.key) AS k');
    return [r.records[0].get('c').toNumber(), r.records[0].get('k').toNumber()];
  } finally {
    await s.close();
  }
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), {
    maxConnectionPoolSize: sessions + kReaders + 4,
    connectionAcquisitionTimeout: 60000,
  });
  try {
    if (mode === 'count') {
      const [c, k] = await count(driver);
      check('every acknowledged write is there', c === sessions * commits && k === c, `${c} nodes, ${k} keys`);
      return;
    }
    let writing = sessions;
    let worstWrite = 0;
    const failures = [];
    const writer = async (s, session) => {
      try {
        for (let k = 0; k < commits; ++k) {
          const key = `${s}:${k}`;
          const t0 = Date.now();
          if (k % 2 === 0) {
            await session.run('CREATE (:W {key: $key})', { key });
          } else {
            await session.executeWrite((tx) => tx.run('CREATE (:W {key: $key})', { key }));
          }
          worstWrite = Math.max(worstWrite, Date.now() - t0);
        }
      } catch (e) {
        failures.push(`session ${s}: ${e.message}`);
      } finally {
        --writing;
        await session.close();
      }
    };
    // Reads finished before the first writer was done: a reader that waits
    // for the writers to stop coming finishes none of them.
    let readsBeside = 0;
    let worstRead = 0;
    const reader = async (session) => {
      try {
        while (writing > 0) {
          const t0 = Date.now();
          await session.run('MATCH (w:W) RETURN count(w) AS c');
          worstRead = Math.max(worstRead, Date.now() - t0);
          if (writing === sessions) ++readsBeside;
        }
      } catch (e) {
        failures.push(`reader: ${e.message}`);
      } finally {
        await session.close();
      }
    };
    // Every session signs in first, so that all of them start together.
    const signedIn = async (accessMode) => {
      const session = driver.session({ defaultAccessMode: accessMode });
      await session.run('RETURN 1');
      return session;
    };
    const readers = [];
    const writers = [];
    for (let r = 0; r < kReaders; ++r) readers.push(signedIn(neo4j.session.READ));
    for (let s = 0; s < sessions; ++s) writers.push(signedIn(neo4j.session.WRITE));
    const readerSessions = await Promise.all(readers);
    const writerSessions = await Promise.all(writers);
    const all = [];
    for (const session of readerSessions) all.push(reader(session));
    writerSessions.forEach((session, s) => all.push(writer(s, session)));
    await Promise.all(all);
    check('every commit acknowledged', failures.length === 0, failures.slice(0, 3).join('; '));
    check('no commit waits pathologically long', worstWrite < kPathologicalMs, `${worstWrite} ms`);
    check('readers get through beside the writers', readsBeside >= 3 * kReaders && worstRead < kPathologicalMs,
          `${readsBeside} reads beside them, the slowest ${worstRead} ms`);
    const [c, k] = await count(driver);
    check('every write counted once', c === sessions * commits && k === c, `${c} nodes, ${k} keys`);
  } finally {
    await driver.close();
  }
}

run(main);
