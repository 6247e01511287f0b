#!/usr/bin/env node
'use strict';
// check.js GRAPHBENCH_DIR DATA_DIR RESULTS_JSON: checks every result the
// engine test wrote against the benchmark's own oracle; prints each failure
// and exits 3 when any query answered wrongly.
const fs = require('fs');
const path = require('path');

async function main() {
  const [gb, data, file] = process.argv.slice(2);
  const { Oracle } = require(path.resolve(gb, 'lib/oracle.js'));
  const oracle = await Oracle.load(data);
  const results = JSON.parse(fs.readFileSync(file, 'utf8'));
  let failed = 0;
  for (const r of results) {
    const why = oracle.check(r.key, r.param, r.rows, r.values);
    if (why) {
      failed++;
      console.log(`${r.key}${r.param ? ` id ${r.param.id}` : ''}: ${why}`);
    }
  }
  console.log(`${results.length} results checked, ${failed} wrong`);
  process.exit(failed ? 3 : 0);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
