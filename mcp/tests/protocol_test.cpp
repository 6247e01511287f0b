// The tool catalogue, the JSON-RPC dispatch and the HTTP request checks,
// without a database: a caller's rights are built by hand, and the endpoint
// points at a port nothing listens on, so any check that let a request
// through to the database would show as "unavailable".
#include <gtest/gtest.h>

#include "format.h"
#include "http.h"
#include "log.h"
#include "protocol.h"
#include "tools.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

// The other tests and helpers that need a McpConfig start from this one and change only the fields
// they study. The short connect timeout bounds the wait in the cases that do try to connect:
// tools/list, initialize and the list-databases call at the end of RefusalsInOrder.
McpConfig unreachable() {
  McpConfig c;
  c.bolt_uri = "bolt://127.0.0.1:1";
  c.connect_timeout = 2s;
  return c;
}

// Each name is followed by a space, the last one too, so the expected strings in
// ToolsFollowRightsAndSwitches end with a space. Comparing one joined string checks the set of
// tools and their order at once.
std::string names(const Json& tools) {
  std::string out;
  for (const Json& t : tools) out += t["name"].get<std::string>() + " ";
  return out;
}

// The user name is fixed because DescriptionsNameCallerAndDatabases looks for "as ann" in a tool
// description. With the defaults a caller is neither an administrator nor bound to change the
// password, so a case spells out only what it departs from.
AccessRights rights(std::vector<DatabaseAccess> dbs, bool admin = false, bool must_change = false) {
  AccessRights r;
  r.user = "ann";
  r.databases = std::move(dbs);
  r.admin = admin;
  r.must_change_password = must_change;
  return r;
}

TEST(ToolCatalogue, ToolsFollowRightsAndSwitches) {
  McpConfig plain = unreachable();
  McpConfig admin_tools = plain;
  admin_tools.admin_tools = true;
  // Copied from admin_tools, so the admin switch stays on. The read-only cases thereby show that
  // read_only wins over it: an administrator gets neither write-cypher nor admin-cypher.
  McpConfig read_only = admin_tools;
  read_only.read_only = true;
  // The flags are positional. As the descriptions tested below show, the first marks the home
  // database, the second makes it readable and the third writable.
  const DatabaseAccess reader{"movies", true, true, false, false};
  // Not writable by the third flag, yet the last flag alone is enough for write-cypher to be
  // listed, as the cases using this entry expect.
  const DatabaseAccess schema_only{"sales", false, true, false, true};
  struct Case {
    const McpConfig* config;
    AccessRights who;
    const char* tools;
  };
  const std::string docs = "list-docs search-docs read-doc ";
  // A pending password change leaves only the three documentation tools, whatever else the caller
  // may do. Without any database the Cypher and schema tools go, but listing databases and
  // handling queries stay. admin-cypher needs both the switch in the config and an administrator:
  // cases 4 and 6 each lack one of the two and do not get it, case 5 has both.
  const Case cases[] = {
      {&admin_tools, rights({reader}, true, true), "list-docs search-docs read-doc "},
      {&plain, rights({}), "list-docs search-docs read-doc list-databases list-queries terminate-query "},
      {&plain, rights({reader}), "list-docs search-docs read-doc get-schema read-cypher explain-cypher list-databases "
                                 "list-queries terminate-query "},
      {&plain, rights({schema_only}), "list-docs search-docs read-doc get-schema read-cypher explain-cypher "
                                      "write-cypher list-databases list-queries terminate-query "},
      {&plain, rights({schema_only}, true), "list-docs search-docs read-doc get-schema read-cypher explain-cypher "
                                            "write-cypher list-databases list-queries terminate-query "},
      {&admin_tools, rights({schema_only}, true), "list-docs search-docs read-doc get-schema read-cypher "
                                                  "explain-cypher write-cypher list-databases list-queries "
                                                  "terminate-query admin-cypher "},
      {&admin_tools, rights({schema_only}), "list-docs search-docs read-doc get-schema read-cypher explain-cypher "
                                            "write-cypher list-databases list-queries terminate-query "},
      // Read only: nothing that changes data, but a caller may still stop
      // its own queries.
      {&read_only, rights({schema_only}, true), "list-docs search-docs read-doc get-schema read-cypher "
                                                "explain-cypher list-databases list-queries terminate-query "},
      {&read_only, rights({}), "list-docs search-docs read-doc list-databases list-queries terminate-query "},
  };
  // The cases carry no label, so the zero-based index is what identifies a failure: "case 5" is
  // the row that expects admin-cypher.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(names(tools_list(*cases[i].config, cases[i].who)), cases[i].tools) << "case " << i;
  }
}

