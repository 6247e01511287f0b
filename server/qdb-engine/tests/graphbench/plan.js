#!/usr/bin/env node
'use strict';
// plan.js GRAPHBENCH_DIR DATA_DIR: prints the graph benchmark's query set
// for the engine test as tab-separated lines (schema and load statements,
// each query with its reduction, the parameter ids), read from the
// benchmark's own queries.js and parameter choice, so the test runs exactly
// what the benchmark runs.
const path = require('path');

async function main() {
  const [gb, data] = process.argv.slice(2);
  const { QUERIES, SCHEMA, LOAD, textFor } = require(path.resolve(gb, 'queries.js'));
  const { readIds, pickParamIds } = require(path.resolve(gb, 'lib/bench.js'));
  const out = [];
  for (const s of SCHEMA.bolt) out.push(['schema', s]);
  out.push(['load_persons', LOAD.bolt.persons]);
  out.push(['load_knows', LOAD.bolt.knows]);
  for (const q of QUERIES) {
    out.push(['query', q.key, q.result, q.param ? '1' : '0', textFor(q, 'bolt'), q.verify || '-', q.cleanup || '-']);
  }
  const ids = pickParamIds(await readIds(data), 'bench', 20);
  for (const id of ids) out.push(['id', String(id)]);
  for (const row of out) {
    if (row.some((f) => /[\t\n]/.test(f))) throw new Error(`field holds a tab or newline: ${row}`);
    process.stdout.write(row.join('\t') + '\n');
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
