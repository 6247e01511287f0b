// The MCP page's HTTP client block used as a real client would: its URL and
// its Authorization header go to the SDK's Streamable HTTP transport.
// Arguments: the path of a file holding the block, then "call" to call
// read-cypher once. Prints the tool names, one line, separated by spaces.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const block = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const server = block.mcpServers.quarvel;
if (server.type !== 'http') throw new Error(`type ${server.type}`);
const client = new Client({ name: 'qdb-app-test', version: '0.0.1' });
const transport = new StreamableHTTPClientTransport(new URL(server.url), {
  requestInit: { headers: { Authorization: server.headers.Authorization } },
});
await client.connect(transport);
const { tools } = await client.listTools();
if (process.argv[3] === 'call') {
  // One call on the home database, which the window's audit table lists.
  const read = await client.callTool({ name: 'read-cypher', arguments: { query: 'RETURN 1 AS one' } });
  if (read.isError) throw new Error(`read-cypher failed: ${JSON.stringify(read.content)}`);
}
console.log(tools.map((t) => t.name).join(' '));
await client.close();
