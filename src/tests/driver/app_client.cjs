// A neo4j-driver client of the application's local server.
//   node app_client.cjs hold N URL USER PASSWORD   opens N connections, prints
//                                                  "ready", holds them until
//                                                  standard input closes
//   node app_client.cjs write URL USER PASSWORD    commits one :Kept node
//   node app_client.cjs count URL USER PASSWORD    prints the :Kept nodes' count
//   node app_client.cjs run URL USER PASSWORD DATABASE STATEMENT
//                                                  runs it there, prints "ran"
'use strict';
const neo4j = require('neo4j-driver');

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  const n = mode === 'hold' ? Number(rest.shift()) : 1;
  const [url, user, password, database, statement] = rest;
  const drivers = [];
  for (let i = 0; i < n; i++) drivers.push(neo4j.driver(url, neo4j.auth.basic(user, password)));
  const run = async (d, q, db) => {
    const s = d.session(db ? { database: db } : {});
    try {
      return await s.run(q);
    } finally {
      await s.close();
    }
  };
  if (mode === 'hold') {
    // Each driver keeps its connection open in its pool.
    for (const d of drivers) await run(d, 'RETURN 1');
    console.log('ready');
    await new Promise((resolve) => {
      process.stdin.on('end', resolve);
      process.stdin.on('close', resolve);
      process.stdin.resume();
    });
  } else if (mode === 'write') {
    await run(drivers[0], 'CREATE (:Kept {n: 1})');
    console.log('written');
  } else if (mode === 'count') {
    const r = await run(drivers[0], 'MATCH (k:Kept) RETURN count(k) AS c');
    console.log(`count ${r.records[0].get('c').toString()}`);
  } else if (mode === 'run') {
    await run(drivers[0], statement, database);
    console.log('ran');
  }
  for (const d of drivers) await d.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.log(`FAIL ${e.message}`);
    process.exit(1);
  });
