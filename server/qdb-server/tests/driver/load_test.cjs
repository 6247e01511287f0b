// LOAD CSV of the server's own metrics page through the official JavaScript
// driver against qdb-test-server: by default every spelling of loopback is
// refused with a client error naming the source; with 127.0.0.1 in
// QDB_LOAD_ALLOWED_HOSTS the page is read.
// usage: node load_test.cjs URL USER PASSWORD METRICS_PORT refused|allowed
// Prints one line per failed check and "N passed, M failed" at the end.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password, metricsPort, mode] = process.argv.slice(2);

async function load(session, source) {
  try {
    const result = await session.run('LOAD CSV FROM $source AS r RETURN r', { source });
    return { rows: result.records.map((r) => r.get('r').join(',')) };
  } catch (e) {
    return { error: e };
  }
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  const session = driver.session();
  try {
    if (mode === 'refused') {
      for (const host of ['127.0.0.1', 'localhost', '[::ffff:127.0.0.1]']) {
        const source = `http://${host}:${metricsPort}/metrics`;
        const got = await load(session, source);
        const shown = host.replace(/^\[(.*)\]$/, '$1');
        const want = `LOAD CSV from ${source} refused: ${shown} is a loopback address; ` +
          'allow it with QDB_LOAD_ALLOWED_HOSTS';
        // The text as every statement failure carries it: the kind's prefix,
        // then the message.
        check(`${host} refused`, got.error && got.error.message.endsWith(want) &&
              got.error.code.startsWith('Neo.ClientError.'),
              got.error ? `${got.error.code}: ${got.error.message}` : `read ${got.rows.length} rows`);
      }
    } else {
      const got = await load(session, `http://127.0.0.1:${metricsPort}/metrics`);
      check('listed host read', got.rows && got.rows.some((r) => r.startsWith('qdb_')),
            got.error ? `${got.error.code}: ${got.error.message}` : got.rows.slice(0, 3).join(' | '));
    }
    // The session is still usable after a refusal.
    const one = await session.run('RETURN 1 AS n');
    check('session answers', one.records[0].get('n').toNumber() === 1);
  } finally {
    await session.close();
    await driver.close();
  }
}

run(main);
