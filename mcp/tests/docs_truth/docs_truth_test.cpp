// The shipped documentation pages against a real server: every procedure and
// function a page names is one the server answers and every one it answers
// is named on a page; every Cypher example parses, and the runnable ones give
// the result the page shows on the pages' fixture graph; every QDB_* setting
// is one the server reads, with the default the page states; and every link
// between pages resolves. The marking conventions are in docs/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "docs.h"
#include "driver_test_util.h"
#include "format.h"
#include "lib/connection.h"
#include "query/apoc/apoc_functions.h"
#include "query/exec/functions/dispatch.h"
#include "query/parser/statement.h"
#include "server/settings.h"
#include "spatial/spatial_functions.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using driver::DriverConnection;

// The graph that runnable examples run on, as docs/README.md shows it.
constexpr const char* kFixture =
    "CREATE (ann:Person {name: 'Ann', age: 34}), (bob:Person {name: 'Bob', age: 28}), "
    "(cai:Person {name: 'Cai', age: 45}), (dee:Person {name: 'Dee', age: 51}), "
    "(ber:City {name: 'Berlin', location: point({latitude: 52.52, longitude: 13.405})}), "
    "(par:City {name: 'Paris', location: point({latitude: 48.8566, longitude: 2.3522})}), "
    "(ann)-[:KNOWS {since: 2015}]->(bob), (bob)-[:KNOWS {since: 2018}]->(cai), "
    "(cai)-[:KNOWS {since: 2020}]->(dee), (ann)-[:KNOWS {since: 2021}]->(cai), "
    "(ann)-[:LIVES_IN]->(ber), (bob)-[:LIVES_IN]->(ber), (cai)-[:LIVES_IN]->(par), (dee)-[:LIVES_IN]->(par)";

constexpr std::uint8_t kRollback = 0x13;
constexpr std::uint8_t kReset = 0x0F;
constexpr std::uint8_t kSuccess = 0x70;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One fenced block: its info words after the backquotes and its text.
struct Fence {
  std::string path;
  std::size_t line = 0;
  std::vector<std::string> info;
  std::string text;
};

struct PageCode {
  std::vector<Fence> fences;
  std::vector<std::string> spans;  // inline code, outside fences
  std::string prose;               // every line outside fences
};

PageCode code_of(const DocPage& page) {
  PageCode out;
  const std::vector<std::string> lines = lines_of(page.content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("```")) {
      Fence f{std::string(page.path), i + 1, {}, {}};
      std::istringstream words(lines[i].substr(3));
      for (std::string w; words >> w;) f.info.push_back(w);
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) f.text += lines[i] + "\n";
      out.fences.push_back(std::move(f));
      continue;
    }
    out.prose += lines[i] + "\n";
    static const std::regex span("`([^`]+)`");
    for (std::sregex_iterator it(lines[i].begin(), lines[i].end(), span), end; it != end; ++it) {
      out.spans.push_back((*it)[1]);
    }
  }
  return out;
}

bool has(const Fence& f, std::string_view word) { return std::ranges::find(f.info, word) != f.info.end(); }

// Statements of a block: each ends with a semicolon at the end of a line.
std::vector<std::string> statements_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (const std::string& line : lines_of(text)) {
    cur += line + "\n";
    if (trim(line).ends_with(";")) {
      out.push_back(trim(cur));
      cur.clear();
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// The dotted names of the libraries a page writes in code.
const std::regex kDotted(
    R"((^|[^A-Za-z0-9_.$])((gds|apoc|qdb|sql|db|dbms|spatial|geometry|geography)\.[A-Za-z_][A-Za-z0-9_.]*[A-Za-z0-9_])(\.?\*)?)");
// A name followed by an opening parenthesis.
const std::regex kCalled(R"(([A-Za-z_][A-Za-z0-9_.]*)\s*\()");

struct Names {
  std::set<std::string> dotted;  // lower-cased
  std::set<std::string> called;  // lower-cased, every name written before "("
  std::set<std::string> inline_calls;  // plain names of inline code that starts `name(`
};

void collect_names(const std::string& code, Names& names) {
  for (std::sregex_iterator it(code.begin(), code.end(), kDotted), end; it != end; ++it) {
    if ((*it)[4].matched) continue;  // a namespace such as apoc.coll.*
    names.dotted.insert(lower((*it)[2]));
  }
  for (std::sregex_iterator it(code.begin(), code.end(), kCalled), end; it != end; ++it) {
    names.called.insert(lower((*it)[1]));
  }
}

Names names_of_pages() {
  Names names;
  for (const DocPage& page : shipped_docs()) {
    const PageCode code = code_of(page);
    for (const Fence& f : code.fences) collect_names(f.text, names);
    for (const std::string& s : code.spans) {
      collect_names(s, names);
      std::smatch m;
      static const std::regex plain(R"(^([A-Za-z_][A-Za-z0-9_]*)\()");
      // Plan operators (NodeIndexSeek(...)) and the pattern forms that read
      // like calls are not functions.
      static const std::set<std::string> kForms = {"shortestpath", "allshortestpaths", "exists", "any", "all",
                                                   "none", "single", "reduce"};
      if (std::regex_search(s, m, plain) && !std::isupper(static_cast<unsigned char>(m.str(1)[0])) &&
          !kForms.contains(lower(m[1]))) {
        names.inline_calls.insert(lower(m[1]));
      }
    }
  }
  return names;
}

// The procedure names the server's sources spell out, with the modes of the
// algorithm families added: the candidates that probing sorts out.
std::set<std::string> procedure_names_in_sources() {
  std::set<std::string> out;
  static const std::regex literal(R"re("(call )?((gds|apoc|qdb|sql|db|dbms)\.[A-Za-z_][A-Za-z0-9_.]*[A-Za-z0-9_])")re");
  for (const char* tree : {"server/qdb-engine/src", "server/qdb-server/src"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(QDB_SOURCE_DIR) / tree)) {
      if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        out.insert(lower((*it)[2]));
      }
    }
  }
  std::set<std::string> modes;
  for (const std::string& n : out) {
    if (!n.starts_with("gds.")) continue;
    for (const char* m : {".stream", ".stats", ".mutate", ".write"}) {
      modes.insert(n + m);
      modes.insert(n + m + ".estimate");
    }
    modes.insert(n + ".estimate");
  }
  out.merge(modes);
  return out;
}

