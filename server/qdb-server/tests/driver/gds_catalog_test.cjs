// The graph catalog through the official JavaScript driver against
// qdb-test-server: a projection made in an explicit transaction is gone
// after ROLLBACK; a drop or a mutate in a statement that fails later is
// undone, the earlier projection back under its name; a projection made by
// a committed transaction is seen by the next session.
// usage: node gds_catalog_test.cjs URL USER PASSWORD
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);

async function names(driver) {
  const s = driver.session();
  try {
    const r = await s.run('CALL gds.graph.list() YIELD graphName RETURN graphName');
    return r.records.map((x) => x.get('graphName')).join();
  } finally {
    await s.close();
  }
}

async function failure(session, text) {
  return session.run(text).then(() => 'no error', (e) => e.message);
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    await session.run("CREATE (a:P {n: 1})-[:R]->(b:P {n: 2})-[:R]->(c:P {n: 3})");
    const made = await session.run("CALL gds.graph.project('base', 'P', {R: {orientation: 'UNDIRECTED'}}) " +
                                   'YIELD graphName, nodeCount, relationshipCount RETURN *');
    check('project', made.records[0].get('nodeCount').toString() === '3' &&
          made.records[0].get('relationshipCount').toString() === '4');

    // Rolled back: the projection is gone and its name free.
    const undone = session.beginTransaction();
    await undone.run("CALL gds.graph.project('tx', 'P', 'R')");
    const inside = await undone.run("CALL gds.graph.exists('tx') YIELD exists RETURN exists");
    check('seen inside its transaction', inside.records[0].get('exists') === true);
    await undone.rollback();
    check('gone after rollback', (await names(driver)) === 'base', await names(driver));

    // Statements that fail after their catalog change.
    const dropFails = await failure(session, "CALL gds.graph.drop('base') YIELD graphName WITH graphName RETURN 1 / (size(graphName) - size(graphName)) AS x");
    check('the failing drop fails', dropFails.includes('/ by zero'), dropFails);
    const mutateFails = await failure(session,
      "CALL gds.wcc.mutate('base', {mutateProperty: 'c'}) YIELD nodePropertiesWritten " +
      'WITH nodePropertiesWritten RETURN 1 / (nodePropertiesWritten - nodePropertiesWritten) AS x');
    check('the failing mutate fails', mutateFails.includes('/ by zero'), mutateFails);
    check('the projection is back', (await names(driver)) === 'base', await names(driver));
    const props = await failure(session, "CALL gds.graph.nodeProperty.stream('base', 'c')");
    check('the mutate is undone', props.includes('property `c` is not projected'), props);
    // In an explicit transaction, a failed statement ends it; the drop goes
    // with it.
    const failing = session.beginTransaction();
    const inTx = await failing.run("CALL gds.graph.drop('base') YIELD graphName WITH graphName RETURN 1 / (size(graphName) - size(graphName)) AS x")
      .then(() => 'no error', (e) => e.message);
    check('the failing drop fails in a transaction', inTx.includes('/ by zero'), inTx);
    await failing.rollback().catch(() => {});
    check('the projection is back after the transaction', (await names(driver)) === 'base', await names(driver));

    // Committed in one session, seen by the next.
    const kept = session.beginTransaction();
    await kept.run("CALL gds.graph.project('committed', '*', '*')");
    await kept.commit();
    await session.close();
    check('seen by the next session', (await names(driver)) === 'base,committed', await names(driver));
    const next = driver.session();
    const wcc = await next.run("CALL gds.wcc.stats('base') YIELD componentCount RETURN componentCount");
    check('the next session runs on it', wcc.records[0].get('componentCount').toString() === '1');
    await next.close();
  } finally {
    await driver.close();
  }
}

run(main);