TEST(ToolCatalogue, DescriptionsNameCallerAndDatabases) {
  McpConfig config = unreachable();
  // The default and the cap get different values, so the max_rows schema checked below would show
  // if one were used in place of the other.
  config.default_max_rows = 7;
  config.max_rows_cap = 70;
  const Json tools = tools_list(config, rights({{"movies", true, true, false, false}, {"sales", false, true, true, false}}));
  // Returns a copy, so a result can be indexed directly or kept. A gtest ASSERT_ macro needs a
  // function returning void, so a missing tool is recorded with ADD_FAILURE and a null value is
  // handed back.
  const auto find = [&](const char* name) {
    for (const Json& t : tools) {
      if (t["name"] == name) return t;
    }
    ADD_FAILURE() << name;
    return Json();
  };
  // Only the tail is compared, which leaves the general wording free to change. It pins the order
  // of the databases, the "(home)" mark and the closing full stop.
  EXPECT_TRUE(find("get-schema")["description"].get<std::string>().ends_with("Readable databases: movies (home), sales."));
  const Json read = find("read-cypher");
  EXPECT_TRUE(read["description"].get<std::string>().starts_with("Run a read-only Cypher query on Quarvel DB as ann."));
  EXPECT_EQ(read["inputSchema"]["properties"]["max_rows"],
            Json::parse(R"j({"type":"integer","minimum":1,"maximum":70,"description":"Most rows to return (default 7, at most 70)."})j"));
  EXPECT_EQ(read["inputSchema"]["properties"]["database"]["description"], "Database to use. Omit for your home database. ");
  // Comparing serialised text, unlike looking up single members, also fails on an additional
  // member or a changed order.
  EXPECT_EQ(compact(read["annotations"]),
            R"j({"title":"Read with Cypher","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})j");
  // The tool is offered because one database is writable, and its description lists that one
  // alone: movies is readable but has no write flag.
  const Json write = find("write-cypher");
  EXPECT_TRUE(write["description"].get<std::string>().ends_with(
      "batch large loads with CALL { ... } IN TRANSACTIONS. Writable databases: sales."));
  EXPECT_EQ(compact(write["inputSchema"]["required"]), R"j(["query"])j");
  // A tool without arguments still carries an explicit empty "properties" and "required" instead
  // of leaving them out.
  EXPECT_EQ(compact(find("list-databases")["inputSchema"]), R"j({"type":"object","properties":{},"required":[]})j");
  EXPECT_EQ(compact(find("list-queries")["inputSchema"]), R"j({"type":"object","properties":{},"required":[]})j");
  // Member order is part of the format.
  std::string keys;
  // Held in a variable because items() only refers to the object it walks, which therefore has to
  // outlive the loop.
  const Json terminate = find("terminate-query");
  for (const auto& [k, v] : terminate.items()) keys += k + " ";
  EXPECT_EQ(keys, "name title description inputSchema annotations ");
  // With no databases the text is the word "none", so a description built from it does not end in
  // an empty list.
  EXPECT_EQ(database_list_text({}, std::nullopt), "none");
}