bool says_not_found(const std::string& message) {
  for (const char* marker : {"there is no procedure with the name", "unknown function", "unknown GDS algorithm",
                             "unknown GDS procedure", "unknown traversal procedure", "UnsupportedOperation",
                             "unsupported operation"}) {
    if (message.find(marker) != std::string::npos) return true;
  }
  return false;
}

// GitHub's anchor of a heading: lower case, spaces to hyphens, other
// punctuation dropped.
std::string anchor_of(std::string_view heading) {
  std::string out;
  for (char c : trim(heading)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_' || c == '-' || u >= 0x80) {
      out += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

class DocsTruth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new driver::testing::TestServer();
    if (server_->port() == 0) return;
    auto c = connect();
    if (!c) return;
    fixture_ok_ = c->run(kFixture, {}, 0).has_value();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::optional<DriverConnection> connect(std::string_view database = "") {
    auto c = DriverConnection::connect(server_->uri(), "neo4j", "secretpass", database, 30s);
    if (!c) return std::nullopt;
    return std::move(*c);
  }
  // The error text of a statement, or empty when it ran.
  static std::string failure_of(DriverConnection& c, const std::string& statement) {
    auto r = c.run(statement, {}, 50);
    if (r) return "";
    std::string text = r.error().describe();
    // A failed connection takes nothing more until RESET; the PULL sent
    // with the RUN is answered IGNORED first.
    bool reset = c.send_message(kReset, {}).has_value();
    for (int i = 0; reset && i < 2; ++i) {
      auto m = c.read_message();
      if (m && m->signature == kSuccess) break;
      if (m || i == 1) reset = false;
    }
    if (!reset) c.close();
    return text.empty() ? "failed" : text;
  }
  void SetUp() override {
    ASSERT_NE(server_->port(), 0) << "qdb-test-server did not start";
    ASSERT_TRUE(fixture_ok_) << "the fixture graph was not created";
  }
  static driver::testing::TestServer* server_;
  static bool fixture_ok_;
};

driver::testing::TestServer* DocsTruth::server_ = nullptr;
bool DocsTruth::fixture_ok_ = false;

std::string rendered(const driver::QueryResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.fields.size(); ++i) out += (i ? " | " : "") + r.fields[i];
  out += "\n";
  for (const auto& record : r.records) {
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      const auto it = record.find(r.fields[i]);
      out += (i ? " | " : "") + (it == record.end() ? std::string("?") : format_value(it->second, {}).dump());
    }
    out += "\n";
  }
  return out;
}

