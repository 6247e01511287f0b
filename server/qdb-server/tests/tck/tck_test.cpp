// The openCypher scenarios (the TCK's features and graphs, kept beside the
// checkout in shared/tck) played over Bolt by their own runner and the real
// JavaScript driver against qdb-test-server, started as a user starts it:
// 127.0.0.1, port 0, a scratch data folder, a login. The outcome is held
// against two committed lists:
//   intended_differences.txt  scenarios that fail because this system answers
//                             differently from openCypher on purpose;
//   open_faults.txt           faults found and not mended yet.
// Every line of both is "<scenario id> <what differs, in words>". The test
// fails when a scenario on neither list fails or errors, and when a listed
// scenario passes or no longer exists (the list is stale). Scenarios that need
// the TCK's own test procedures are counted apart. The summary by feature
// folder goes to the test log.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command with its output appended to log; the exit status.
int run_logged(const std::string& cmd, const fs::path& log) {
  const int status = std::system(fmt::format("{} >> '{}' 2>&1", cmd, log.string()).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A writable copy of the scenarios in the build folder: refreshed from the
// source on every run (the source is never written), its node_modules kept
// and installed with `npm ci` only when the lock file differs from the one it
// was installed from.
::testing::AssertionResult prepare_copy(const fs::path& source, const fs::path& work, const fs::path& log) {
  if (!fs::exists(source / "run.js") || !fs::exists(source / "package-lock.json")) {
    return ::testing::AssertionFailure() << "no scenarios at " << source
                                       << ": shared/ must sit beside the checkout with tck/ in it";
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  for (const auto& e : fs::directory_iterator(work)) {
    if (e.path().filename() != "node_modules") fs::remove_all(e.path(), ec);
  }
  for (const auto& e : fs::directory_iterator(source)) {
    if (e.path().filename() == "node_modules") continue;
    fs::copy(e.path(), work / e.path().filename(), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             ec);
    if (ec) return ::testing::AssertionFailure() << "cannot copy " << e.path() << ": " << ec.message();
  }
  const fs::path stamp = work / "node_modules" / ".qdb-installed-lock";
  const std::string lock = read_file(work / "package-lock.json");
  if (fs::exists(stamp) && read_file(stamp) == lock) return ::testing::AssertionSuccess();
  if (run_logged(fmt::format("cd '{}' && npm ci --no-audit --no-fund --loglevel=error", work.string()), log) != 0) {
    return ::testing::AssertionFailure() << "npm ci failed in " << work << "; see " << log << ":\n" << read_file(log);
  }
  std::ofstream(stamp, std::ios::binary) << lock;
  return ::testing::AssertionSuccess();
}

// "<id> <reason>" lines; '#' starts a comment line. A line without a reason,
// or an id given twice, is a fault of the list itself.
struct Listed {
  std::map<std::string, std::string> reasons;
  std::vector<std::string> problems;
};

Listed read_list(const fs::path& p) {
  Listed out;
  std::ifstream f(p);
  if (!f) out.problems.push_back(fmt::format("cannot read {}", p.string()));
  std::string line;
  for (int n = 1; std::getline(f, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.find(' ');
    const std::string id = line.substr(0, sp);
    const auto from = sp == std::string::npos ? sp : line.find_first_not_of(' ', sp);
    const std::string why = from == std::string::npos ? "" : line.substr(from);
    if (why.empty()) out.problems.push_back(fmt::format("{}:{}: {} has no reason", p.filename().string(), n, id));
    if (!out.reasons.emplace(id, why).second) {
      out.problems.push_back(fmt::format("{}:{}: {} is listed twice", p.filename().string(), n, id));
    }
  }
  return out;
}

struct Tally {
  int passed = 0, failed = 0, errored = 0, intended = 0, open = 0, procedures = 0, total = 0;
};

std::string summary(const std::map<std::string, Tally>& by_dir) {
  std::string s = fmt::format("{:<34} {:>6} {:>6} {:>7} {:>8} {:>5} {:>10} {:>5}  {}\n", "folder", "passed", "failed",
                              "errored", "intended", "open", "procedures", "total", "passed/judged");
  for (const auto& [dir, t] : by_dir) {
    const int judged = t.total - t.intended - t.procedures;
    s += fmt::format("{:<34} {:>6} {:>6} {:>7} {:>8} {:>5} {:>10} {:>5}  {}\n", dir, t.passed, t.failed, t.errored,
                     t.intended, t.open, t.procedures, t.total,
                     judged > 0 ? fmt::format("{:.1f}%", 100.0 * t.passed / judged) : std::string("-"));
  }
  return s;
}

TEST(OpenCypherScenarios, AnswerAsOpenCypherSaveTheListedDifferences) {
  if (std::system("node --version > /dev/null 2>&1 && npm --version > /dev/null 2>&1") != 0) {
    FAIL() << "node and npm are needed; run scripts/install-deps.sh";
  }
  const fs::path work = QDB_TCK_WORK_DIR;
  const fs::path log = fs::path(QDB_TCK_WORK_DIR).parent_path() / "tck-npm.log";
  fs::remove(log);
  ASSERT_TRUE(prepare_copy(QDB_TCK_SOURCE_DIR, work, log));

  const Listed intended = read_list(fs::path(QDB_TCK_LISTS_DIR) / "intended_differences.txt");
  const Listed open = read_list(fs::path(QDB_TCK_LISTS_DIR) / "open_faults.txt");
  std::vector<std::string> problems = intended.problems;
  problems.insert(problems.end(), open.problems.begin(), open.problems.end());
  for (const auto& [id, why] : open.reasons) {
    if (intended.reasons.contains(id)) problems.push_back(fmt::format("{} is on both lists", id));
  }

  testing::TempDir root;
  testing::ServerProcess server(QDB_TEST_SERVER,
                                {"--data", root.path() + "/data", "--port", "0", "--user", "tck", "--password",
                                 "tck-password-1"},
                                root.path() + "/server.log");
  ASSERT_NE(server.port(), 0) << "qdb-test-server did not start:\n" << read_file(root.path() + "/server.log");

  const fs::path results = work.parent_path() / "tck-results.json";
  fs::remove(results);
  const fs::path out = root.path() + "/runner.out";
  const int status = run_logged(fmt::format("node '{}/run.js' --uri bolt://127.0.0.1:{} --user tck --password "
                                            "tck-password-1 --quiet --json '{}'",
                                            work.string(), server.port(), results.string()),
                                out);
  const std::string runner_out = read_file(out);
  // 0: all passed, 1: some failed; anything else means no verdict at all.
  ASSERT_TRUE(status == 0 || status == 1) << "the runner stopped with " << status << ":\n" << runner_out;
  const int server_exit = server.stop(SIGTERM);

  const nlohmann::json doc = nlohmann::json::parse(read_file(results), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << "cannot read " << results;
  std::map<std::string, Tally> by_dir;
  std::set<std::string> seen;
  std::vector<std::string> unexpected, stale;
  for (const auto& sc : doc.at("scenarios")) {
    const std::string id = sc.at("id");
    const std::string state = sc.at("status");
    const std::string reason = sc.value("reason", "");
    const std::string dir = sc.at("dir");
    seen.insert(id);
    Tally& t = by_dir[dir];
    Tally& all = by_dir[dir.substr(0, dir.find('/')) + " (all)"];
    Tally& every = by_dir["~ every folder"];
    const bool needs_procedures = reason.find("there exists a procedure") != std::string::npos;
    for (Tally* x : {&t, &all, &every}) {
      ++x->total;
      if (needs_procedures) {
        ++x->procedures;
      } else if (intended.reasons.contains(id)) {
        ++x->intended;
      } else if (state == "passed") {
        ++x->passed;
      } else {
        ++(state == "failed" ? x->failed : x->errored);
        if (open.reasons.contains(id)) ++x->open;
      }
    }
    if (needs_procedures) continue;
    const bool listed = intended.reasons.contains(id) || open.reasons.contains(id);
    if (state == "passed" && listed) stale.push_back(fmt::format("{} passes now: take it off the list", id));
    if (state != "passed" && !listed) {
      unexpected.push_back(fmt::format("{} {} ({}): {}", state, id, sc.value("name", ""), reason));
    }
  }
  for (const Listed* l : {&intended, &open}) {
    for (const auto& [id, why] : l->reasons) {
      if (!seen.contains(id)) stale.push_back(fmt::format("{} is listed but no such scenario ran", id));
    }
  }

  std::printf("%s", summary(by_dir).c_str());
  const Tally& every = by_dir["~ every folder"];
  std::printf("passed %d of %d scenarios judged (%d intended differences and %d needing test procedures set apart); "
              "%d open faults listed\n",
              every.passed, every.total - every.intended - every.procedures, every.intended, every.procedures,
              every.open);
  for (const auto& p : problems) ADD_FAILURE() << "list: " << p;
  for (const auto& u : unexpected) ADD_FAILURE() << u;
  for (const auto& s : stale) ADD_FAILURE() << s;
  EXPECT_EQ(server_exit, 0) << "qdb-test-server did not stop cleanly:\n" << read_file(root.path() + "/server.log");
}

}  // namespace
}  // namespace qdb
