/*
 * Checks instance settings in three layers: the rules for one instance, the reading and writing of
 * instances.json, and the application state that saves edits at the end of a frame. The file tests
 * work on a temporary folder through the real file system, so they compare actual bytes and exact
 * error texts. The state tests load first, then edit current_instance, then call
 * save_instances_if_changed, which decides whether to write. A file that fails to load turns
 * writing off, so later edits stay in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixtures.h"
#include "local/instances.h"
#include "shell/state.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

TEST(InstanceNames, FollowTheirRules) {
  // The pairs sit on both sides of each limit: 40 characters pass and 41 fail, and a digit may
  // come first but `_` or `-` may not. A name becomes a folder under instances and a part of
  // keyring keys such as `instance:dev:qdb`, so path pieces and colons have to fail.
  const std::pair<std::string, bool> instance_names[] = {
      {"local", true}, {"Dev-2_x", true}, {"9lives", true}, {std::string(40, 'a'), true},
      {"", false},     {"_x", false},     {"-x", false},    {std::string(41, 'a'), false},
      {"../..", false}, {"a:b", false},   {"a b", false},   {"caf\u00e9", false},
  };
  for (const auto& [name, ok] : instance_names) {
    auto r = check_instance_name(name);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!ok) {
      EXPECT_EQ(r.error(), kInstanceNameRule);
    }
  }
  // Stricter than instance names in some ways and looser in others: capitals and a leading digit
  // fail, but dots inside the name are allowed and the limit is 63 characters. The `system` cases
  // show that the prefix is refused as well as the exact word.
  const std::pair<std::string, bool> database_names[] = {
      {"quarvel", true},  {"films.v2", true}, {"a-b_c", true},   {std::string(63, 'a'), true},
      {"system", false},  {"system_x", false}, {"Films", false}, {std::string(64, 'a'), false},
      {"", false},        {".x", false},      {"a/b", false},
      // The server refuses these; they fail before a start, with the same text.
      {"1db", false},     {"con", false},     {"con.old", false},
  };
  for (const auto& [name, ok] : database_names) {
    auto r = check_database_name(name);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!ok) {
      EXPECT_EQ(r.error(), kDatabaseNameRule);
    }
  }
}

// Cases with two faults pin the order of the checks: a bad name or a bad database is reported
// before an empty user.
TEST(InstanceChecks, ValidateInOrder) {
  struct Case {
    Instance in;
    std::string error;  // empty: passes
  };
  // Starts from a default Instance, which passes by itself, so a failure comes from the fields the
  // lambda sets.
  auto with = [](auto f) {
    Instance i;
    f(i);
    return i;
  };
  // Setting only mcp_port to 7687 is enough for a clash because that is the default bolt_port.
  // With both ports 0 they are also equal, yet the range message is expected, so the range is
  // checked before the difference.
  const Case cases[] = {
      {Instance{}, ""},
      {with([](Instance& i) { i.user = "  qdb  "; }), ""},
      {with([](Instance& i) { i.name = "a:b"; i.user = ""; }), std::string(kInstanceNameRule)},
      {with([](Instance& i) { i.database = "system"; i.user = ""; }), std::string(kDatabaseNameRule)},
      {with([](Instance& i) { i.user = "   "; }), "The user name cannot be empty."},
      {with([](Instance& i) { i.bolt_port = 0; }), "Ports must be between 1 and 65535."},
      {with([](Instance& i) { i.mcp_port = 0; i.bolt_port = 0; }), "Ports must be between 1 and 65535."},
      {with([](Instance& i) { i.mcp_port = 7687; }), "The Bolt and MCP ports must differ."},
  };
  for (const auto& c : cases) {
    auto r = c.in.validate();
    if (c.error.empty()) {
      // The streamed error() is evaluated only if the expectation fails, so it is not read from a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(InstanceFolder, IsItsOwnOrOneUnderInstances) {
  Instance dev;
  dev.name = "dev";
  EXPECT_EQ(dev.data_folder("/data/qc"), "/data/qc/instances/dev");
  // An explicit data_dir replaces the whole path; neither the data folder passed in nor the name
  // plays a part any more.
  dev.data_dir = "/srv/graph";
  EXPECT_EQ(dev.data_folder("/data/qc"), "/srv/graph");
}

class InstancesFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "instances.json"; }
  Fallible<Instances> load() { return load_instances(*fs_, dir_.path()); }

  TempDir dir_;
  std::shared_ptr<FileSystem> fs_ = posix_file_system();
};

TEST_F(InstancesFile, ReadsDefaultsAndFixesTheSelection) {
  struct Case {
    std::string text;  // "" = no file
    std::vector<std::string> names;
    std::string selected;
  };
  // A missing file, an empty object and an empty list all give the one default instance. A
  // selection that matches no name falls back to the first entry: `zz` gives `a`.
  const Case cases[] = {
      {"", {"local"}, "local"},
      {"{}", {"local"}, "local"},
      {R"({"list":[],"selected":"x"})", {"local"}, "local"},
      {R"({"list":[{"name":"a"},{"name":"b"}],"selected":"zz"})", {"a", "b"}, "a"},
      {R"({"list":[{"name":"a"},{"name":"b"}],"selected":"b","future":1})", {"a", "b"}, "b"},
      // The selection matches exactly.
      {R"({"list":[{"name":"a"},{"name":"B"}],"selected":"b"})", {"a", "B"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one folder, so the file of the previous case must go before the "no file"
    // case can mean anything. Removing a file that does not exist is not an error here.
    std::filesystem::remove(path());
    if (!c.text.empty()) write_bytes(path(), c.text);
    auto got = load();
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::string> names;
    for (const auto& i : got->list) names.push_back(i.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got->selected, c.selected);
  }
  write_bytes(path(), R"({"list":[{"name":"dev","unknown":[1,2]}]})");
  auto only_name = load();
  ASSERT_TRUE(only_name.has_value());
  // Comparing whole instances checks that every key left out of the file takes its default and
  // that the unknown key is ignored.
  Instance expected;
  expected.name = "dev";
  EXPECT_EQ(only_name->list.front(), expected);
}

TEST_F(InstancesFile, RefusesBadFilesWholeNamingTheFault) {
  // Column 36 is the opening quote of the second `bolt_port`, counting from 1. Names that differ
  // only in case are refused as duplicates, although the selection is matched with case.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"list":[{"name":"a","access":"Everywhere"}]})",
       "field `list`: field `access`: unknown variant `Everywhere` of InstanceAccess, expected `ThisComputer`, "
       "`ThisComputerAndDocker` or `Network`"},
      {R"({"list":[{"name":"a","bolt_port":1,"bolt_port":2}]})", "duplicate field `bolt_port` at line 1 column 36"},
      {R"({"list":[{"name":"a","bolt_port":70000}]})",
       "field `list`: field `bolt_port`: invalid value: integer `70000`, expected u16"},
      {R"({"list":[{"name":"a","mcp_writes":"yes"}]})",
       "field `list`: field `mcp_writes`: invalid type: a string, expected a boolean"},
      {R"({"list":[{"name":"../.."}]})",
       "field `list`: instance name `../..`: " + std::string(kInstanceNameRule)},
      {R"({"list":[{"name":"a:b"}]})", "field `list`: instance name `a:b`: " + std::string(kInstanceNameRule)},
      {R"({"list":[{"name":"dev"},{"name":"Dev"}]})", "instance names `dev` and `Dev` are the same"},
      {R"([])", "invalid type: a sequence, expected struct Instances"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    write_bytes(path(), text);
    auto got = load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), path() + " is not valid: " + reason);
  }
}

TEST_F(InstancesFile, WritesEveryKeyInOrderAndReadsItBack) {
  Instances in = Instances::with_default();
  Instance dev;
  dev.name = "dev";
  dev.access = InstanceAccess::Network;
  dev.durability = InstanceDurability::Group;
  dev.data_dir = "/srv/dev";
  dev.mcp_writes = true;
  in.list.push_back(dev);
  in.selected = "dev";
  // Neither level of this folder exists yet, so saving has to create both.
  const std::string folder = dir_ / "new/folder";
  ASSERT_TRUE(save_instances(*fs_, in, folder).has_value());
  // Compared byte for byte, so a change to key order, spacing or the set of keys needs a new
  // golden file.
  EXPECT_EQ(read_bytes(folder + "/instances.json"), read_bytes(QDB_APP_TEST_DIR "/golden/instances.json"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/instances.json.tmp"));
  auto back = load_instances(*fs_, folder);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, in);
}

class InstancesState : public ::testing::Test {
 protected:
  // The state keeps a pointer to the fixture's clock, so it must not outlive the fixture. Nothing
  // is loaded yet; each test calls load_instances_file itself.
  AppState make_state() {
    AppState s;
    s.fs = posix_file_system();
    s.data_folder = dir_.path();
    s.clock = &clock_;
    return s;
  }
  std::string path() const { return dir_ / "instances.json"; }
  std::vector<std::string> errors(const AppState& s) const {
    std::vector<std::string> out;
    for (const auto& l : s.log.lines) {
      if (l.level == LogLevel::Error) out.push_back(l.text);
    }
    return out;
  }

  TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
};

TEST_F(InstancesState, APortChangeIsWrittenOnceAtTheEndOfTheFrame) {
  write_bytes(path(), R"({"list":[{"name":"a"},{"name":"b","bolt_port":7700}],"selected":"b"})");
  AppState s = make_state();
  s.load_instances_file();
  EXPECT_TRUE(s.instances_writable);
  EXPECT_EQ(s.current_instance.name, "b");
  EXPECT_EQ(s.current_instance.bolt_port, 7700);
  // The text written above leaves out most keys, so even a rewrite with equal values would change
  // the bytes and be noticed.
  s.save_instances_if_changed();  // nothing changed: the file keeps its bytes
  EXPECT_EQ(read_bytes(path()), R"({"list":[{"name":"a"},{"name":"b","bolt_port":7700}],"selected":"b"})");

  s.current_instance.bolt_port = 7690;
  s.save_instances_if_changed();
  auto back = load_instances(*s.fs, dir_.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->find("b")->bolt_port, 7690);
  EXPECT_EQ(back->find("a")->bolt_port, 7687);
  // Written once: a later unchanged frame leaves the file alone.
  std::filesystem::remove(path());
  // With the file gone, any write would bring it back, which makes an unwanted save visible.
  s.save_instances_if_changed();
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(errors(s).empty());
}

TEST_F(InstancesState, AnInvalidFileIsLoggedAndNeverWritten) {
  const std::string text = R"({"list":[{"name":"a","access":"Nowhere"}],"selected":"a"})";
  write_bytes(path(), text);
  AppState s = make_state();
  s.load_instances_file();
  EXPECT_FALSE(s.instances_writable);
  ASSERT_EQ(errors(s).size(), 1u);
  EXPECT_TRUE(errors(s)[0].starts_with(path() + " is not valid: "));
  EXPECT_TRUE(errors(s)[0].ends_with(". Using a default instance; the file is left as it is."));
  EXPECT_EQ(s.instances, Instances::with_default());
  EXPECT_EQ(s.current_instance, Instance{});
  // The save still copies this edit into the list entry, but stops before the file because
  // instances_writable is false.
  s.current_instance.bolt_port = 9000;
  s.save_instances_if_changed();
  EXPECT_EQ(s.instances.list.front().bolt_port, 9000);  // in memory only
  EXPECT_EQ(read_bytes(path()), text);
}

TEST_F(InstancesState, AFailedSaveIsLoggedOnceUntilTheNextChange) {
  AppState s = make_state();
  s.load_instances_file();
  ASSERT_TRUE(s.instances_writable);
  // Redirected only after a successful load, so instances_writable stays true and the save really
  // is tried. A plain file named `blocked` then makes it impossible to create `blocked/sub`.
  s.data_folder = dir_ / "blocked/sub";
  write_bytes(dir_ / "blocked", "a file where a folder should be");
  s.current_instance.bolt_port = 7001;
  s.save_instances_if_changed();
  // The second call finds the same unsaved values and must not add another line, or a lasting
  // failure would fill the log frame after frame.
  s.save_instances_if_changed();
  ASSERT_EQ(errors(s).size(), 1u);
  EXPECT_TRUE(errors(s)[0].starts_with("Could not save instances: could not create ")) << errors(s)[0];
}

}  // namespace
}  // namespace qdb::app
