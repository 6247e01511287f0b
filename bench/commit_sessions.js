'use strict';
// commit_sessions.js BUILD_DIR [SECONDS [holders]]: small auto-commit writes from 200
// driver sessions at once against the same writes from one session, on one
// server started as a user starts one (qdb-test-server, a fresh durable data
// folder, 127.0.0.1, a generated password). Each session runs
// `CREATE (:C {i: $i})` back to back for SECONDS (default 5) after a short
// warm-up; the commits a second of both, their ratio and the goal
// (200 sessions >= 1.0x one session) are printed. Then the same pair under
// group durability, where 200 sessions can only beat one when commits that
// arrive one after another through the write gate share a log sync.
// Last, under sync durability, 200 writers alone and beside 1 and 10 holders
// of read transactions (a user with the reader role each; BEGIN, then a read
// every kHolderPauseMs in the same transaction, begun again only when the
// server gives its snapshot up), each on a fresh server: the rate and p99
// of the writers beside the holders against those of the writers alone
// (goals: rate >= 0.8x, p99 <= 5x). With `holders` after SECONDS only this
// last part runs.
//
// The driver comes from NODE_PATH (the npm cache scripts/install-deps.sh
// fills, ~/.cache/qdbcorvane/npm/node_modules). Exit 3 when a commit fails.

const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const kMany = 200;
const kClientThreads = 4;
const kGoal = 1.0;
const kWarmupMs = 1000;
const kHolderCounts = [1, 10];
const kHolderPauseMs = 100;
const kHolderRateGoal = 0.8;
const kHolderP99Goal = 5.0;

function loadDriver() {
  try {
    return require('neo4j-driver');
  } catch (e) {
    const cache = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'qdbcorvane/npm');
    return require(path.join(cache, 'node_modules', 'neo4j-driver'));
  }
}

function startServer(binary, dataDir, password, settings) {
  return new Promise((resolve, reject) => {
    const args = ['--data', dataDir, '--port', '0', '--user', 'bench', '--password', password];
    for (const s of settings) args.push('--set', s);
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let log = '';
    child.stderr.on('data', (d) => {
      log += d;
      if (log.length > 1 << 16) log = log.slice(-(1 << 15));
    });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\S+)$/m.exec(out);
      if (m) resolve({ child, addr: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`the server exited (${code}) before listening:\n${log}`)));
  });
}

