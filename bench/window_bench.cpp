// A whole frame of the window on Mesa's software renderer (llvmpipe) at
// 1480 by 920: the application's chrome and Server page, drawn, rendered and
// finished (glFinish), against ImGui's own demo window drawn the same way in
// the same context (goal 2). Without a display the benchmark runs itself
// again under xvfb-run, so `make bench` needs no desktop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench_ratio.h"
#include "platform/glyph_texture.h"
#include "platform/theme.h"
#include "shell/state.h"
#include "ui/window.h"

namespace {

using namespace qdb::app;

QDB_BENCH_GOAL("window_frame", 2.0, "the ImGui demo window");

// Before the benchmarks start: with no X display, the same command again
// under a virtual one with the software renderer.
[[maybe_unused]] const bool kUnderXvfb = [] {
  if (std::getenv("DISPLAY") || std::getenv("QDB_BENCH_XVFB")) return true;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1480x920x24"};
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = line.find('\0', at);
    args.push_back(line.substr(at, end - at));
    at = end == std::string::npos ? line.size() : end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("QDB_BENCH_XVFB", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::execvp("xvfb-run", argv.data());
  return false;  // no xvfb-run: the benchmarks say so when they start
}();

class Fixed final : public SystemTheme {
 public:
  std::optional<bool> dark() const override { return true; }
};

// One GL window with ImGui on it.
class GlWindow {
 public:
  GlWindow() {
    if (!glfwInit()) return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(1480, 920, "bench", nullptr, nullptr);
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    apply_theme(theme_, Look::Quarvel, ThemeChoice::Dark, system_);
  }
  ~GlWindow() {
    if (window_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext();
      glfwDestroyWindow(window_);
    }
    glfwTerminate();
  }
  bool ok() const { return window_ != nullptr; }
  // "llvmpipe (LLVM 15.0.6, 256 bits)" on Mesa's software renderer.
  std::string renderer() const {
    const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return r ? r : "";
  }

  template <class F>
  void frame(F&& draw) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 bg = ImGui::ColorConvertU32ToFloat4(current_palette().background);
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
  }

 private:
  GLFWwindow* window_ = nullptr;
  ThemeState theme_;
  Fixed system_;
};

// One window for the run: GLFW and GLX are not set up twice in a process
// reliably.
GlWindow& gl_window() {
  static GlWindow gl;
  return gl;
}

// The reference's frames, timed in turns with ours: llvmpipe rasterises on
// as many threads as there are cores, so the load of a shared machine,
// which moves over seconds, would otherwise fall on one side only. Each
// iteration is a turn of each side (the one going first alternating): two
// untimed frames, so that no side is timed in a frame in which its windows
// appear again, then eight timed ones, of which the median counts, so a
// frame stalled by another process does not.
std::vector<double>& ref_frame_seconds() {
  static std::vector<double> seconds;
  return seconds;
}

template <class F>
double median_frame(F&& frame) {
  for (int k = 0; k < 2; ++k) frame();
  std::vector<double> t;
  for (int k = 0; k < 8; ++k) {
    const auto began = std::chrono::steady_clock::now();
    frame();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  std::nth_element(t.begin(), t.begin() + 4, t.end());
  return t[4];
}

void BM_window_frame_ours(benchmark::State& state) {
  GlWindow& gl = gl_window();
  if (!gl.ok()) return state.SkipWithError("no OpenGL window (is xvfb-run installed?)");
  state.SetLabel(gl.renderer());
  AppState st;
  st.prefs.view = View::Server;
  st.prefs.layout.log_open = true;
  for (int i = 0; i < 200; ++i) {
    st.log.push(LogLine{fmt::format("bolt connection {} opened  conn_id=qdb-{}", i, i), 1'700'000'000'000 + i,
                        LogSource::Server, LogLevel::Info});
  }
  Outbox out;
  auto ours = [&] {
    out.clear();
    gl.frame([&] { draw_window(st, out); });
    benchmark::DoNotOptimize(out.size());
  };
  auto ref = [&] { gl.frame([] { ImGui::ShowDemoWindow(); }); };
  // The first frames compile the shaders and upload the glyph atlas, which
  // then goes to one channel as the application's window has it.
  for (int i = 0; i < 3; ++i) ref();
  if (!narrow_glyph_texture()) return state.SkipWithError("the glyph atlas did not go to one channel");
  for (int i = 0; i < 3; ++i) ours();
  ref_frame_seconds().clear();
  bool ref_first = false;
  for (auto _ : state) {
    ref_first = !ref_first;
    if (ref_first) ref_frame_seconds().push_back(median_frame(ref));
    state.SetIterationTime(median_frame(ours));
    if (!ref_first) ref_frame_seconds().push_back(median_frame(ref));
  }
}
BENCHMARK(BM_window_frame_ours)->Name("window_frame/ours")->Unit(benchmark::kMillisecond)->Iterations(12)->UseManualTime();

// ImGui's demo window, drawn the same way in the same context, in the turns
// of the benchmark above.
void BM_window_frame_ref(benchmark::State& state) {
  const auto& seconds = ref_frame_seconds();
  std::size_t i = 0;
  for (auto _ : state) {
    if (seconds.empty()) return state.SkipWithError("the window benchmark did not run");
    state.SetIterationTime(seconds[i++ % seconds.size()]);
  }
  state.SetLabel(gl_window().renderer());
}
BENCHMARK(BM_window_frame_ref)->Name("window_frame/ref")->Unit(benchmark::kMillisecond)->Iterations(12)->UseManualTime();

}  // namespace
