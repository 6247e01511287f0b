// Logins of the official JavaScript driver against the instance's security
// catalog. usage: node login_test.cjs PORT USER PASSWORD
// Prints one line per failed check and "N passed, M failed" at the end;
// exits 1 when any check failed.
'use strict';
const neo4j = require('neo4j-driver');
const { check, run } = require('./checks.cjs');

const [port, user, password] = process.argv.slice(2);
const url = `bolt://127.0.0.1:${port}`;

// The error a login with these credentials ends in, or null when it works.
async function login(name, secret) {
  const driver = neo4j.driver(url, neo4j.auth.basic(name, secret), { connectionTimeout: 5000 });
  const session = driver.session();
  try {
    const res = await session.run('RETURN 1');
    return res.records[0].get('1').toString() === '1' ? null : new Error('wrong answer');
  } catch (e) {
    return e;
  } finally {
    await session.close().catch(() => {});
    await driver.close();
  }
}

async function main() {
  check('right password', (await login(user, password)) === null);
  const refusals = [
    ['wrong password', user, password + 'x'],
    ['user name in another case', user.toUpperCase(), password],
    ['unknown user', 'nobody', password],
  ];
  for (const [what, name, secret] of refusals) {
    const e = await login(name, secret);
    check(what, e !== null && e.code === 'Neo.ClientError.Security.Unauthorized', e && `${e.code} ${e.message}`);
    check(`${what} says nothing more`, e !== null && !String(e.message).includes(secret) &&
          String(e.message).includes('invalid credentials'), e && e.message);
  }
}

run(main);
