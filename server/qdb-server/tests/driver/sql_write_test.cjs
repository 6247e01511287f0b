// SQL writes and the sql. procedures through the official JavaScript driver
// against qdb-test-server: an INSERT ... RETURNING * in an explicit
// transaction, rolled back and then committed; sql.page followed from its
// first page to its last; and a parameter named like the engine's own hidden
// parameters, which the server refuses.
// usage: node sql_write_test.cjs URL USER PASSWORD
// Prints one line per failed check and "N passed, M failed" at the end.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);
const num = (v) => (neo4j.isInt(v) ? v.toNumber() : Number(v));

async function count(session) {
  const r = await session.run('MATCH (c:Shop) RETURN size(c.orders) AS n');
  return num(r.records[0].get('n'));
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  const session = driver.session();
  try {
    await session.run('CREATE (c:Shop) SET c.orders = TABLE (id INTEGER PRIMARY KEY, item STRING, qty INTEGER)');
    const insert = 'MATCH (c:Shop) CALL (c) SQL { INSERT INTO c.orders VALUES (1, \'pen\', 2), (2, \'ink\', 5) ' +
                   'RETURNING * } RETURN id, item, qty ORDER BY id';

    // Rolled back: the rows were there inside the transaction only.
    const undone = session.beginTransaction();
    const seen = await undone.run(insert);
    const rows = seen.records.map((r) => `${num(r.get('id'))}:${r.get('item')}:${num(r.get('qty'))}`).join(',');
    check('RETURNING * inside the transaction', rows === '1:pen:2,2:ink:5', rows);
    const inside = await undone.run('MATCH (c:Shop) RETURN size(c.orders) AS n');
    check('the transaction sees its rows', num(inside.records[0].get('n')) === 2, inside.records[0].get('n'));
    await undone.rollback();
    const afterRollback = await count(session);
    check('a rollback leaves no row', afterRollback === 0, afterRollback);

    // Committed: the rows stay.
    const kept = session.beginTransaction();
    const again = await kept.run(insert);
    check('RETURNING * again', again.records.length === 2, again.records.length);
    await kept.commit();
    const afterCommit = await count(session);
    check('a commit keeps the rows', afterCommit === 2, afterCommit);

    // sql.page from the first page to the last: 2 rows above, 23 more here,
    // 25 rows in pages of 10.
    await session.run('MATCH (c:Shop) UNWIND range(3, 25) AS i CALL (c, i) SQL { INSERT INTO c.orders VALUES ' +
                      '($i, \'item\' || $i, $i) } RETURN count(*) AS n');
    const ids = [];
    const sizes = [];
    let cursor = null;
    for (let page = 0; page < 10; page++) {
      const r = await session.run(
          'MATCH (c:Shop) CALL sql.page(c.orders, {limit: 10, after: $after}) YIELD row, cursor ' +
          'RETURN row.id AS id, cursor', { after: cursor });
      sizes.push(r.records.length);
      for (const rec of r.records) ids.push(num(rec.get('id')));
      cursor = r.records.length > 0 ? r.records[r.records.length - 1].get('cursor') : null;
      if (cursor === null) break;
    }
    const expected = Array.from({ length: 25 }, (_, i) => i + 1).join();
    check('sql.page reads every row once, in key order', ids.join() === expected, ids.join());
    check('sql.page pages of 10, 10 and 5', sizes.join() === '10,10,5', sizes.join());

    // A parameter named like the engine's hidden ones is refused, and the
    // table is unchanged.
    let refused = 'no error';
    try {
      await session.run('MATCH (c:Shop) CALL (c) SQL { UPDATE c.orders SET qty = 0 WHERE id = $id } RETURN 1',
                        { id: 1, '\u0001rows': [] });
    } catch (e) {
      refused = e.message;
    }
    check('a \\x01rows parameter is refused', /parameter names cannot begin with U\+0001/.test(refused), refused);
    const qty = await session.run('MATCH (c:Shop) RETURN SQL { SELECT qty FROM c.orders WHERE id = 1 } AS q');
    check('the refused write changed nothing', num(qty.records[0].get('q')) === 2, qty.records[0].get('q'));
  } finally {
    await session.close();
    await driver.close();
  }
}

run(main);
