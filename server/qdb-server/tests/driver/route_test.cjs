// A routing driver (neo4j://) against qdb-test-server: it asks for the
// routing table first and then sends writes and reads where the table says.
// usage: node route_test.cjs PORT USER PASSWORD [NODES]: NODES (default 1) is
// how many Routed nodes the read must count after the script's own write.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [port, user, password, nodes = '1'] = process.argv.slice(2);

async function main() {
  const driver = neo4j.driver(`neo4j://127.0.0.1:${port}`, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  try {
    // Auto-commit statements: a write session goes to a WRITE server of the
    // table, a read session to a READ one.
    const written = await driver.session({ defaultAccessMode: neo4j.session.WRITE })
      .run('CREATE (n:Routed {at: $port}) RETURN n.at AS at', { port });
    check('write through the table', written.records[0].get('at') === port, JSON.stringify(written.records));
    check('write server', written.summary.server.address === `127.0.0.1:${port}`, written.summary.server.address);
    const read = await driver.session({ defaultAccessMode: neo4j.session.READ })
      .run('MATCH (n:Routed) RETURN count(n) AS c');
    check('read through the table', read.records[0].get('c').toString() === nodes, read.records[0].get('c').toString());
    check('read server', read.summary.server.address === `127.0.0.1:${port}`, read.summary.server.address);
  } catch (e) {
    check('routing driver', false, e.stack || e);
  } finally {
    await driver.close();
  }
}

run(main);