// The dispatch cases that need no database answer without one.
TEST(JsonRpc, EnvelopeAndDispatch) {
  const McpConfig config = unreachable();
  // No case here gets as far as having these credentials checked by a server; they only fill the
  // parameter.
  const BasicCredentials who{"ann", "pw", {}};
  struct Case {
    const char* message;
    const char* reply;  // "" for Accepted
  };
  // The presence of "id" decides whether a reply is due, not its value: a null id is answered and
  // echoed, as is an object, while a missing id is accepted silently. A message with "result" or
  // "error" counts as a response and gets no reply, even if it also names a method. Method names
  // are case-sensitive, so "Ping" is unknown, and the "jsonrpc" member may be absent.
  const Case cases[] = {
      {R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j", R"j({"jsonrpc":"2.0","id":1,"result":{}})j"},
      {R"j({"id":null,"method":"ping","params":[1]})j", R"j({"jsonrpc":"2.0","id":null,"result":{}})j"},
      {R"j({"id":{"a":[1]},"method":"ping"})j", R"j({"jsonrpc":"2.0","id":{"a":[1]},"result":{}})j"},
      {R"j([{"id":1,"method":"ping"}])j",
       R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batched requests are not supported; send one message at a time"}})j"},
      {"7", R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a JSON-RPC message must be an object"}})j"},
      {"null", R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a JSON-RPC message must be an object"}})j"},
      {R"j({"method":"ping"})j", ""},
      {R"j({"method":"notifications/initialized"})j", ""},
      {R"j({"id":4,"result":{}})j", ""},
      {R"j({"id":4,"error":{},"method":"ping"})j", ""},
      {R"j({"id":"x","method":5})j", R"j({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"missing method"}})j"},
      {R"j({"id":2,"method":"resources/list"})j",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method `resources/list` is not supported"}})j"},
      {R"j({"id":2,"method":"Ping"})j",
       R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method `Ping` is not supported"}})j"},
      {R"j({"id":3,"method":"tools/call","params":{"arguments":{}}})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tools/call needs a tool name"}})j"},
      {R"j({"id":3,"method":"tools/call","params":{"name":"list-docs","arguments":[]}})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"arguments must be an object"}})j"},
      {R"j({"id":3,"method":"tools/list"})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Quarvel DB is unavailable: )j"},
  };
  for (const auto& c : cases) {
    // Json::parse throws on malformed text, so each message has to be valid JSON here. Malformed
    // bodies are covered by RefusalsInOrder, where the HTTP layer does the parsing.
    const RpcOutcome out = handle_jsonrpc(config, who, Json::parse(c.message));
    // The empty string has to be handled before the prefix check below, because every text starts
    // with it and the case would prove nothing.
    if (std::string_view(c.reply).empty()) {
      EXPECT_EQ(out.kind, RpcOutcome::Kind::Accepted) << c.message;
      continue;
    }
    ASSERT_EQ(out.kind, RpcOutcome::Kind::Reply) << c.message;
    // A prefix is compared because the last case ends in a connection error whose wording depends
    // on the system. The other replies are still checked in full: their expected text closes the
    // outermost brace, and nothing can follow that in compact JSON.
    EXPECT_TRUE(compact(out.reply).starts_with(c.reply)) << c.message << "\n" << compact(out.reply);
  }
}

