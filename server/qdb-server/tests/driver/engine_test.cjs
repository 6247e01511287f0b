// The official JavaScript driver against qdb-test-server running real
// Cypher. usage: node engine_test.cjs URL USER PASSWORD
// Prints one line per failed check and "N passed, M failed" at the end.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);
const int = (v, n) => neo4j.isInt(v) && v.toString() === String(n);

async function failure(driver, query, params, config) {
  try {
    await driver.session(config || {}).run(query, params || {});
    return { code: 'no error' };
  } catch (e) {
    return e;
  }
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    // A write, its counters, then the read that sees it.
    const created = await session.run('UNWIND range(1, 3) AS i CREATE (:Film {n: i, title: $t})', { t: 'x' });
    const c = created.summary.counters.updates();
    check('write counters', c.nodesCreated === 3 && c.propertiesSet === 6 && c.labelsAdded === 3, JSON.stringify(c));
    check('write type', created.summary.queryType === 'w', created.summary.queryType);
    const read = await session.run('MATCH (f:Film) RETURN f.n AS n ORDER BY n');
    check('read after write', read.records.map((r) => r.get('n').toString()).join() === '1,2,3');
    check('read type and database', read.summary.queryType === 'r' && read.summary.database.name === 'quarvel',
          `${read.summary.queryType} ${JSON.stringify(read.summary.database)}`);
    const node = (await session.run('MATCH (f:Film {n: 2}) RETURN f')).records[0].get('f');
    check('node', neo4j.isNode(node) && node.labels.join() === 'Film' && int(node.properties.n, 2), String(node));

    // SET x = map leaves none of the old properties, whatever the match read;
    // the keys here are not named in byte order (n and title came first).
    await session.run("CREATE (:Rep {name: 'A', name2: 'B', k: 3})-[:REP {w: 1, v: 2}]->(:Rep {name: 'C'})");
    const replaced = await session.run("MATCH (r:Rep) WHERE r.name = 'A' SET r = {z: 1} RETURN r");
    const rep = replaced.records[0].get('r');
    check('set replaces node properties', neo4j.isNode(rep) && Object.keys(rep.properties).join() === 'z' &&
          replaced.summary.counters.updates().propertiesSet === 4,
          `${JSON.stringify(rep.properties)} ${replaced.summary.counters.updates().propertiesSet}`);
    const emptied = (await session.run('MATCH ()-[e:REP {w: 1}]->() SET e = {} RETURN e')).records[0].get('e');
    check('set replaces relationship properties', Object.keys(emptied.properties).length === 0,
          JSON.stringify(emptied.properties));
    const stored = (await session.run('MATCH (r:Rep) WHERE r.z = 1 RETURN r')).records[0].get('r');
    check('replaced node read back', Object.keys(stored.properties).join() === 'z', JSON.stringify(stored.properties));

    // Paging: the driver pulls 7 rows at a time.
    const paged = await driver.session({ fetchSize: 7 }).run('UNWIND range(1, 50) AS i RETURN i');
    check('fetchSize paging', paged.records.length === 50 && int(paged.records[49].get('i'), 50), paged.records.length);

    // Several sessions at once, each RUN pipelined with its PULL.
    const many = await Promise.all([1, 2, 3, 4, 5].map((k) => driver.session().run('RETURN $k * 10 AS v', { k })));
    check('concurrent sessions', many.map((r) => r.records[0].get('v').toString()).join() === '10,20,30,40,50');

    // EXPLAIN carries its plan.
    const explained = await session.run('EXPLAIN MATCH (f:Film) RETURN f');
    check('explain plan', explained.summary.plan !== false && typeof explained.summary.plan.operatorType === 'string',
          JSON.stringify(explained.summary.plan));

    // Failures, and the session goes on after each.
    const syntax = await failure(driver, 'RETURN (');
    check('syntax error', syntax.code === 'Neo.ClientError.Statement.SyntaxError', syntax.code);
    const missing = await failure(driver, 'RETURN 1', {}, { database: 'nope' });
    check('database not found', missing.code === 'Neo.ClientError.Database.DatabaseNotFound' &&
          missing.message === "database 'nope' not found", `${missing.code} ${missing.message}`);
    const again = await session.run('RETURN 1 AS one');
    check('after failures', int(again.records[0].get('one'), 1));

    // A user without write privileges.
    await session.run("CREATE USER reader SET PASSWORD 'reader-password-1' CHANGE NOT REQUIRED");
    const reader = neo4j.driver(url, neo4j.auth.basic('reader', 'reader-password-1'), { connectionTimeout: 5000 });
    try {
      const refused = await failure(reader, 'CREATE (:Film)');
      check('forbidden', refused.code === 'Neo.ClientError.Security.Forbidden' &&
            refused.message === 'forbidden: permission write denied', `${refused.code} ${refused.message}`);
      const own = await reader.session().run('RETURN 2 AS two');
      check('reader runs a plain statement', int(own.records[0].get('two'), 2));
      // Its open transaction, which only reads, holds no writer out.
      const open = reader.session();
      const tx = open.beginTransaction();
      await tx.run('RETURN 1');
      const t0 = Date.now();
      await session.run('CREATE (:Film {n: 4})');
      await session.executeWrite((w) => w.run('MATCH (f:Film {n: 4}) DELETE f'));
      const writeMs = Date.now() - t0;
      console.log(`writes beside a rightless open transaction: ${writeMs} ms`);
      check('writes beside a rightless transaction', writeMs < 2000, `${writeMs} ms`);
      await tx.run('RETURN 1');
      await tx.rollback();
      await open.close();
    } finally {
      await reader.close();
    }

    // A running statement is listed and stopped from another session.
    const long = driver.session().run('UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN a');
    let listed = [];
    for (let i = 0; i < 100 && listed.length === 0; i++) {
      await new Promise((r) => setTimeout(r, 20));
      listed = (await driver.session().run('CALL dbms.listQueries()')).records.filter((r) => r.get('query').startsWith('UNWIND'));
    }
    check('long statement listed', listed.length === 1 && listed[0].get('username') === user, listed.length);
    if (listed.length === 1) {
      const killed = await driver.session().run('CALL dbms.killQuery($id)', { id: listed[0].get('queryId') });
      check('kill answer', killed.records[0].get('message') === 'Query found', killed.records[0].get('message'));
    }
    try {
      await long;
      check('terminated', false, 'finished');
    } catch (e) {
      check('terminated', e.code === 'Quarvel.ClientError.Transaction.Terminated', e.code);
    }

    // A driver closed while its statement runs: the statement stops and
    // leaves the listing.
    const leaving = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
    const endless = 'UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH b WHERE b < 0 RETURN b';
    // Its result is left unsettled by the closing driver: not awaited.
    leaving.session().run(endless).catch(() => {});
    const isListed = async () => (await driver.session().run('CALL dbms.listQueries()')).records
      .some((r) => r.get('query') === endless);
    let seen = false;
    for (let i = 0; i < 250 && !seen; i++) {
      await new Promise((r) => setTimeout(r, 20));
      seen = await isListed();
    }
    check('abandoned statement listed', seen);
    await leaving.close();
    const closedAt = Date.now();
    let still = seen;
    while (still && Date.now() - closedAt < 3000) {
      await new Promise((r) => setTimeout(r, 20));
      still = await isListed();
    }
    const goneMs = Date.now() - closedAt;
    console.log(`statement of a closed driver left the listing after ${goneMs} ms`);
    check('closed driver statement stopped', !still, `${goneMs} ms`);
    await session.close();
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await driver.close();
  }
}

run(main);
