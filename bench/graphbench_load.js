'use strict';
// graphbench_load.js WORK_DIR URI USER DATA_DIR: loads the graph benchmark's
// CSV files into a server in auto-commit statements, for servers that refuse
// explicit transactions (bolt_bench.js loads through managed write
// transactions). The statements, batches and counter checks are the
// harness's own (its queries.js, lib/csv.js, read from the copy in
// WORK_DIR); afterwards bolt_bench.js runs with --reuse. The password comes
// from GRAPHBENCH_PASSWORD. Prints one line per file with its time.

const path = require('path');
const { createRequire } = require('module');

async function main() {
  const [work, uri, user, data] = process.argv.slice(2);
  if (!work || !uri || !user || !data) {
    console.error('usage: graphbench_load.js WORK_DIR URI USER DATA_DIR');
    return 64;
  }
  const harness = createRequire(path.join(path.resolve(work), 'package.json'));
  const neo4j = harness('neo4j-driver');
  const { readBatches, PERSONS, KNOWS } = harness('./lib/csv.js');
  const { SCHEMA, LOAD } = harness('./queries.js');
  const driver = neo4j.driver(uri, neo4j.auth.basic(user, process.env.GRAPHBENCH_PASSWORD || ''), {
    disableLosslessIntegers: true,
  });
  const session = driver.session({ defaultAccessMode: neo4j.session.WRITE });
  try {
    const present = (await session.run('MATCH (n) RETURN count(n)')).records[0].get(0);
    if (present) throw new Error(`the database holds ${present} nodes; the load needs an empty one`);
    for (const s of SCHEMA.bolt) await session.run(s);
    const files = [
      { schema: PERSONS, text: LOAD.bolt.persons, counter: 'nodesCreated',
        rows: (b) => b.map(([id, age, city]) => ({ id: neo4j.int(id), age: neo4j.int(age), city })) },
      { schema: KNOWS, text: LOAD.bolt.knows, counter: 'relationshipsCreated',
        rows: (b) => b.map(([a, b2, since]) => ({ a: neo4j.int(a), b: neo4j.int(b2), since: neo4j.int(since) })) },
    ];
    for (const f of files) {
      const t0 = process.hrtime.bigint();
      let done = 0;
      for await (const batch of readBatches(path.join(data, f.schema.file), f.schema, 10000)) {
        const summary = (await session.run(f.text, { rows: f.rows(batch) })).summary;
        const created = summary.counters.updates()[f.counter];
        if (created !== batch.length) {
          throw new Error(`${f.schema.file} rows ${done + 1}..${done + batch.length}: ${created} ${f.counter}`);
        }
        done += batch.length;
      }
      const s = Number(process.hrtime.bigint() - t0) / 1e9;
      console.log(`${f.schema.file}: ${done} rows in ${s.toFixed(2)} s (auto-commit batches of 10000)`);
    }
    return 0;
  } finally {
    await session.close().catch(() => {});
    await driver.close().catch(() => {});
  }
}

main().then((code) => process.exit(code), (e) => {
  console.error(`graphbench_load: ${e.message}`);
  process.exit(1);
});
