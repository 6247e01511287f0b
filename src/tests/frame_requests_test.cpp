// The end of the frame's request slots over the state as the window builds
// it: a scripted file chooser, a keyring in memory, a supervisor over real
// loopback sockets, files in a temporary folder.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_fixtures.h"
#include "explore/graph_export.h"
#include "shell/state.h"
#include "state_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using test::TempDir;

class Dialogs final : public FileDialogs {
 public:
  void open(FileDialogSpec spec, std::function<void(FileDialogAnswer)> answer) override {
    specs.push_back(std::move(spec));
    answers.push_back(std::move(answer));
  }
  std::vector<FileDialogSpec> specs;
  std::vector<std::function<void(FileDialogAnswer)>> answers;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FrameRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    state_ = test::make_state(dir_ / "data", store_, &clock_);
    ASSERT_NE(state_, nullptr);
    auto owned = std::make_unique<Dialogs>();
    dialogs_ = owned.get();
    st().file_dialogs = std::move(owned);
    st().process_requests();  // the first frame's own upkeep
  }
  void TearDown() override {
    if (state_) state_->stop_workers(3000ms);
  }
  AppState& st() { return *state_; }
  std::vector<std::string> log_texts(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : state_->log.lines) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  // Frames until a line of the level ends the log, or a few seconds pass.
  std::optional<std::string> wait_for_log(LogLevel level, std::size_t before) {
    for (int i = 0; i < 600; ++i) {
      st().drain_task_messages();
      st().process_requests();
      if (log_texts(level).size() > before) return log_texts(level).back();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Gives the current tab a drawn graph on a canvas of 400 × 300 points.
  GraphEntry& draw_graph() {
    Graph g;
    GraphNode a;
    a.id = 1;
    a.labels = {"Person"};
    a.x = 100, a.y = 80;
    GraphNode b;
    b.id = 2;
    b.x = 250, b.y = 200;
    g.nodes = {a, b};
    g.rels = {GraphRel{3, 1, 2, "KNOWS", {}}};
    GraphEntry& e = st().explore.graphs.tabs[st().explore.tab().id];
    e.graph = std::move(g);
    e.canvas_rect = {10, 20, 410, 320};
    return e;
  }

  TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<AppState> state_;
  Dialogs* dialogs_ = nullptr;
};

TEST_F(FrameRequests, AnIdleFrameSendsNothingAndChangesNothing) {
  const std::uint64_t changes = st().changes;
  const std::size_t lines = st().log.lines.size();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(st().process_requests());
  EXPECT_EQ(st().changes, changes);
  EXPECT_EQ(st().log.lines.size(), lines);
  EXPECT_TRUE(dialogs_->specs.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/instances.json"));  // never changed, never written
}

TEST_F(FrameRequests, OnlyTheLaterFileRequestOfAFrameIsCarriedOutAndACancelSaysNothing) {
  st().apply_queue({msg::ChooseTransferFile{FileRequest{FileRequestKind::RunScript, std::nullopt, "", 0}},
                    msg::ChooseTransferFile{FileRequest{FileRequestKind::ImportDump, std::nullopt, "", 0}}});
  st().process_requests();
  ASSERT_EQ(dialogs_->specs.size(), 1u);
  EXPECT_EQ(dialogs_->specs[0].filter_name, "Neo4j dump");
  // The backups folder is made private before the chooser opens there.
  struct stat sb{};
  ASSERT_EQ(::stat((dir_ / "data/backups").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  const std::size_t lines = st().log.lines.size();
  const std::uint64_t changes = st().changes;
  dialogs_->answers[0](FileDialogAnswer{});
  st().drain_file_answers();
  st().process_requests();
  EXPECT_EQ(st().log.lines.size(), lines);
  EXPECT_EQ(st().changes, changes);
  EXPECT_FALSE(st().pending_file_dialog.has_value());
  st().process_requests();
  EXPECT_EQ(dialogs_->specs.size(), 1u);  // the slot was emptied: nothing opens again
}

TEST_F(FrameRequests, AGraphIsSavedAsSvgReplacingTheFileWhole) {
  st().apply_queue({msg::SaveGraphImage{ImageFormat::Svg}});
  st().process_requests();
  EXPECT_EQ(log_texts(LogLevel::Warn).back(), "Run a query with nodes to export its graph.");
  EXPECT_TRUE(dialogs_->specs.empty());

  st().prefs.graph.colours["Person"] = Rgba{200, 10, 10, 3};
  draw_graph();
  st().apply_queue({msg::SaveGraphImage{ImageFormat::Svg}});
  st().process_requests();
  ASSERT_EQ(dialogs_->specs.size(), 1u);
  EXPECT_EQ(dialogs_->specs[0],
            (FileDialogSpec{true, std::nullopt, "local-graph-20231114-221320.svg", "SVG", {"svg"}}));
  const std::string target = dir_ / "graph.svg";
  { std::ofstream(target) << "old"; }
  const std::size_t infos = log_texts(LogLevel::Info).size();
  dialogs_->answers[0](FileDialogAnswer{target, std::nullopt});
  st().drain_file_answers();
  EXPECT_EQ(wait_for_log(LogLevel::Info, infos), "Saved the graph to " + target);
  const std::string svg = read_file(target);
  // The size is the canvas's, the user colour is at full opacity.
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\""));
  EXPECT_NE(svg.find("fill=\"#c80a0a\""), std::string::npos);
  EXPECT_NE(svg.find(">KNOWS</text>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

  // A folder that cannot be: its parent is a file. The error is logged.
  { std::ofstream(dir_ / "plain") << "x"; }
  st().apply_queue({msg::SaveGraphImage{ImageFormat::Svg}});
  st().process_requests();
  ASSERT_EQ(dialogs_->specs.size(), 2u);
  const std::size_t errors = log_texts(LogLevel::Error).size();
  dialogs_->answers[1](FileDialogAnswer{dir_ / "plain/graph.svg", std::nullopt});
  st().drain_file_answers();
  auto failed = wait_for_log(LogLevel::Error, errors);
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("Could not save the graph: ")) << *failed;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Decoded> decode(const std::string& file) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Decoded d{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  const bool ok = png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr) != 0;
  png_image_free(&img);
  if (!ok) return std::nullopt;
  return d;
}

// The PNG waits for the window to draw the tab's graph at the canvas's
// size, wherever the canvas lies in the window.
TEST_F(FrameRequests, APngWaitsForTheDrawnGraphThenSavesIt) {
  draw_graph();
  st().apply_queue({msg::SaveGraphImage{ImageFormat::Png}});
  st().process_requests();
  ASSERT_TRUE(st().graph_image_wait.has_value());
  EXPECT_EQ(st().graph_image_wait->tab_id, st().explore.tab().id);
  EXPECT_EQ(st().graph_image_wait->width, 400.0f);
  EXPECT_EQ(st().graph_image_wait->height, 300.0f);
  for (int i = 0; i < 3; ++i) st().process_requests();  // nothing drawn yet: still waiting
  EXPECT_TRUE(st().graph_image_wait.has_value());
  EXPECT_TRUE(dialogs_->specs.empty());

  // Drawn at 2 pixels a point: 800 × 600, every pixel (x mod 256, y mod 256, 9).
  RgbaImage drawn{800, 600, {}};
  for (std::uint32_t y = 0; y < 600; ++y) {
    for (std::uint32_t x = 0; x < 800; ++x) {
      drawn.pixels.insert(drawn.pixels.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9, 255});
    }
  }
  st().graph_image = AppState::GraphImage{drawn, 2.0f};
  st().process_requests();
  EXPECT_FALSE(st().graph_image_wait.has_value());
  EXPECT_FALSE(st().graph_image.has_value());
  ASSERT_EQ(dialogs_->specs.size(), 1u);
  EXPECT_EQ(dialogs_->specs[0],
            (FileDialogSpec{true, std::nullopt, "local-graph-20231114-221320.png", "PNG", {"png"}}));
  const std::string target = dir_ / "graph.png";
  const std::size_t infos = log_texts(LogLevel::Info).size();
  dialogs_->answers[0](FileDialogAnswer{target, std::nullopt});
  st().drain_file_answers();
  EXPECT_EQ(wait_for_log(LogLevel::Info, infos), "Saved the graph to " + target);
  auto png = decode(read_file(target));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 800u);
  EXPECT_EQ(png->height, 600u);
  EXPECT_EQ(std::vector<std::uint8_t>(png->rgba.begin(), png->rgba.begin() + 4), (std::vector<std::uint8_t>{0, 0, 9, 255}));

  // A graph the window could not draw has no pixels: logged, no dialog.
  st().apply_queue({msg::SaveGraphImage{ImageFormat::Png}});
  st().process_requests();
  st().graph_image = AppState::GraphImage{RgbaImage{}, 1.0f};
  st().process_requests();
  EXPECT_EQ(log_texts(LogLevel::Error).back(), "Could not make the PNG: The image has no pixels to write.");
  EXPECT_EQ(dialogs_->specs.size(), 1u);
}

// What cannot be a collection file is refused with a message naming it, off
// the GUI thread: a FIFO nobody writes to and a file past the size limit.
TEST_F(FrameRequests, ACollectionImportRefusesAFifoAndAnOversizedFile) {
  const std::string fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ / "big.json";
  { std::ofstream(big) << "{"; }
  std::filesystem::resize_file(big, std::uintmax_t{300} << 20);  // sparse
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "Could not read " + fifo + ": it is not a regular file"},
      {big, fmt::format("Could not read {}: it holds more than {} bytes", big, kLibraryFileLimit)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    st().apply_queue({msg::ChooseTransferFile{FileRequest{FileRequestKind::ImportCollection, std::nullopt, "", 0}}});
    st().process_requests();
    ASSERT_EQ(dialogs_->specs.size(), i + 1);
    const std::size_t errors = log_texts(LogLevel::Error).size();
    dialogs_->answers[i](FileDialogAnswer{cases[i].first, std::nullopt});
    st().drain_file_answers();  // returns at once: the read is a task's
    EXPECT_EQ(wait_for_log(LogLevel::Error, errors), cases[i].second);
    EXPECT_EQ(st().toasts.back().text, cases[i].second);
  }
}

// The server action goes before the instance operation: a delete of the
// selected instance queued in the frame that starts it is refused, so no
// folder moves under a starting server.
TEST_F(FrameRequests, AStartSentInTheFrameHoldsBackADeleteOfThatInstance) {
  store_->put(instance_entry(st().current_instance.name, st().current_instance.user), "pw");
  // The keyring's answer reaches the cache first.
  for (int i = 0; i < 200 && st().secret_cache->read_password(instance_entry(st().current_instance.name,
                                                                            st().current_instance.user))
                                     .kind != SecretCache::Lookup::Kind::Found;
       ++i) {
    st().poll_secrets();
    std::this_thread::sleep_for(5ms);
  }
  st().pending_server_command = ServerCommandKind::Start;
  st().instance_request = InstanceRequest{InstanceRequest::Delete{st().current_instance}};
  st().process_requests();
  EXPECT_FALSE(st().instance_request.has_value());
  EXPECT_FALSE(st().pending_server_command.has_value());
  std::optional<std::string> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    st().drain_task_messages();
    for (const auto& t : st().toasts) {
      if (t.text.starts_with("Stop ")) refused = t.text;
    }
    st().process_requests();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(refused, fmt::format("Stop {} before deleting it.", st().current_instance.name));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
