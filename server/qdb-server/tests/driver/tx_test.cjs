// Explicit transactions through the official JavaScript driver against
// qdb-test-server: managed transactions (executeWrite, executeRead), two
// open results of one transaction read in reverse order, bookmarks that
// rise, a transaction time limit, a silent write transaction rolled back
// by the server, and a released snapshot the driver retries. The server
// runs with a small version-memory cap (QDB_SNAPSHOT_MAX_BYTES), so one big
// write releases an old read snapshot, and a write transaction idle limit of
// 1 s (QDB_WRITE_TX_IDLE_TIMEOUT_MS).
// usage: node tx_test.cjs URL USER PASSWORD
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);
const int = (v, n) => neo4j.isInt(v) && v.toString() === String(n);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const counter = (bookmarks) => (bookmarks.length === 1 && /^qdb:\d+$/.test(bookmarks[0]) ? Number(bookmarks[0].slice(4)) : NaN);

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    // Managed transactions: the write commits, the read sees it.
    const written = await session.executeWrite(async (tx) => {
      const r = await tx.run('UNWIND range(1, 5) AS i CREATE (:Item {n: i}) RETURN count(*) AS c');
      return r.records[0].get('c');
    });
    check('executeWrite', int(written, 5), String(written));
    const total = await session.executeRead(async (tx) => (await tx.run('MATCH (i:Item) RETURN sum(i.n) AS s')).records[0].get('s'));
    check('executeRead sees the commit', int(total, 15), String(total));
    const readMode = await session.executeRead((tx) => tx.run('CREATE (:Item {n: 99})')).then(() => 'no error', (e) => e.message);
    check('a read transaction refuses writes', String(readMode).includes('write query is not allowed in read-only execution'), readMode);

    // Two open results of one transaction, the second read before the first:
    // with two rows a page, each result is pulled by its own qid.
    const paged = driver.session({ fetchSize: 2 });
    const tx = paged.beginTransaction();
    const first = tx.run('UNWIND range(1, 7) AS i RETURN i');
    const second = tx.run('UNWIND range(101, 107) AS i RETURN i');
    const b = await second;
    const a = await first;
    check('second result', b.records.map((r) => r.get('i').toString()).join() === '101,102,103,104,105,106,107',
          b.records.map((r) => r.get('i').toString()).join());
    check('first result', a.records.map((r) => r.get('i').toString()).join() === '1,2,3,4,5,6,7',
          a.records.map((r) => r.get('i').toString()).join());
    await tx.commit();
    await paged.close();

    // Bookmarks rise with every COMMIT (and every result closed between).
    const marks = [];
    for (let k = 0; k < 3; k++) {
      const t = session.beginTransaction();
      await t.run('CREATE (:Mark {k: $k})', { k });
      await t.commit();
      marks.push(counter(session.lastBookmarks()));
    }
    check('bookmarks rise', marks.every((m, i) => Number.isFinite(m) && (i === 0 || m > marks[i - 1])), JSON.stringify(marks));

    // A rolled back transaction leaves nothing behind.
    const undone = session.beginTransaction();
    await undone.run('CREATE (:Gone)');
    await undone.rollback();
    const gone = await session.run('MATCH (g:Gone) RETURN count(g) AS c');
    check('rollback', int(gone.records[0].get('c'), 0));

    // A transaction time limit: a statement running past it is stopped with
    // TimedOut and the transaction's earlier work is gone.
    const limited = driver.session();
    const timed = limited.beginTransaction({ timeout: 300 });
    await timed.run('CREATE (:Late)');
    let timedOut = 'no error';
    try {
      await timed.run('UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN count(a) AS c');
    } catch (e) {
      timedOut = `${e.code}: ${e.message}`;
    }
    check('tx_timeout', timedOut.startsWith('Quarvel.ClientError.Transaction.TimedOut:'), timedOut);
    await timed.close().catch(() => {});
    await limited.close();
    // A read transaction idle past its limit: COMMIT is refused.
    const reading = driver.session({ defaultAccessMode: neo4j.session.READ });
    const idle = reading.beginTransaction({ timeout: 300 });
    await idle.run('MATCH (i:Item) RETURN count(i) AS c');
    await sleep(600);
    const idleCommit = await idle.commit().then(() => 'no error', (e) => e.code);
    check('tx_timeout at COMMIT', idleCommit === 'Quarvel.ClientError.Transaction.TimedOut', idleCommit);
    await reading.close();
    const late = await session.run('MATCH (l:Late) RETURN count(l) AS c');
    check('timed-out work rolled back', int(late.records[0].get('c'), 0));

    // An editor that writes and falls silent holds the gate only until the
    // server's idle limit (QDB_WRITE_TX_IDLE_TIMEOUT_MS, 1 s here): another
    // writer goes on without the editor speaking, the editor's next call
    // hears why, its write is gone, and the session works again after.
    const editing = driver.session();
    const editor = editing.beginTransaction();
    await editor.run('CREATE (:Draft)');
    await session.run('CREATE (:AfterDraft)');
    const drafts = await session.run('MATCH (d:Draft) RETURN count(d) AS c');
    check('a silent write transaction is rolled back', int(drafts.records[0].get('c'), 0));
    const told = await editor.run('RETURN 1').then(() => 'no error', (e) => `${e.code}: ${e.message}`);
    check('the silent editor hears why', told.startsWith('Quarvel.ClientError.Transaction.TimedOut:') &&
          told.includes('QDB_WRITE_TX_IDLE_TIMEOUT_MS (1000 ms)'), told);
    await editor.close().catch(() => {});
    await editing.executeWrite((tx) => tx.run('CREATE (:Draft)'));
    const kept = await session.run('MATCH (d:Draft) RETURN count(d) AS c');
    check('the editor writes again', int(kept.records[0].get('c'), 1));
    await editing.close();

    // A snapshot released under the version-memory cap: the driver retries
    // the read transaction and the retry succeeds.
    await session.run('UNWIND range(1, 200) AS i CREATE (:Big {n: i, pad: $p})', { p: 'x'.repeat(200) });
    const writer = driver.session();
    let attempts = 0;
    const seen = await driver.session().executeRead(async (rtx) => {
      attempts++;
      const before = (await rtx.run('MATCH (b:Big) RETURN count(b) AS c')).records[0].get('c');
      if (attempts === 1) {
        // Rewriting every node keeps old versions for this reader until the
        // cap releases its snapshot.
        await writer.run('MATCH (b:Big) SET b.pad = $p', { p: 'y'.repeat(400) });
        await writer.run('MATCH (b:Big) SET b.pad = $p', { p: 'z'.repeat(400) });
      }
      await rtx.run('MATCH (b:Big) RETURN count(b) AS c');
      return before;
    }, { maxRetryTime: 10000 });
    await writer.close();
    check('SnapshotTooOld retried', attempts === 2 && int(seen, 200), `attempts ${attempts}, seen ${seen}`);
    await session.close();
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await driver.close();
  }
}

run(main);