function stopServer(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.removeAllListeners('exit');
    child.on('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

// One client thread: `sessions` sessions of one driver writing back to back
// until told to stop; commits are counted (with their latencies) between
// 'count' and 'stop'. Several threads share the 200 sessions, so the client
// has the cores to keep up with the server.
async function clientThread() {
  if (workerData.holders) return holderThread();
  const { uri, password, sessions } = workerData;
  const neo4j = loadDriver();
  const driver = neo4j.driver(uri, neo4j.auth.basic('bench', password), {
    disableLosslessIntegers: true,
    maxConnectionPoolSize: sessions + 8,
    connectionAcquisitionTimeout: 120000,
  });
  let counting = false;
  let stop = false;
  let commits = 0;
  const latencies = [];
  let next = 0;
  let stopped;
  const stopping = new Promise((r) => (stopped = r));
  parentPort.on('message', (m) => {
    if (m === 'count') counting = true;
    if (m === 'stop') {
      stop = true;
      stopped();
    }
  });
  let connected = 0;
  const one = async () => {
    const session = driver.session({ defaultAccessMode: neo4j.session.WRITE });
    try {
      // Signed in and written once before the clock starts: logins are not
      // what is measured.
      await session.run('CREATE (:C {i: $i})', { i: next++ });
      if (++connected === sessions) parentPort.postMessage({ ready: true });
      while (!stop) {
        const t0 = process.hrtime.bigint();
        await session.run('CREATE (:C {i: $i})', { i: next++ });
        if (counting && !stop) {
          ++commits;
          latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
        }
      }
    } finally {
      await session.close();
    }
  };
  const running = [];
  for (let s = 0; s < sessions; ++s) running.push(one());
  let failure = null;
  const all = Promise.all(running).catch((e) => {
    failure = e;
    stop = true;
  });
  await Promise.race([stopping, all]);
  await all;
  await driver.close();
  parentPort.postMessage(failure ? { error: String(failure && failure.stack ? failure.stack : failure) }
                                 : { commits, latencies });
}

// The holders of read transactions, on a thread of their own: each keeps one
// transaction open and reads in it now and then; when the server gives the
// snapshot up (the read fails), it rolls back and begins again, as a client
// that retries would. The restarts and the reads are counted.
async function holderThread() {
  const { uri, user, password, holders } = workerData;
  const neo4j = loadDriver();
  const driver = neo4j.driver(uri, neo4j.auth.basic(user, password), {
    disableLosslessIntegers: true,
    maxConnectionPoolSize: holders + 2,
  });
  let stop = false;
  let reads = 0;
  let restarts = 0;
  let lastError = '';
  parentPort.on('message', (m) => {
    if (m === 'stop') stop = true;
  });
  let begun = 0;
  const one = async () => {
    const session = driver.session({ defaultAccessMode: neo4j.session.READ });
    try {
      while (!stop) {
        const tx = session.beginTransaction();
        try {
          await tx.run('MATCH (n:C) RETURN count(n) AS c');
          if (++begun === holders) parentPort.postMessage({ ready: true });
          while (!stop) {
            await new Promise((r) => setTimeout(r, kHolderPauseMs));
            await tx.run('MATCH (n:C) RETURN n.i AS i LIMIT 10');
            ++reads;
          }
        } catch (e) {
          if (stop) break;
          ++restarts;
          lastError = String(e && e.message ? e.message : e);
        } finally {
          await tx.rollback().catch(() => {});
        }
      }
    } finally {
      await session.close();
    }
  };
  const running = [];
  for (let h = 0; h < holders; ++h) running.push(one());
  await Promise.all(running);
  await driver.close();
  parentPort.postMessage({ reads, restarts, lastError });
}

// `sessions` sessions over `threads` client threads; the commits a second
// between the end of the warm-up and `seconds` later, with their latencies.
async function writers(uri, password, sessions, threads, seconds, holding = null) {
  const workers = [];
  const readies = [];
  const results = [];
  let held = null;
  if (holding) {
    const w = new Worker(__filename, { workerData: { uri, holders: holding.count, ...holding.login } });
    let ready;
    readies.push(new Promise((r) => (ready = r)));
    held = new Promise((resolve, reject) => {
      w.on('message', (m) => {
        if (m.error) reject(new Error(m.error));
        else if (m.ready) ready();
        else resolve(m);
      });
      w.on('error', reject);
    });
    results.push(held.then(() => ({ commits: 0, latencies: [] })));
    workers.push(w);
  }
  for (let t = 0; t < threads; ++t) {
    const share = Math.floor(sessions / threads) + (t < sessions % threads ? 1 : 0);
    const w = new Worker(__filename, { workerData: { uri, password, sessions: share } });
    let ready;
    readies.push(new Promise((r) => (ready = r)));
    results.push(
      new Promise((resolve, reject) => {
        w.on('message', (m) => {
          if (m.error) reject(new Error(m.error));
          else if (m.ready) ready();
          else resolve(m);
        });
        w.on('error', reject);
      }),
    );
    workers.push(w);
  }
  // A thread that fails before it is ready fails the run here.
  await Promise.race([Promise.all(readies), Promise.all(results)]);
  await new Promise((r) => setTimeout(r, kWarmupMs));
  for (const w of workers) w.postMessage('count');
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  for (const w of workers) w.postMessage('stop');
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const done = await Promise.all(results);
  await Promise.all(workers.map((w) => w.terminate()));
  const commits = done.reduce((n, d) => n + d.commits, 0);
  const latencies = done.flatMap((d) => d.latencies).sort((a, b) => a - b);
  const holders = held ? await held : null;
  return { rate: commits / elapsed, p50: percentile(latencies, 0.5), p99: percentile(latencies, 0.99), holders };
}

function show(n, r) {
  return `  ${String(n).padStart(3)} session${n === 1 ? ' ' : 's'}: ${r.rate.toFixed(0).padStart(7)} commits/s` +
    `  p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms`;
}

// A fresh server over a fresh data folder for `body` (uri, password).
async function withServer(binary, settings, body) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qdb-commit-sessions-'));
  const password = crypto.randomBytes(18).toString('base64').replace(/[/+=]/g, '');
  const { child, addr } = await startServer(binary, path.join(dataDir, 'data'), password, settings);
  try {
    return await body(`bolt://${addr}`, password);
  } finally {
    const code = await stopServer(child);
    fs.rmSync(dataDir, { recursive: true, force: true });
    if (code !== 0) throw new Error(`the server stopped with ${code}`);
  }
}

async function pair(binary, durability, seconds) {
  const settings = durability ? [`QDB_DURABILITY=${durability}`] : [];
  const name = durability || 'default';
  await withServer(binary, settings, async (uri, password) => {
    const single = await writers(uri, password, 1, 1, seconds);
    const many = await writers(uri, password, kMany, kClientThreads, seconds);
    const ratio = many.rate / single.rate;
    console.log(`== auto-commit writes, ${name} durability, ${seconds} s each`);
    console.log(show(1, single));
    console.log(show(kMany, many));
    console.log(`  ratio ${ratio.toFixed(2)}x (goal >= ${kGoal.toFixed(1)}x): ${ratio >= kGoal ? 'met' : 'MISSED'}`);
  });
}

// The signed-in user of the holders: the reader role only.
async function addReader(uri, password) {
  const neo4j = loadDriver();
  const driver = neo4j.driver(uri, neo4j.auth.basic('bench', password));
  const login = { user: 'holder', password: crypto.randomBytes(18).toString('base64').replace(/[/+=]/g, '') };
  try {
    const session = driver.session({ database: 'system' });
    try {
      await session.run(`CREATE USER holder SET PASSWORD '${login.password}' CHANGE NOT REQUIRED`);
      await session.run('GRANT ROLE reader TO holder');
    } finally {
      await session.close();
    }
  } finally {
    await driver.close();
  }
  return login;
}

async function holders(binary, seconds) {
  const settings = ['QDB_DURABILITY=sync'];
  console.log(`== ${kMany} auto-commit writers beside read-transaction holders, sync durability, ${seconds} s each`);
  const alone = await withServer(binary, settings, (uri, password) =>
    writers(uri, password, kMany, kClientThreads, seconds));
  console.log(`${show(kMany, alone)}  alone`);
  let met = true;
  for (const count of kHolderCounts) {
    const beside = await withServer(binary, settings, async (uri, password) => {
      const login = await addReader(uri, password);
      return writers(uri, password, kMany, kClientThreads, seconds, { count, login });
    });
    const rate = beside.rate / alone.rate;
    const p99 = alone.p99 > 0 ? beside.p99 / alone.p99 : Infinity;
    const ok = rate >= kHolderRateGoal && p99 <= kHolderP99Goal;
    met = met && ok;
    const h = beside.holders;
    console.log(`${show(kMany, beside)}  beside ${count} holder${count === 1 ? '' : 's'}` +
      ` (${h.reads} reads, ${h.restarts} restarts${h.restarts ? `: ${h.lastError}` : ''})`);
    console.log(`  rate ${rate.toFixed(2)}x (goal >= ${kHolderRateGoal.toFixed(1)}x), p99 ${p99.toFixed(2)}x` +
      ` (goal <= ${kHolderP99Goal.toFixed(1)}x): ${ok ? 'met' : 'MISSED'}`);
  }
  return met;
}

async function main() {
  const [build, secondsText, only] = process.argv.slice(2);
  if (!build) {
    console.error('usage: commit_sessions.js BUILD_DIR [SECONDS [holders]]');
    return 64;
  }
  const binary = path.resolve(build, 'server/qdb-server/tests/qdb-test-server');
  if (!fs.existsSync(binary)) {
    console.error(`commit_sessions: ${binary} is not built`);
    return 1;
  }
  const seconds = Number(secondsText || 5);
  try {
    if (only !== 'holders') {
      await pair(binary, null, seconds);
      await pair(binary, 'group', seconds);
    }
    await holders(binary, seconds);
  } catch (e) {
    console.error(e && e.stack ? e.stack : String(e));
    return 3;
  }
  return 0;
}

if (!isMainThread) {
  clientThread().catch((e) => parentPort.postMessage({ error: String(e && e.stack ? e.stack : e) }));
} else {
  main().then(
    (code) => process.exit(code),
    (e) => {
      console.error(e && e.stack ? e.stack : String(e));
      process.exit(1);
    },
  );
}