TEST(JsonRpc, InitializeWithoutADatabase) {
  const McpConfig config = unreachable();
  // Each pair holds the params sent and the version expected back. A version the server knows is
  // echoed. An unknown one, a number in place of a string and a missing member all fall back to
  // 2025-11-25 and do not fail the call.
  for (const auto& [asked, answered] : std::vector<std::pair<const char*, const char*>>{
           {R"j({"protocolVersion":"2025-06-18"})j", "2025-06-18"},
           {R"j({"protocolVersion":"2024-11-05"})j", "2024-11-05"},
           {R"j({"protocolVersion":"2026-07-28"})j", "2025-11-25"},
           {R"j({"protocolVersion":20250618})j", "2025-11-25"},
           {"{}", "2025-11-25"}}) {
    // 9 is the request id. The database cannot be reached, yet the outcome has to be a normal
    // reply, so a client can complete the handshake while the database is down.
    const RpcOutcome out = handle_initialize(config, 9, {"ann", "pw", {}}, Json::parse(asked));
    ASSERT_EQ(out.kind, RpcOutcome::Kind::Reply);
    const Json& r = out.reply["result"];
    EXPECT_EQ(r["protocolVersion"], answered) << asked;
    EXPECT_EQ(compact(r["serverInfo"]), R"j({"name":"quarvel-db-mcp","title":"Quarvel DB","version":"0.1.0"})j");
    EXPECT_EQ(compact(r["capabilities"]), R"j({"tools":{"listChanged":false}})j");
    // An unreachable server leaves out the account sentence.
    EXPECT_EQ(r["instructions"],
              "Quarvel DB is a property-graph database queried with Cypher. Call get-schema before writing queries, "
              "pass every user-supplied value as a $parameter, and prefer small result sets.");
  }
}

