// A real browser holding the user's Basic credentials, on a page served from
// another loopback port, tries to make the endpoint run a write. Argument: a
// JSON object with "open_url" (allowed_origins ["*"]) and "closed_url" (no
// origins allowed). Prints the statuses the browser saw, then "ok".
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const cfg = JSON.parse(process.argv[2]);
const canary = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
  params: { name: 'write-cypher', arguments: { query: 'CREATE (:Canary)' } } });
const page_html = `<!doctype html><html><body><script>
async function send(url, init) { try { await fetch(url, init); return 'sent'; } catch (e) { return 'failed'; } }
window.attack = async (url) => {
  await send(url, { method: 'POST', mode: 'no-cors', credentials: 'include',
                    headers: { 'Content-Type': 'text/plain; x=json' }, body: ${JSON.stringify(canary)} });
  await send(url, { method: 'POST', mode: 'cors', credentials: 'include',
                    headers: { 'Content-Type': 'application/json' }, body: ${JSON.stringify(canary)} });
  return 'done';
};
</script></body></html>`;
const site = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(page_html); });
await new Promise((r) => site.listen(0, '127.0.0.1', r));
const site_url = `http://127.0.0.1:${site.address().port}/`;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qdb-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-quic'],
    httpCredentials: { username: 'neo4j', password: 'secretpass' },
  });
} catch (e) {
  console.log(`the browser did not start: ${e.message}`);
  process.exit(1);
}
const seen = [];
const page = await context.newPage();
page.on('response', (r) => {
  if (r.url().includes('/mcp')) seen.push(`${r.request().method()} ${new URL(r.url()).port} ${r.status()}`);
});
await page.goto(site_url);
const failures = [];
for (const [name, url] of [['open', cfg.open_url], ['closed', cfg.closed_url]]) {
  seen.length = 0;
  await page.evaluate((u) => window.attack(u), url);
  await page.waitForTimeout(300);
  const statuses = seen.map((s) => Number(s.split(' ')[2]));
  console.log(`${name}: ${seen.join(', ')}`);
  if (statuses.length === 0) failures.push(`${name}: no response seen`);
  if (seen.some((s) => !s.startsWith('OPTIONS') && Number(s.split(' ')[2]) < 300)) failures.push(`${name}: a POST was accepted`);
  if (name === 'open' && !statuses.includes(415)) failures.push('open: the text/plain POST did not get 415');
  if (name === 'closed' && !statuses.every((s) => s === 403)) failures.push('closed: not every request got 403');
}
await context.close();
site.close();
fs.rmSync(dir, { recursive: true, force: true });
if (failures.length) { console.log(failures.join('\n')); process.exit(1); }
console.log('ok');
