// The official JavaScript driver against qdb-test-server (change streams and
// replication on) sending the statements the server answers itself: database
// administration, the dbms procedures, SHOW DATABASES, subscriptions and
// their procedures, read replicas and the replication procedures.
// usage: node admin_test.cjs URL USER PASSWORD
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
    const me = (await session.run('CALL dbms.showCurrentUser()')).records[0];
    check('current user', me.get('username') === user && me.get('roles').join() === 'admin,PUBLIC' &&
          me.get('flags').length === 0, JSON.stringify(me.toObject()));
    // SHOW CURRENT USER is the security command's, which RUN tries first.
    const shownUser = (await session.run('SHOW CURRENT USER')).records[0];
    check('show current user', shownUser.get('user') === user, JSON.stringify(shownUser.toObject()));
    for (const [q, keys] of [['SHOW PROCEDURES', 'name,description,signature'],
                             ['CALL dbms.functions()', 'name,description,signature'],
                             ['CALL dbms.clientConfig()', 'name,value']]) {
      const res = session.run(q);
      const fields = await res.keys();
      const { records } = await res;
      check(`empty listing: ${q}`, fields.join() === keys && records.length === 0, fields.join());
    }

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
    // A consumer starting 'now' starts where the stream is at its first read;
    // from the earliest retained change it sees the order created below.
    await session.run("CREATE SUBSCRIPTION orders ON DATABASE sales FOR (o:Order) ON CREATE OPTIONS {payload: 'full', " +
                      "start: 'earliest'}");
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
    // A delivery refused comes back; a paused subscription shows it.
    const later = driver.session({ database: 'sales' });
    await later.run('CREATE (:Order {n: 3})');
    await later.close();
    const next = await session.run("CALL qdb.subscription.read('orders', {consumer: 'c1', waitMs: 5000})");
    const refused = next.records.map((r) => r.get('deliveryId'));
    const nacked = await session.run("CALL qdb.subscription.nack('orders', $ids, {retryIn: 0})", { ids: refused });
    check('nack', refused.length >= 1 && nacked.records[0].get('nacked').toNumber() === refused.length,
          nacked.records[0].get('nacked').toString());
    const redelivered = await session.run("CALL qdb.subscription.read('orders', {consumer: 'c1', waitMs: 5000})");
    check('redelivered', redelivered.records.length >= 1 && redelivered.records[0].get('deliveryCount').toNumber() === 2,
          JSON.stringify(redelivered.records.map((r) => r.toObject())));
    await session.run('ALTER SUBSCRIPTION orders PAUSE');
    const paused = await session.run('SHOW SUBSCRIPTIONS');
    check('paused subscription', paused.records.length === 1 && paused.records[0].get('state') === 'paused' &&
          paused.records[0].get('consumer') === 'c1', JSON.stringify(paused.records.map((r) => r.toObject())));
    await session.run('DROP SUBSCRIPTION orders');
    check('dropped', (await session.run('SHOW SUBSCRIPTIONS')).records.length === 0);

    // The source side of replication, as a follower on another instance calls
    // it, on a database whose stream holds every commit.
    await session.run('CREATE DATABASE feed');
    await session.run('ALTER DATABASE feed SET CHANGE STREAM ON');
    const feed = () => driver.session({ database: 'feed' });
    await feed().run('CREATE (:Fact {n: 1})');
    const frames = await feed().run("CALL qdb.replication.read(0, 10, {follower: 'js-follower', waitMs: 5000})");
    check('replication read', frames.records.length === 1 &&
          frames.records[0].keys.join() === 'epoch,sourceLsn,lsns,frames' && frames.records[0].get('lsns').length === 1,
          JSON.stringify(frames.records.map((r) => r.toObject())));
    const followers = await feed().run('CALL qdb.replication.followers()');
    check('replication followers', followers.records.length === 1 &&
          followers.records[0].get('follower') === 'js-follower' &&
          followers.records[0].get('address').startsWith('127.0.0.1:') &&
          followers.records[0].get('lsn').toNumber() === 0, JSON.stringify(followers.records.map((r) => r.toObject())));
    for (const expected of [true, false]) {
      const released = await feed().run("CALL qdb.replication.release('js-follower')");
      check(`replication release ${expected}`, released.records[0].get('released') === expected);
    }

    // A read replica of sales on this instance: follows, pauses, resyncs and
    // is promoted to a database of its own.
    await session.run('ALTER DATABASE sales SET ENGINE paged');
    await session.run('CREATE DATABASE copy AS REPLICA OF DATABASE sales OPTIONS {mode: backup}');
    const source = driver.session({ database: 'sales' });
    await source.run('CREATE (:Order {n: 4})');
    const orders = async (db) => {
      const s = driver.session({ database: db });
      try {
        return (await s.run('MATCH (o:Order) RETURN count(o) AS c')).records[0].get('c').toNumber();
      } finally {
        await s.close();
      }
    };
    const caughtUp = async () => {
      const want = await orders('sales');
      for (let i = 0; i < 500; i++) {
        if (await orders('copy') === want) return true;
        await new Promise((r) => setTimeout(r, 10));
      }
      return false;
    };
    check('replica follows', await caughtUp());
    const replica = async () => (await session.run('SHOW REPLICAS')).records.find((r) => r.get('name') === 'copy');
    const row = await replica();
    check('show replicas', row !== undefined && row.get('source') === 'sales' && row.get('mode') === 'backup' &&
          row.get('state') === 'following' && row.get('error') === null, JSON.stringify(row && row.toObject()));
    const listedCopy = (await session.run('SHOW DATABASES')).records.find((r) => r.get('name') === 'copy');
    check('replica listed read-only', listedCopy.get('access') === 'read-only' && listedCopy.get('writer') === false,
          JSON.stringify(listedCopy.toObject()));
    const refusedWrite = await failure(driver.session({ database: 'copy' }), 'CREATE (:Order {n: 0})');
    check('replica refuses writes', refusedWrite.code === 'Quarvel.ClientError.Database.ReadOnlyReplica',
          `${refusedWrite.code} ${refusedWrite.message}`);
    await session.run('ALTER DATABASE copy PAUSE REPLICATION');
    check('paused replica', (await replica()).get('state') === 'paused');
    await source.run('CREATE (:Order {n: 5})');
    await session.run('ALTER DATABASE copy RESUME REPLICATION');
    check('resumed replica catches up', await caughtUp());
    await session.run('ALTER DATABASE copy RESYNC');
    await source.run('CREATE (:Order {n: 6})');
    check('resynced replica follows', await caughtUp());
    const notReplica = await failure(session, 'ALTER DATABASE sales PROMOTE');
    check('promote a database', notReplica.code === 'Neo.ClientError.Statement.SemanticError' &&
          notReplica.message === "query error: database 'sales' is not a replica", `${notReplica.code} ${notReplica.message}`);
    await session.run('ALTER DATABASE copy PROMOTE');
    check('promoted', (await replica()) === undefined);
    const own = driver.session({ database: 'copy' });
    await own.run('CREATE (:Order {n: 7})');
    await own.close();
    check('promoted takes writes', await orders('copy') === await orders('sales') + 1);
    await source.close();
    await session.run('DROP DATABASE copy');
    await session.run('DROP DATABASE feed');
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
