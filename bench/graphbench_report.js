'use strict';
// graphbench_report.js WORK_DIR TAG: the closing summary of graphbench.sh
// for one size. Reads, in WORK_DIR, the four results of that run
// (kuzu-TAG.json and bolt-TAG.json from the harness view, kuzu-TAG-engine.json
// and bolt-TAG-engine.json from the engine side) and figures-TAG.json (what
// the script measured around the server: thread counts, sizes in bytes, peak
// RSS in KiB, the CPU set both engines ran on). Prints the thread counts and
// the CPU set, the load times and their ratio (goal 1.5x at 100k, 2x at 1M), the
// time per relationship, the data folder against the CSV files, the
// server's peak RSS during the load, the engine-side queries slower than
// Kùzu, and every query that failed or checked wrong with its message, each
// beside its goal. Exit 3 when a query failed or a result is missing.

const fs = require('fs');
const path = require('path');

// The other size of the workload, for the growth of the time per
// relationship with the graph.
const kOtherSize = { '100k': '1m', '1m': '100k' };
// The load's goal over Kùzu's COPY FROM is per size.
const kGoal = { load: { '100k': 1.5, '1m': 2 }, growth: 1.3, size: 2, rssBytes: 1.5e9, engine: 1.0 };

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    return e.code === 'ENOENT' ? null : { unreadable: e.message };
  }
}

const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;
const times = (x) => `${x.toFixed(2)}x`;
const goal = (met, text) => `${text}: ${met ? 'met' : 'MISSED'}`;

// Seconds per KNOWS relationship of a result's load, in microseconds.
function perKnowsUs(report) {
  const l = report && report.load;
  if (!l || !l.knows_s || !report.dataset.knows) return null;
  return (l.knows_s / report.dataset.knows) * 1e6;
}

// Every query of a result that failed, answered wrongly, changed between
// runs or timed out, as "key: why".
function problems(report) {
  const out = [];
  for (const q of report.queries || []) {
    const why = [];
    if (q.error) why.push(`error: ${q.error}`);
    if (q.check && q.check !== 'ok' && q.check !== 'skipped') why.push(q.check);
    if (q.unstable) why.push(`results changed between runs: ${q.unstable.join('; ')}`);
    if (q.timeouts) why.push(`${q.timeouts.executions} of ${q.timeouts.of} executions timed out after ${q.timeouts.timeout_s} s`);
    if (why.length) out.push(`${q.key}: ${why.join('; ')}`);
  }
  return out;
}

