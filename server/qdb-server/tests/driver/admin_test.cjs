// The official JavaScript driver against qdb-test-server (change streams on)
// sending the statements the server answers itself: database
// administration, the dbms procedures, SHOW DATABASES, subscriptions and
// their procedures. usage: node admin_test.cjs URL USER PASSWORD
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);

async function failure(session, query, params) {
  try {
    await session.run(query, params || {});
    return { code: 'no error', message: '' };
  } catch (e) {
    return e;
  }
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    const session = driver.session();
    // What drivers and graphical clients ask first.
    const components = await session.run('CALL dbms.components() YIELD name, versions, edition');
    const c = components.records[0];
    check('components', c.get('name') === 'Neo4j Kernel' && c.get('versions').join() === '4.4.0' &&
          c.get('edition') === 'community', JSON.stringify(c.toObject()));
    check('components database', components.summary.database.name === 'system', components.summary.database.name);
    const info = (await session.run('CALL dbms.info()')).records[0];
    check('info', info.get('id') === 'qdb' && info.get('name') === 'quarvel', JSON.stringify(info.toObject()));

    // Administration: an empty result of type "s"; the errors with their codes.
    const created = await session.run('CREATE DATABASE sales');
    check('create database', created.records.length === 0 && created.summary.queryType === 's' &&
          !created.summary.counters.containsUpdates(), created.summary.queryType);
    const again = await failure(session, 'CREATE DATABASE sales');
    check('create twice', again.code === 'Neo.ClientError.Statement.SemanticError' &&
          again.message === "database 'sales' already exists", `${again.code} ${again.message}`);
    await session.run('CREATE DATABASE sales IF NOT EXISTS');
    const missing = await failure(session, 'DROP DATABASE nothere');
    check('drop missing', missing.code === 'Neo.ClientError.Database.DatabaseNotFound' &&
          missing.message === "database 'nothere' not found", `${missing.code} ${missing.message}`);
    const reserved = await failure(session, 'DROP DATABASE system');
    check('system reserved', reserved.code === 'Neo.ClientError.Security.Forbidden' &&
          reserved.message === 'system storage is reserved and always resident', `${reserved.code} ${reserved.message}`);
    const syntax = await failure(session, 'ALTER DATABASE sales SET CHANGE STREAM MAYBE');
    check('admin syntax', syntax.code === 'Neo.ClientError.Statement.SyntaxError' &&
          syntax.message === 'expected SET CHANGE STREAM ON or OFF', `${syntax.code} ${syntax.message}`);

    // SHOW DATABASES as the driver reads it, and a session on the new database.
    const listed = await session.run('SHOW DATABASES');
    const sales = listed.records.find((r) => r.get('name') === 'sales');
    check('show databases', sales !== undefined && sales.get('currentStatus') === 'online' &&
          sales.get('default') === false && sales.get('address') === url.replace('bolt://', ''),
          JSON.stringify(sales && sales.toObject()));
    const home = listed.records.find((r) => r.get('default'));
    check('home database', home !== undefined && home.get('name') === 'quarvel' && home.get('home') === true);
    const there = driver.session({ database: 'sales' });
    await there.run('CREATE (:Order {n: 1})');
    const count = await there.run('MATCH (o:Order) RETURN count(o) AS c');
    check('new database in use', count.records[0].get('c').toNumber() === 1);
    await there.close();

    // A subscription on the new database, read and acknowledged.
    // payload 'full' needs the values before each change.
    await session.run('ALTER DATABASE sales SET CHANGE STREAM ON OPTIONS {beforeValues: true}');
    await session.run("CREATE SUBSCRIPTION orders ON DATABASE sales FOR (o:Order) ON CREATE OPTIONS {payload: 'full'}");
    const shown = await session.run('SHOW SUBSCRIPTIONS');
    check('show subscriptions', shown.records.length === 1 && shown.records[0].get('kind') === 'queue' &&
          shown.records[0].get('payload') === 'full' && shown.records[0].get('consumer') === null,
          JSON.stringify(shown.records.map((r) => r.toObject())));
    await driver.session({ database: 'sales' }).run('CREATE (:Order {n: 2})');
    const read = await session.run("CALL qdb.subscription.read('orders', {consumer: 'c1', max: 10, waitMs: 5000})");
    check('read deliveries', read.records.length >= 1 && typeof read.records[0].get('deliveryId') === 'string',
          read.records.length);
    const ids = read.records.map((r) => r.get('deliveryId'));
    const acked = await session.run("CALL qdb.subscription.ack('orders', $ids) YIELD acked AS n", { ids });
    check('ack', acked.records[0].get('n').toNumber() === ids.length, acked.records[0].get('n').toString());
    const selector = await failure(session, 'CREATE SUBSCRIPTION bad ON DATABASE sales FOR (n) ON CREATE');
    check('invalid selector', selector.code === 'Quarvel.ClientError.Subscriptions.InvalidSelector' &&
          selector.message === 'expected (n:Label), got (n)', `${selector.code} ${selector.message}`);
    await session.run('DROP SUBSCRIPTION orders');
    check('dropped', (await session.run('SHOW SUBSCRIPTIONS')).records.length === 0);
    const replicas = await session.run('SHOW REPLICAS');
    check('show replicas', replicas.records.length === 0 && replicas.summary.queryType === 's');

    await session.run('DROP DATABASE sales');
    const after = await session.run('SHOW DATABASES');
    check('dropped database', !after.records.some((r) => r.get('name') === 'sales'));
    await session.close();
  } catch (e) {
    check('driver session', false, e.stack || e);
  } finally {
    await driver.close();
  }
}

run(main);