TEST_F(DocsTruth, CypherExamplesParseAndRunnableOnesShowTheirResult) {
  std::size_t parsed = 0, ran = 0;
  for (const DocPage& page : shipped_docs()) {
    const PageCode code = code_of(page);
    for (std::size_t i = 0; i < code.fences.size(); ++i) {
      const Fence& f = code.fences[i];
      if (f.info.empty() || f.info[0] != "cypher") continue;
      const std::string where = fmt::format("{}:{}", f.path, f.line);
      // The server answers its own statements (users, databases, running
      // queries) before the Cypher parser sees them.
      for (const std::string& s : has(f, "server") ? std::vector<std::string>{} : statements_of(f.text)) {
        auto q = parse_query(s);
        EXPECT_TRUE(q.has_value()) << where << ": " << s << "\n" << (q ? std::string() : q.error().to_string());
        ++parsed;
      }
      if (!has(f, "run")) continue;
      ++ran;
      auto c = connect();
      ASSERT_TRUE(c.has_value());
      // Examples run in a transaction that is rolled back, so a write leaves
      // the fixture as it was for the next one.
      ASSERT_TRUE(c->begin(false).has_value()) << where;
      std::string got;
      for (const std::string& s : statements_of(f.text)) {
        auto r = c->run(s, {}, 1000);
        if (!r) {
          ADD_FAILURE() << where << ": " << s << "\n" << r.error().describe();
          break;
        }
        got = rendered(*r);
      }
      (void)c->end_transaction(kRollback);
      // For writing a page: QDB_DOCS_RESULTS names a file that gets each
      // runnable example's result as the test renders it.
      if (const char* out = std::getenv("QDB_DOCS_RESULTS")) {
        std::ofstream(out, std::ios::app) << where << "\n" << got << "\x1e\n";
      }
      if (i + 1 < code.fences.size() && !code.fences[i + 1].info.empty() && code.fences[i + 1].info[0] == "result") {
        EXPECT_EQ(got, code.fences[i + 1].text) << where;
      }
    }
  }
  EXPECT_GT(parsed, 100u);
  EXPECT_GT(ran, 30u);
}

TEST_F(DocsTruth, ProceduresAndFunctionsAreTheServersOwn) {
  const Names written = names_of_pages();
  // Candidates: what pages write, what the sources spell, and the tables of
  // the function libraries; probing keeps those the server answers.
  std::set<std::string> functions, procedures;
  for (std::string_view n : exec::core_function_names()) functions.insert(std::string(n));
  for (const char* a : {"count", "collect", "sum", "avg", "min", "max", "stdev", "stdevp", "percentilecont",
                        "percentiledisc"}) {
    functions.insert(a);
  }
  for (std::string_view n : apoc_function_names()) functions.insert(std::string(n));
  for (const char* space : {"spatial.", "geometry.", "geography."}) {
    for (std::string_view n : spatial_function_suffixes()) functions.insert(space + std::string(n));
  }
  std::set<std::string> candidates = procedure_names_in_sources();
  candidates.insert(written.dotted.begin(), written.dotted.end());
  candidates.insert(written.inline_calls.begin(), written.inline_calls.end());
  candidates.insert(functions.begin(), functions.end());

  {
    auto c = connect();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(failure_of(*c, "CALL gds.graph.project('probe', 'Person', 'KNOWS')"), "");
  }
  // Whether the server answers a name, as a function or as a procedure.
  const auto answers = [](DriverConnection& c, const std::string& name) {
    if (!says_not_found(failure_of(c, fmt::format("RETURN {}() AS x", name)))) return true;
    if (name.find('.') == std::string::npos) return false;
    const bool algorithm = name.starts_with("gds.") && (name.ends_with(".stream") || name.ends_with(".stats") ||
                                                        name.ends_with(".mutate") || name.ends_with(".write") ||
                                                        name.ends_with(".estimate"));
    return !says_not_found(
        failure_of(c, algorithm ? fmt::format("CALL {}('probe', {{}})", name) : fmt::format("CALL {}()", name)));
  };
  // A refused statement costs a round trip more: the probes share the
  // candidates over a few connections.
  const std::vector<std::string> all(candidates.begin(), candidates.end());
  constexpr std::size_t kProbers = 8;
  std::vector<std::future<std::vector<std::string>>> probers;
  for (std::size_t p = 0; p < kProbers; ++p) {
    probers.push_back(std::async(std::launch::async, [&, p] {
      std::vector<std::string> found;
      auto c = connect();
      for (std::size_t i = p; i < all.size() && c; i += kProbers) {
        bool yes = answers(*c, all[i]);
        // A connection lost on the way answers nothing: ask again afresh.
        if (c->is_closed() && (c = connect())) yes = answers(*c, all[i]);
        if (yes) found.push_back(all[i]);
        if (c && c->is_closed()) c = connect();
      }
      if (!c) found.push_back("(no connection)");
      return found;
    }));
  }
  std::set<std::string> answered;
  for (auto& f : probers) {
    for (std::string& n : f.get()) answered.insert(std::move(n));
  }
  ASSERT_FALSE(answered.contains("(no connection)"));
  // A family name such as gds.pageRank stands for the names under it.
  const auto answered_or_family = [&](const std::string& name) {
    if (answered.contains(name)) return true;
    const auto it = answered.lower_bound(name + ".");
    return it != answered.end() && it->starts_with(name + ".");
  };
  for (const std::string& name : written.dotted) {
    EXPECT_TRUE(answered_or_family(name)) << "a page names `" << name << "`, which the server does not answer";
  }
  for (const std::string& name : written.inline_calls) {
    EXPECT_TRUE(answered.contains(name)) << "a page calls `" << name << "()`, which the server does not answer";
  }
  // For writing a page: QDB_DOCS_ANSWERED names a file that gets every name
  // the server answers.
  if (const char* out = std::getenv("QDB_DOCS_ANSWERED")) {
    std::ofstream list(out);
    for (const std::string& name : answered) list << name << "\n";
  }
  for (const std::string& name : answered) {
    // Every mode's estimate is named by its mode and the page's `.estimate`.
    const std::string base = name.ends_with(".estimate") ? name.substr(0, name.size() - 9) : name;
    // A statement the server knows by its leading words answers a stem of
    // the names it serves (dbms.killQuer for killQuery and killQueries).
    const auto it = written.dotted.lower_bound(name);
    const bool named = written.dotted.contains(name) || written.called.contains(name) ||
                       (base != name && written.dotted.contains(base)) ||
                       (it != written.dotted.end() && it->starts_with(name));
    EXPECT_TRUE(named) << "the server answers `" << name << "`, which no page names";
  }
}

