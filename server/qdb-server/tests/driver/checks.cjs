// The checks of the driver scripts: one line per failed check, then
// "N passed, M failed"; the process exits 1 when any check failed or the
// script threw.
'use strict';

let passed = 0;
let failed = 0;

function check(name, ok, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${name}${detail === undefined ? '' : ': ' + detail}`);
  }
}

// Runs the script's async main and reports.
function run(main) {
  main().then(
    () => {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
    (e) => {
      console.log(`FAIL ${e.stack || e}`);
      process.exit(1);
    });
}

module.exports = { check, run };
