// SQL blocks through the official JavaScript driver against qdb-test-server:
// rows of a CALL SQL, and the status codes of a failed CAST, of a SQL value
// that found two rows and of a result too large for a list.
// usage: node sql_test.cjs URL USER PASSWORD
// Prints one line per failed check and "N passed, M failed" at the end.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [url, user, password] = process.argv.slice(2);
const num = (v) => (neo4j.isInt(v) ? v.toNumber() : Number(v));

async function failure(session, text) {
  try {
    await session.run(text);
    return 'no error';
  } catch (e) {
    return e.code;
  }
}

async function main() {
  const driver = neo4j.driver(url, neo4j.auth.basic(user, password), { connectionTimeout: 5000 });
  const session = driver.session();
  try {
    const rows = await session.run(
        'WITH [{k: 2, v: "b"}, {k: 1, v: "a"}] AS t CALL (t) SQL { SELECT k, upper(v) AS u FROM t ORDER BY k } RETURN k, u');
    const got = rows.records.map((r) => `${num(r.get('k'))}${r.get('u')}`).join(',');
    check('CALL SQL rows', got === '1A,2B', got);

    const cast = await failure(session, "RETURN SQL { SELECT CAST('abc' AS INTEGER) } AS v");
    check('CAST failure', cast === 'Quarvel.ClientError.Statement.SqlCastFailed', cast);
    const many = await failure(session, 'WITH [{k: 1}, {k: 2}] AS t RETURN SQL { SELECT k FROM t } AS v');
    check('two rows for a value', many === 'Quarvel.ClientError.Statement.SqlTooManyRows', many);
    const inner = await failure(session,
        'WITH [{k: 1}, {k: 2}] AS t CALL (t) SQL { SELECT (SELECT k FROM t) AS x } RETURN x');
    check('two rows for a subquery value', inner === 'Quarvel.ClientError.Statement.SqlTooManyRows', inner);
    const large = await failure(session,
        'UNWIND range(1, 10001) AS i WITH collect({i: i}) AS t RETURN COLLECT SQL { SELECT i FROM t } AS v');
    check('a list too large', large === 'Quarvel.ClientError.Statement.TableTooLarge', large);
  } finally {
    await session.close();
    await driver.close();
  }
}

run(main);