TEST_F(DocsTruth, SettingsAreTheServersWithTheirDefaults) {
  // Environment variables that the server or the engine reads themselves,
  // beside the keys of the settings record.
  std::set<std::string> environment;
  static const std::regex literal(R"re("(QDB_[A-Z0-9_]+)")re");
  for (const char* tree : {"server/qdb-engine/src", "server/qdb-server/src"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(QDB_SOURCE_DIR) / tree)) {
      if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("env") == std::string::npos) continue;
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) environment.insert((*it)[1]);
    }
  }
  const auto is_record_key = [](const std::string& key) {
    server::ServerSettings s = server::ServerSettings::defaults();
    auto r = s.apply(key, key, "x");
    return r.has_value() || r.error().find("unrecognized setting") == std::string::npos;
  };
  static const std::regex named("QDB_[A-Z0-9_]+");
  static const std::regex row(R"(^\| `(QDB_[A-Z0-9_]+)` \| ([^|]*) \|)");
  std::size_t defaults_checked = 0;
  for (const DocPage& page : shipped_docs()) {
    const std::string text(page.content);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const std::string key = it->str();
      EXPECT_TRUE(is_record_key(key) || environment.contains(key))
          << page.path << " names " << key << ", which the server does not read";
    }
    for (const std::string& line : lines_of(text)) {
      std::smatch m;
      if (!std::regex_search(line, m, row)) continue;
      const std::string key = m[1];
      const std::string cell = trim(m[2].str());
      // A default written as code is a text the key accepts and that gives
      // the built-in record; one written in words (a share, none) is not.
      if (!is_record_key(key) || cell.size() < 2 || cell.front() != '`' || cell.back() != '`') continue;
      server::ServerSettings s = server::ServerSettings::defaults();
      const std::string value = cell.substr(1, cell.size() - 2);
      auto r = s.apply(key, key, value);
      EXPECT_TRUE(r.has_value()) << page.path << ": " << key << " does not accept its stated default " << value;
      EXPECT_TRUE(s == server::ServerSettings::defaults())
          << page.path << ": " << key << " is not " << value << " by default";
      ++defaults_checked;
    }
  }
  EXPECT_GT(defaults_checked, 20u);
}

TEST(DocsLinks, LinksBetweenPagesResolve) {
  std::map<std::string, std::set<std::string>> anchors;
  for (const DocPage& page : shipped_docs()) {
    auto& set = anchors[std::string(page.path)];
    bool fenced = false;
    for (const std::string& line : lines_of(page.content)) {
      if (line.starts_with("```")) fenced = !fenced;
      if (fenced || !line.starts_with("#")) continue;
      set.insert(anchor_of(line.substr(line.find_first_not_of('#'))));
    }
  }
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  std::size_t links = 0;
  for (const DocPage& page : shipped_docs()) {
    const PageCode code = code_of(page);
    const std::filesystem::path folder = std::filesystem::path(std::string(page.path)).parent_path();
    for (std::sregex_iterator it(code.prose.begin(), code.prose.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")) continue;
      ++links;
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      std::string resolved = std::string(page.path);
      if (!file.empty()) resolved = (folder / file).lexically_normal().string();
      ASSERT_TRUE(anchors.contains(resolved)) << page.path << " links to " << target << ", which is no page";
      if (hash != std::string::npos) {
        EXPECT_TRUE(anchors[resolved].contains(target.substr(hash + 1)))
            << page.path << " links to " << target << ", which has no such section";
      }
    }
  }
  EXPECT_GT(links, 100u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
