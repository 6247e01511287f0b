'use strict';
// graphbench_roundtrip.js WORK_DIR URI USER BOLT_JSON [RUNS]: the driver's
// loopback round trip (`RETURN 1`) against the server the Bolt side just
// ran on, timed as bolt_bench.js times a query (one warm-up pass, then RUNS
// passes of 100 executions through the same kind of session, each fetching
// its rows), and the id seek (a) and 1-hop (c) medians of BOLT_JSON set
// against it: the goal is within 2x. The password comes from
// GRAPHBENCH_PASSWORD. Exit 3 when RETURN 1 answers wrongly.

const path = require('path');
const fs = require('fs');
const { createRequire } = require('module');

const kExecutions = 100;
const kGoal = 2;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

async function main() {
  const [work, uri, user, boltJson, runsText] = process.argv.slice(2);
  if (!work || !uri || !user || !boltJson) {
    console.error('usage: graphbench_roundtrip.js WORK_DIR URI USER BOLT_JSON [RUNS]');
    return 64;
  }
  const runs = Number(runsText || 5);
  const harness = createRequire(path.join(path.resolve(work), 'package.json'));
  const neo4j = harness('neo4j-driver');
  const driver = neo4j.driver(uri, neo4j.auth.basic(user, process.env.GRAPHBENCH_PASSWORD || ''), {
    disableLosslessIntegers: true,
    maxConnectionPoolSize: 4,
  });
  const session = driver.session({ defaultAccessMode: neo4j.session.WRITE });
  const times = [];
  try {
    for (let pass = 0; pass <= runs; ++pass) {
      for (let i = 0; i < kExecutions; ++i) {
        const t0 = process.hrtime.bigint();
        const { records } = await session.run('RETURN 1', {}, { timeout: 600000 });
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        if (records.length !== 1 || records[0].get(0) !== 1) {
          console.error(`RETURN 1 answered ${JSON.stringify(records.map((r) => r.toObject()))}`);
          return 3;
        }
        if (pass > 0) times.push(ms);
      }
    }
  } finally {
    await session.close();
    await driver.close();
  }
  const roundTrip = median(times);
  const report = JSON.parse(fs.readFileSync(boltJson, 'utf8'));
  console.log(`driver round trip (RETURN 1): median ${roundTrip.toFixed(3)} ms over ${times.length} executions`);
  for (const key of ['a', 'c']) {
    const q = report.queries.find((x) => x.key === key);
    if (!q) continue;
    const ratio = q.median_ms / roundTrip;
    console.log(`${key}: median ${q.median_ms} ms, ${ratio.toFixed(2)}x the round trip (goal <= ${kGoal}x)`);
  }
  return 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
