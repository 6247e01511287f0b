// The endpoint through the real MCP client SDK over Streamable HTTP.
// Argument: a JSON object with the endpoint URLs and the users (see
// client_test.cpp). Prints "ok" and exits 0 when every check holds.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const cfg = JSON.parse(process.argv[2]);
const failures = [];
const check = (cond, what) => { if (!cond) failures.push(what); };
const basic = (user, pw) => 'Basic ' + Buffer.from(`${user}:${pw}`).toString('base64');

async function connect(url, user, pw) {
  const client = new Client({ name: 'qdb-mcp-test', version: '0.0.1' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: basic(user, pw) } },
  });
  await client.connect(transport);
  return { client, transport };
}

const names = async (client) => (await client.listTools()).tools.map((t) => t.name).join(' ');
const text = (r) => r.content[0].text;
const call = (client, name, args = {}) => client.callTool({ name, arguments: args });

const docs = 'list-docs search-docs read-doc';
const reads = 'get-schema read-cypher explain-cypher';
const others = 'list-databases list-queries terminate-query';

// Connect as the administrator on the endpoint with administration tools.
const { client: admin, transport } = await connect(cfg.admin_url, 'neo4j', 'secretpass');
check(transport.protocolVersion === '2025-11-25', `protocol version ${transport.protocolVersion}`);
const info = admin.getServerVersion();
check(info.name === 'quarvel-db-mcp' && info.title === 'Quarvel DB' && info.version === '0.1.0', `serverInfo ${JSON.stringify(info)}`);
check(admin.getInstructions().includes('You are connected as neo4j; your home database is quarvel.'),
      `instructions ${admin.getInstructions()}`);
check(JSON.stringify(admin.getServerCapabilities()) === '{"tools":{"listChanged":false}}', 'capabilities');

// What the SDK sends by itself: the initialized notification and its SSE GET.
const raw = async (method, body) => {
  const r = await fetch(cfg.admin_url, {
    method,
    headers: { Authorization: basic('neo4j', 'secretpass'), 'Content-Type': 'application/json',
               Accept: 'application/json, text/event-stream', 'Mcp-Protocol-Version': '2025-11-25' },
    body,
  });
  return r.status;
};
check(await raw('POST', '{"jsonrpc":"2.0","method":"notifications/initialized"}') === 202, 'initialized is not 202');
check(await raw('GET') === 405, 'SSE GET is not 405');

// The catalogue per caller and per switch, through the SDK's schema checks.
check(await names(admin) === `${docs} ${reads} write-cypher ${others} admin-cypher`, `admin: ${await names(admin)}`);
const plain = (await connect(cfg.plain_url, 'neo4j', 'secretpass')).client;
check(await names(plain) === `${docs} ${reads} write-cypher ${others}`, `admin without admin_tools: ${await names(plain)}`);
const reader = (await connect(cfg.admin_url, 'reader1', 'password1')).client;
check(await names(reader) === `${docs} ${reads} ${others}`, `reader: ${await names(reader)}`);
check(reader.getInstructions().endsWith(' This connection can only read.'), `reader instructions ${reader.getInstructions()}`);
const editor = (await connect(cfg.admin_url, 'editor1', 'password1')).client;
check(await names(editor) === `${docs} ${reads} write-cypher ${others}`, `editor: ${await names(editor)}`);
const fresh = (await connect(cfg.admin_url, 'fresh1', 'password1')).client;
check(await names(fresh) === docs, `must change password: ${await names(fresh)}`);
check(fresh.getInstructions().endsWith(' The account fresh1 must change its password before it can use any tool.'),
      `fresh instructions ${fresh.getInstructions()}`);
const ro = (await connect(cfg.read_only_url, 'neo4j', 'secretpass')).client;
check(await names(ro) === `${docs} ${reads} ${others}`, `read only: ${await names(ro)}`);

// All eleven tools.
const listed = JSON.parse(text(await call(admin, 'list-docs')));
check(listed.pages.length > 0, 'list-docs lists no page');
const found = JSON.parse(text(await call(admin, 'search-docs', { query: 'CALL IN TRANSACTIONS' })));
check(Array.isArray(found.results), 'search-docs has no results array');
const page = await call(admin, 'read-doc', { path: 'README.md' });
check(!page.isError && text(page).startsWith('<!-- README.md -->'), `read-doc: ${text(page).slice(0, 80)}`);
const missing = await call(admin, 'read-doc', { path: 'no/such/page.md' });
check(missing.isError, 'read-doc of a missing page is no error');

const wrote = await call(admin, 'write-cypher', { query: 'UNWIND range(1, 3) AS i CREATE (:Film {n: i})' });
check(!wrote.isError && JSON.parse(text(wrote)).counters['nodes-created'] === 3, `write counters: ${text(wrote)}`);
const read = await call(reader, 'read-cypher', { query: 'MATCH (f:Film) RETURN f.n AS n ORDER BY n', max_rows: 2 });
const rows = JSON.parse(text(read));
check(!read.isError && rows.row_count === 2 && rows.truncated === true && typeof rows.note === 'string',
      `truncation note: ${text(read)}`);
