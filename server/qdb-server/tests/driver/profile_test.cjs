// PROFILE and EXPLAIN through the official JavaScript driver against
// qdb-test-server: a profile tree with rows and database hits for a write, a
// read, reads inside explicit transactions and a read produced as it is
// pulled, the same path as the statement takes unprofiled, and EXPLAIN's
// plan without figures.
// usage: node profile_test.cjs URL USER PASSWORD METRICS_PORT SNAPSHOT_READS(on|off)
// Prints one line per failed check and "N passed, M failed" at the end.
'use strict';
const http = require('http');
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password, metricsPort, snapshotReads] = process.argv.slice(2);
const num = (v) => (neo4j.isInt(v) ? v.toNumber() : Number(v));

// The profile's operators from the root down: [operatorType, rows, dbHits].
function chain(plan) {
  const out = [];
  for (let p = plan; p; p = p.children && p.children[0]) out.push([p.operatorType, num(p.rows), num(p.dbHits)]);
  return out;
}
const types = (plan) => chain(plan).map((c) => c[0]).join(' <- ');
const show = (summary) => (summary.hasProfile() ? JSON.stringify(chain(summary.profile)) : 'no profile');

function deferredCount() {
  return new Promise((resolve, reject) => {
    http.get(`http://127.0.0.1:${metricsPort}/metrics`, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        const m = body.match(/^qdb_results_deferred_total (\d+)$/m);
        if (m) resolve(Number(m[1])); else reject(new Error('no qdb_results_deferred_total'));
      });
    }).on('error', reject);
  });
}

// The root's rows are the rows returned (a write without RETURN: the rows
// its last clause took); every operator carries figures.
function checkProfile(name, result, rootType, rows, returned = rows) {
  const s = result.summary;
  check(`${name}: has a profile`, s.hasProfile(), show(s));
  if (!s.hasProfile()) return [];
  const ops = chain(s.profile);
  check(`${name}: root`, ops[0][0] === rootType && ops[0][1] === rows && result.records.length === returned, show(s));
  check(`${name}: figures`, ops.every(([, r, h]) => Number.isInteger(r) && r >= 0 && Number.isInteger(h) && h >= 0),
        show(s));
  return ops;
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  const session = driver.session();
  try {
    // A write: one Unwind row per film, each created.
    const write = await session.run('PROFILE UNWIND range(1, 60) AS i CREATE (:Film {n: i})');
    const w = checkProfile('write', write, 'Create', 60, 0);
    check('write operators', JSON.stringify(w.map((o) => o[0])) === '["Create","Unwind"]' && w[1][1] === 60, show(write.summary));
    check('write counters', write.summary.counters.updates().nodesCreated === 60);

    // A read: 60 anchors examined, 10 rows.
    const read = await session.run('PROFILE MATCH (f:Film) WHERE f.n <= 10 RETURN f.n AS n');
    const r = checkProfile('read', read, 'ProduceResults', 10);
    check('read scan', r.length === 2 && r[1][0] === 'Match: NodeByLabelScan(:Film)' && r[1][1] === 10 && r[1][2] >= 60,
          show(read.summary));

    // The profile names the operators EXPLAIN names, which has no figures.
    const text = 'MATCH (f:Film) WHERE f.n > 5 RETURN f.n AS n';
    const explained = await session.run(`EXPLAIN ${text}`);
    check('explain plan', explained.summary.hasPlan() && !explained.summary.hasProfile() &&
          explained.summary.plan.rows === undefined && explained.records.length === 2, JSON.stringify(explained.summary.plan));
    const before = await deferredCount();
    const pulled = await driver.session({ fetchSize: 7 }).run(`PROFILE ${text}`);
    const p = checkProfile('pulled read', pulled, 'ProduceResults', 55);
    check('profile operators are the plan', types(pulled.summary.profile) === types(explained.summary.plan),
          `${types(pulled.summary.profile)} vs ${types(explained.summary.plan)}`);
    check('pulled read scan', p.length === 2 && p[1][1] === 55, show(pulled.summary));
    // Without snapshot reads a result this large is produced as it is pulled.
    const deferred = (await deferredCount()) - before;
    check('pulled read deferred', deferred === (snapshotReads === 'off' ? 1 : 0), deferred);

    // The counters answer a count, profiled or not.
    const counted = await session.run('PROFILE MATCH (f) RETURN count(f) AS c');
    const c = checkProfile('count', counted, 'CountStoreLookup (maintained counters, no scan)', 1);
    check('count answer', c.length === 1 && c[0][2] === 0 && num(counted.records[0].get('c')) === 60, show(counted.summary));

    // A streamed run stops once its page is full, profiled too.
    const limited = await session.run('PROFILE UNWIND range(1, 1000000) AS i WITH i WHERE i % 2 = 0 RETURN i LIMIT 3');
    const l = checkProfile('limited', limited, 'ProduceResults', 3);
    check('limited stops early', l.length === 3 && l[2][0] === 'Unwind' && l[2][1] < 10000, show(limited.summary));

    // Inside explicit transactions, read and write.
    const inRead = await session.executeRead((tx) => tx.run('PROFILE MATCH (f:Film) WHERE f.n > 58 RETURN f.n AS n'));
    checkProfile('read transaction', inRead, 'ProduceResults', 2);
    const inWrite = await session.executeWrite((tx) => tx.run('PROFILE MATCH (f:Film) WHERE f.n = 1 SET f.seen = true RETURN f.n AS n'));
    const iw = checkProfile('write transaction', inWrite, 'ProduceResults', 1);
    check('write transaction operators', iw.length === 3 && iw[1][0] === 'SetProperties', show(inWrite.summary));
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await session.close();
    await driver.close();
  }
}

run(main);