function main() {
  const [work, tag] = process.argv.slice(2);
  if (!work || !tag) {
    console.error('usage: graphbench_report.js WORK_DIR TAG');
    return 64;
  }
  const at = (name) => path.join(work, name);
  const fig = readJson(at(`figures-${tag}.json`)) || {};
  const results = {
    'Kùzu, harness view': readJson(at(`kuzu-${tag}.json`)),
    'qdbcorvane, harness view': readJson(at(`bolt-${tag}.json`)),
    'Kùzu, engine side': readJson(at(`kuzu-${tag}-engine.json`)),
    'qdbcorvane, engine side': readJson(at(`bolt-${tag}-engine.json`)),
  };
  const kuzu = results['Kùzu, harness view'];
  const bolt = results['qdbcorvane, harness view'];
  let bad = 0;

  console.log(`threads: Kùzu --threads ${fig.threads}, server query workers ${fig.server_threads ?? 'unknown'} (QDB_QUERY_THREADS=${fig.threads})`);
  const pinned = fig.cores && fig.cores !== 'all';
  console.log(`CPU set of both engines: ${pinned ? `${fig.cores} (taskset)` : 'unpinned'}, of ${fig.cores_allowed ?? 'unknown'} allowed`);

  if (kuzu && kuzu.load && bolt && bolt.load) {
    const k = kuzu.load;
    const b = bolt.load;
    const ratio = b.total_s / k.total_s;
    const loadGoal = kGoal.load[tag] ?? kGoal.load['1m'];
    console.log(`load: qdbcorvane ${b.total_s} s by ${bolt.load_mode === 'csv' ? 'LOAD CSV' : bolt.load_mode} `
      + `(persons ${b.persons_s} s, knows ${b.knows_s} s, batches of ${b.batch}); `
      + `Kùzu COPY FROM ${k.total_s} s (persons ${k.persons_s} s, knows ${k.knows_s} s); `
      + goal(ratio <= loadGoal, `${times(ratio)} Kùzu (goal <= ${loadGoal}x)`));
    const ours = perKnowsUs(bolt);
    const theirs = perKnowsUs(kuzu);
    console.log(`per KNOWS relationship: qdbcorvane ${ours.toFixed(2)} us, Kùzu ${theirs.toFixed(2)} us`);
    // The other size's load, from an earlier run in this folder, when there
    // is one of the same load mode: how the cost per relationship grows.
    const other = readJson(at(`bolt-${kOtherSize[tag]}.json`));
    if (other && other.load && other.load_mode === bolt.load_mode && perKnowsUs(other)) {
      const [small, large] = tag === '100k' ? [ours, perKnowsUs(other)] : [perKnowsUs(other), ours];
      console.log(`per KNOWS, 1M / 10M over 100k / 1M: ${large.toFixed(2)} us over ${small.toFixed(2)} us (the ${kOtherSize[tag]} run of ${other.started}); `
        + goal(large / small <= kGoal.growth, `${times(large / small)} (goal <= ${kGoal.growth}x)`));
    }
  } else {
    console.log('load: no load times (a load failed, or it was skipped)');
  }

  if (fig.csv_bytes) {
    const r = fig.data_bytes_after_load / fig.csv_bytes;
    console.log(`data folder after the load: ${mib(fig.data_bytes_after_load)}, `
      + goal(r <= kGoal.size, `${times(r)} the CSV files' ${mib(fig.csv_bytes)} (goal <= ${kGoal.size}x)`));
    console.log(`Kùzu's database after its load: ${mib(fig.kuzu_bytes)}, ${times(fig.kuzu_bytes / fig.csv_bytes)} the CSV`);
    // The write query h creates and deletes nodes in every execution, so
    // both grow over the queries.
    console.log(`after the queries: our data folder (server stopped) ${mib(fig.data_bytes_after_stop)}, `
      + `Kùzu's database ${mib(fig.kuzu_bytes_end)}`);
  }
  if (fig.peak_rss_kib_load) {
    const bytes = fig.peak_rss_kib_load * 1024;
    const large = tag === '1m';
    console.log(`server peak RSS during the load: ${mib(bytes)}`
      + (large ? `, ${goal(bytes <= kGoal.rssBytes, `goal <= ${kGoal.rssBytes / 1e9} GB`)}` : ` (the goal of ${kGoal.rssBytes / 1e9} GB is for 1M / 10M)`)
      + `; by the end of the queries: ${mib(fig.peak_rss_kib_end * 1024)}`);
  }

  const ke = results['Kùzu, engine side'];
  const be = results['qdbcorvane, engine side'];
  if (ke && be && ke.queries && be.queries) {
    const med = (r, q) => (q && q.times && q.times[r.columns.engine] ? q.times[r.columns.engine].median : null);
    const slower = [];
    for (const q of be.queries) {
      const a = med(ke, ke.queries.find((x) => x.key === q.key));
      const b = med(be, q);
      if (a > 0 && b > 0 && b / a > kGoal.engine) slower.push(`${q.key} ${times(b / a)}`);
    }
    console.log(`engine side over Kùzu, goal <= ${kGoal.engine}x each: ${slower.length ? `MISSED by ${slower.join(', ')}` : 'met by every query'}`);
  }

  for (const [what, report] of Object.entries(results)) {
    if (!report) {
      console.log(`${what}: no result file`);
      bad++;
      continue;
    }
    if (report.unreadable) {
      console.log(`${what}: unreadable result: ${report.unreadable}`);
      bad++;
      continue;
    }
    const p = problems(report);
    bad += p.length;
    console.log(p.length ? `${what}: ${p.length} failed or wrong:\n  ${p.join('\n  ')}` : `${what}: every query ran and checked`);
  }
  return bad ? 3 : 0;
}

process.exitCode = main();