// Standard Base64 with padding, written out so that parse_basic_auth is tested against an
// independent encoder. Bytes enter `bits` from the right and leave six at a time from the top of
// the unread part. "ann" is 24 bits and gives four characters without padding.
std::string basic(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Reading as unsigned char matters for bytes from 0x80 up, such as "\xFF" in the cases below. A
  // negative char would be sign-extended, and the OR would overwrite the bits still waiting in
  // `bits`.
  for (unsigned char c : raw) {
    // `bits` is never cleared. Only its low `count` bits are unread; older ones are masked off
    // with 63 and finally shifted out of the 32-bit value. At most four bits wait here, so no more
    // than twelve are ever in use.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  // Two or four bits can be left over, and zeros on the right fill them up to six. "ann:" has 32
  // bits: five characters use 30, the last two bits are shifted left by 4 into a sixth character,
  // and two "=" complete the group of four.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(HttpChecks, BasicCredentials) {
  struct Case {
    std::string value;
    const char* user;  // nullptr: rejected
    const char* password;
  };
  // The scheme matches in any letter case and may be surrounded by several spaces. The first colon
  // ends the user name, so "ann:a:b" has the password "a:b". An empty password is accepted, but an
  // empty user name or a missing colon is not.
  const Case cases[] = {
      {"Basic " + basic("ann:pw"), "ann", "pw"},
      {"  basic   " + basic("ann:") + "  ", "ann", ""},
      {"BASIC " + basic("ann:a:b"), "ann", "a:b"},
      {"Basic " + basic(":pw"), nullptr, nullptr},
      {"Basic " + basic("annpw"), nullptr, nullptr},
      {"Bearer " + basic("ann:pw"), nullptr, nullptr},
      {"Basic", nullptr, nullptr},
      {"Basic YW5uOj8-Pw", "ann", "?>?"},   // URL-safe alphabet, no padding
      {"Basic YW5uOj8_Pw==", "ann", "???"},  // "_" as 63
      {"Basic " + basic("ann:\xFF"), nullptr, nullptr},  // not UTF-8
      {"Basic YW5u=OnB3", nullptr, nullptr},  // an inner "="
      {"Basic YW5u OnB3", nullptr, nullptr},
      {"Basic " + basic("\xC3\xA9ve:pw"), "\xC3\xA9ve", "pw"},
  };
  for (const auto& c : cases) {
    const auto got = parse_basic_auth(c.value);
    if (c.user == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.value;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference `got`, which is undefined for
    // an empty optional.
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

TEST(HttpChecks, JsonContentTypesOnly) {
  // The type matches in any letter case with spaces around it, parameters are ignored, and a
  // subtype ending in "+json" counts as JSON.
  for (const char* yes : {"application/json", "Application/JSON; charset=utf-8", " application/json ",
                          "application/vnd.api+json", "application/problem+json;x=1"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // A page may post these cross-site without a preflight.
  for (const char* no : {"", "text/plain", "text/plain; x=json", "text/plain;json", "application/x-www-form-urlencoded",
                         "multipart/form-data; boundary=json", "json", "application/jsonx", "+json", "/+json"}) {
    // "json" inside a parameter does not help, and a "+json" suffix needs a type and a name before
    // it. The empty value is refused here, whereas a request with no Content-Type header at all
    // passes the check, as the 200 cases of RefusalsInOrder show.
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

TEST(HttpChecks, HostOnLoopback) {
  // The first member says whether the server listens on loopback only, which is what turns the
  // Host check on.
  const ListenInfo v4{true, "127.0.0.1"};
  const ListenInfo any{false, "0.0.0.0"};
  // The name need not match the listening address: "localhost" and "[::1]" pass although the
  // server is bound to 127.0.0.1. The port is not compared.
  for (const char* ok : {"localhost", "LOCALHOST:8080", "127.0.0.1:1", "[::1]:80", "127.0.0.1"}) {
    EXPECT_TRUE(host_allowed(v4, ok)) << ok;
  }
  // The whole name has to match, so a name that merely begins with "localhost." is refused. So are
  // another address of the loopback range, an unclosed bracket and an empty value.
  for (const char* no : {"evil.example", "evil.example:8080", "127.0.0.2", "localhost.evil.example", "[::1", ""}) {
    EXPECT_FALSE(host_allowed(v4, no)) << no;
  }
  // The name refused above passes once the server is not limited to loopback.
  EXPECT_TRUE(host_allowed(any, "evil.example"));
}

struct Sent {
  int status;
  std::string body;
  HttpHeaders headers;
};

// One request through the checks; the body reader records whether it ran.
Sent run(const McpHttpSettings& http, std::string method, std::string target, HttpHeaders headers,
         std::string body = {}, bool* body_read = nullptr) {
  // No Host header is added, so the cases that leave it out also show that its absence is not
  // refused.
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // The lambda refers to `body` and `body_read` in this frame, so it may be used only while run()
  // is active. It hands over at most `max` bytes, as a bounded network read would. To tell a body
  // of exactly kMaxBodyBytes from a longer one, the handler therefore has to ask for more than
  // that limit.
  r.read_body = [&](std::size_t max) -> std::expected<std::string, std::string> {
    if (body_read != nullptr) *body_read = true;
    return body.substr(0, max);
  };
  // Loopback only, so the Host check is active in all requests sent through run().
  const ListenInfo listen{true, "127.0.0.1"};
  const HttpResponse out = handle_http_request(unreachable(), http, listen, r);
  return {out.status, out.body, out.headers};
}

TEST(HttpChecks, RefusalsInOrder) {
  const McpHttpSettings closed{"127.0.0.1:0", {}};
  const McpHttpSettings star{"127.0.0.1:0", {"*"}};
  const std::string auth = "Basic " + basic("ann:pw");
  const std::string ping = R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j";
  struct Case {
    const McpHttpSettings* http;
    const char* method;
    // A query string does not count for the path: "/mcp?x=1" reaches the method check and gets
    // 405, not 404. A trailing slash or other letter case makes it a different path.
    const char* target;
    // The spellings Origin, origin and ORIGIN in the cases show that header names match in any
    // letter case.
    HttpHeaders headers;
    // Three bodies give the same parse error for different reasons: "{" is cut short, 200,000
    // nested arrays are well formed but too deep, and "\xFF" is not UTF-8. The oversized body is
    // all spaces, so its 413 shows that size is judged before parsing.
    std::string body;
    int status;
    std::string text;
  };
  // Several cases fail more than one check, and the expected status tells which comes first. GET
  // /other with a foreign origin gives 403, not 404; DELETE without credentials gives 405, not
  // 401; an unknown protocol version without credentials gives 400; bad credentials with
  // text/plain give 401, not 415. Moving a check in the handler shows up here.
  const Case cases[] = {
      {&closed, "POST", "/mcp", {{"Origin", "http://127.0.0.1:1"}, {"Authorization", auth}}, ping, 403, "origin not allowed\n"},
      {&closed, "OPTIONS", "/mcp", {{"origin", "null"}}, "", 403, "origin not allowed\n"},
      {&closed, "GET", "/other", {{"ORIGIN", "x"}}, "", 403, "origin not allowed\n"},
      {&closed, "POST", "/mcp", {{"Host", "rebound.example:80"}, {"Authorization", auth}}, ping, 403, "host not allowed\n"},
      {&closed, "POST", "/mcp/", {{"Authorization", auth}}, ping, 404, "not found; the MCP endpoint is /mcp\n"},
      {&closed, "POST", "/MCP", {{"Authorization", auth}}, ping, 404, "not found; the MCP endpoint is /mcp\n"},
      {&closed, "OPTIONS", "/x", {}, "", 404, "not found; the MCP endpoint is /mcp\n"},
      {&closed, "OPTIONS", "/mcp", {}, "", 204, ""},
      {&closed, "GET", "/mcp", {{"Authorization", auth}}, "", 405, "use POST\n"},
      {&closed, "DELETE", "/mcp?x=1", {}, "", 405, "use POST\n"},
      {&closed, "POST", "/mcp", {{"Mcp-Protocol-Version", "2026-07-28"}}, ping, 400, "unsupported Mcp-Protocol-Version\n"},
      {&closed, "POST", "/mcp", {{"Mcp-Protocol-Version", "2025-11-25"}}, ping, 401,
       "send your Quarvel DB user and password as HTTP Basic authentication\n"},
      {&closed, "POST", "/mcp", {{"Authorization", "Basic !!"}, {"Content-Type", "text/plain"}}, ping, 401,
       "send your Quarvel DB user and password as HTTP Basic authentication\n"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}, {"Content-Type", "text/plain; x=json"}}, ping, 415,
       "send application/json\n"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, std::string(kMaxBodyBytes + 1, ' '), 413,
       "request body too large\n"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, "{", 400,
       R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the body is not valid JSON"}})j"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, std::string(200'000, '[') + std::string(200'000, ']'), 400,
       R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the body is not valid JSON"}})j"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, "\"\xFF\"", 400,
       R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the body is not valid JSON"}})j"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, R"j([{"id":1,"method":"ping"}])j", 200,
       R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batched requests are not supported; send one message at a time"}})j"},
      {&closed, "POST", "/mcp?session=1", {{"Authorization", auth}, {"Mcp-Protocol-Version", "2024-11-05"}}, ping, 200,
       R"j({"jsonrpc":"2.0","id":1,"result":{}})j"},
      {&closed, "POST", "/mcp", {{"Authorization", auth}}, R"j({"method":"notifications/initialized"})j", 202, ""},
      {&star, "POST", "/mcp", {{"Origin", "http://a.example"}, {"Authorization", auth}, {"Content-Type", "application/json"}},
       ping, 200, R"j({"jsonrpc":"2.0","id":1,"result":{}})j"},
  };
  for (const auto& c : cases) {
    // Reset for each case, because run() only ever sets it to true.
    bool body_read = false;
    const Sent s = run(*c.http, c.method, c.target, c.headers, c.body, &body_read);
    // The body is cut to 40 characters to keep the message readable when one of the very large
    // bodies fails.
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_EQ(s.body, c.text) << c.method << " " << c.target;
    // Nothing before the body check reads the body.
    if (c.status != 200 && c.status != 202 && c.status != 413 && !(c.status == 400 && c.text.starts_with("{"))) {
      // A 400 can come from either side of the read: the version refusal is plain text and
      // precedes it, while the JSON-RPC parse error starts with "{" and can only follow it. The
      // condition excludes the latter alone.
      EXPECT_FALSE(body_read) << c.method << " " << c.target << " " << c.status;
    }
  }
  // Spaces after a JSON value are allowed, so this pads the ping to exactly kMaxBodyBytes and
  // still parses. Together with the 413 case, one byte longer, it pins the limit as inclusive.
  const Sent exact = run(closed, "POST", "/mcp", {{"Authorization", auth}},
                         ping + std::string(kMaxBodyBytes - ping.size(), ' '));
  EXPECT_EQ(exact.status, 200) << exact.body;

  // Even with "*" configured the caller's own origin is sent back, not a star. The answer then
  // differs between origins, and Vary tells caches to keep them apart.
  const Sent cors = run(star, "OPTIONS", "/mcp", {{"Origin", "http://a.example"}});
  const auto header = [](const Sent& s, const char* name) { return find_header(s.headers, name).value_or("<none>"); };
  EXPECT_EQ(cors.status, 204);
  EXPECT_EQ(header(cors, "Access-Control-Allow-Origin"), "http://a.example");
  EXPECT_EQ(header(cors, "Vary"), "Origin");
  EXPECT_EQ(header(cors, "Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(header(cors, "Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Accept, Mcp-Protocol-Version, Mcp-Session-Id");
  EXPECT_EQ(header(cors, "Access-Control-Max-Age"), "600");
  // Without an Origin header there is nothing to echo, so the allow header is left out even for
  // the star setting.
  const Sent no_origin = run(star, "OPTIONS", "/mcp", {});
  EXPECT_EQ(header(no_origin, "Access-Control-Allow-Origin"), "<none>");
  EXPECT_EQ(header(run(closed, "GET", "/mcp", {}), "Allow"), "POST, OPTIONS");
  const Sent refused = run(closed, "POST", "/mcp", {});
  // The 401 has to carry this challenge for a client to know which scheme to use. Its charset
  // agrees with parse_basic_auth, which refuses credentials that are not UTF-8.
  EXPECT_EQ(header(refused, "WWW-Authenticate"), R"(Basic realm="Quarvel DB", charset="UTF-8")");
  EXPECT_EQ(header(refused, "Content-Type"), "text/plain; charset=utf-8");
  // A database that refuses or cannot be reached: tools/call of a connecting
  // tool is a tool error in a 200, not an HTTP failure.
  const Sent tool = run(closed, "POST", "/mcp", {{"Authorization", auth}},
                        R"j({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list-databases"}})j");
  EXPECT_EQ(tool.status, 200);
  // Only the flag is searched for, since the error text beside it depends on how the connection
  // failed.
  EXPECT_NE(tool.body.find(R"j("isError":true)j"), std::string::npos) << tool.body;
}

TEST(McpLog, RecordLayout) {
  // A field with the name of a fixed member replaces its value but not its place: "msg" stays
  // third and is not repeated after "level" or at the end, while new fields follow in the order
  // given.
  const Json r = log_record("info", "tool call", Json{{"user", "u"}, {"msg", "replaced"}, {"rows", 3}});
  std::string keys;
  for (const auto& [k, v] : r.items()) keys += k + " ";
  EXPECT_EQ(keys, "ts level msg user rows ");
  EXPECT_EQ(r["msg"], "replaced");
  // A lower bound is enough to show that the stamp is wall-clock time counted from 1970 and not,
  // say, time since the process started.
  EXPECT_GT(r["ts"].get<double>(), 1.7e9);
  // Fields that are not an object have no names to merge under, so the array leaves no trace in
  // the record.
  EXPECT_EQ(compact(log_record("warn", "m", Json::array({1}))).find("[1]"), std::string::npos);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