const bad = await call(reader, 'read-cypher', { query: 'MATCH (n RETURN n' });
check(bad.isError, 'a syntax error is no tool error');
const forbidden = await call(reader, 'read-cypher', { query: 'CREATE (:Film)' });
check(forbidden.isError && text(forbidden).includes('Forbidden'), `reader write: ${text(forbidden)}`);
const refused = await call(admin, 'read-cypher', { query: 'CREATE (:Film)' });
check(refused.isError && text(refused).includes('read-cypher cannot change data'), `read refusal: ${text(refused)}`);
const ro_write = await call(ro, 'write-cypher', { query: 'CREATE (:Film)' });
check(ro_write.isError && text(ro_write) === 'unknown tool `write-cypher`', `read-only write: ${text(ro_write)}`);
const ro_kill = await call(ro, 'read-cypher', { query: "CALL dbms.killQuery('query-1')" });
check(ro_kill.isError, `read-only kill: ${text(ro_kill)}`);
const schema = await call(admin, 'get-schema');
check(!schema.isError && text(schema).includes('Film'), `get-schema: ${text(schema).slice(0, 200)}`);
const plan = await call(admin, 'explain-cypher', { query: 'MATCH (f:Film) RETURN f' });
check(!plan.isError, `explain: ${text(plan)}`);
const dbs = await call(reader, 'list-databases');
check(!dbs.isError && JSON.parse(text(dbs)).user === 'reader1', `list-databases: ${text(dbs)}`);
const queries = await call(admin, 'list-queries');
check(!queries.isError, `list-queries: ${text(queries)}`);
const term = await call(admin, 'terminate-query', { query_id: 'query-999999' });
check(term.isError, `terminate unknown: ${text(term)}`);
const adm = await call(admin, 'admin-cypher', { query: 'SHOW USERS' });
check(!adm.isError && text(adm).includes('reader1'), `admin-cypher: ${text(adm)}`);
const films = JSON.parse(text(await call(admin, 'read-cypher', { query: 'MATCH (f:Film) RETURN count(f) AS c' })));
check(films.rows[0].c === 3, `reads after refusals: ${JSON.stringify(films)}`);

// The documentation tools answer with the database down.
const down = (await connect(cfg.dead_url, 'neo4j', 'secretpass')).client;
let downCode = 0;
try { await down.listTools(); } catch (e) { downCode = e.code; }
check(downCode === -32603, `listTools with Bolt down: ${downCode}`);
const downDoc = await call(down, 'search-docs', { query: 'index' });
check(!downDoc.isError, 'search-docs with Bolt down');
const downRead = await call(down, 'read-cypher', { query: 'RETURN 1' });
check(downRead.isError && text(downRead).startsWith('Quarvel DB is unavailable'), `read with Bolt down: ${text(downRead)}`);

// A wrong password is a 401; ping; an unknown method is -32601.
let status = 'connected';
try { await connect(cfg.admin_url, 'neo4j', 'wrong-password'); } catch (e) { status = `${e.code} ${e.message}`; }
check(status.includes('401'), `wrong password: ${status}`);
check(JSON.stringify(await admin.ping()) === '{}', 'ping');
let code = 0;
try { await admin.listResources(); } catch (e) { code = e.code; }
check(code === -32601, `listResources code ${code}`);

// Thirty-two calls at once are all answered.
const many = await Promise.all(Array.from({ length: 32 }, (_, i) =>
  call(reader, 'read-cypher', { query: 'RETURN $i AS i', params: { i } })));
check(many.every((r, i) => !r.isError && JSON.parse(text(r)).rows[0].i === i), 'parallel calls');

// Beside a hundred idle sockets and a hundred half-sent heads, twenty SDK
// clients at once are each answered at once: no slow socket holds a worker.
// The bound is generous; the figures are in the benchmark.
const net = await import('node:net');
const port = Number(new URL(cfg.admin_url).port);
const held = [];
for (let i = 0; i < 200; i++) {
  const s = net.connect(port, '127.0.0.1');
  s.on('error', () => {});
  if (i % 2) s.write('POST /mcp HTTP/1.1\r\nHost: local');
  held.push(s);
}
await new Promise((r) => setTimeout(r, 200));
const crowd = await Promise.all(Array.from({ length: 20 }, () => connect(cfg.admin_url, 'reader1', 'password1')));
let slowest = 0;
await Promise.all(crowd.map(async ({ client }) => {
  for (let i = 0; i < 5; i++) {
    const began = performance.now();
    await client.ping();
    slowest = Math.max(slowest, performance.now() - began);
  }
}));
check(slowest < 2000, `slowest ping beside held sockets: ${slowest.toFixed(0)} ms`);
for (const s of held) s.destroy();
for (const { client } of crowd) await client.close();

for (const c of [admin, plain, reader, editor, fresh, ro, down]) await c.close();
if (failures.length) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
