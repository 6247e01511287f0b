// Table values through the official JavaScript driver: a returned table
// reaches the client as its summary map, also inside a list and a map, and
// never as its rows. usage: node tables_test.cjs URL USER PASSWORD
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);
const int = (v, n) => neo4j.isInt(v) && v.toString() === String(n);

function isSummary(m, columns) {
  return m !== null && typeof m === 'object' && m.$qdbType === 'table' && int(m.version, 1) && m.type === null &&
         int(m.rows, 0) && JSON.stringify(m.columns) === JSON.stringify(columns) &&
         Object.keys(m).sort().join() === '$qdbType,columns,rows,type,version';
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    const made = await session.run(
      'CREATE (c:Cust) SET c.orders = TABLE (id INTEGER PRIMARY KEY, item STRING) RETURN c.orders AS t');
    const t = made.records[0].get('t');
    check('stored table summary', isSummary(t, ['id', 'item']), JSON.stringify(t));
    const nested = await session.run('MATCH (c:Cust) RETURN [1, c.orders] AS l, {k: [c.orders]} AS m');
    const l = nested.records[0].get('l');
    check('summary inside a list', Array.isArray(l) && int(l[0], 1) && isSummary(l[1], ['id', 'item']),
          JSON.stringify(l));
    const m = nested.records[0].get('m');
    check('summary inside a map', isSummary(m.k[0], ['id', 'item']), JSON.stringify(m));
    const inline = (await session.run('RETURN TABLE (a INTEGER, b STRING) AS t')).records[0].get('t');
    check('definition summary without the row column', isSummary(inline, ['a', 'b']), JSON.stringify(inline));
    const size = (await session.run('MATCH (c:Cust) RETURN size(c.orders) AS n')).records[0].get('n');
    check('size of a stored table', int(size, 0), String(size));
    try {
      await session.run('RETURN sql.columns(1)');
      check('inspection of a non-table fails', false, 'no error');
    } catch (e) {
      check('inspection of a non-table fails', /sql\.columns\(\) expects a TABLE, not a INTEGER/.test(e.message),
            e.message);
    }
    await session.close();
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await driver.close();
  }
}

run(main);
