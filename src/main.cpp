// main.cpp: the program's entry point. Looks only at the first argument: the
// version, the usage, or (with none) the workbench window.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "ui/gui_shell.h"

namespace {

constexpr std::string_view kVersionLine = "qdbcorvane " QDB_VERSION "\n";
constexpr std::string_view kUsage =
    "qdbcorvane \u2014 Quarvel DB Corvane\n"
    "\n"
    "USAGE\n"
    "  qdbcorvane             open Quarvel DB Corvane\n"
    "  qdbcorvane --version   print the version\n"
    "  qdbcorvane --help      print this help";

void write(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

int open_window() {
  auto ran = qdb::app::run_window();
  if (ran) {
    // The server has stopped and the workers are joined; nothing else is
    // waited for.
    std::fflush(nullptr);
    ::_exit(0);
  }
  write(stderr, "qdbcorvane: ");
  write(stderr, ran.error());
  write(stderr, "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return open_window();
  const std::string_view arg = argv[1];
  if (arg == "-V" || arg == "--version") {
    write(stdout, kVersionLine);
    return 0;
  }
  if (arg == "-h" || arg == "--help") {
    write(stdout, kUsage);
    write(stdout, "\n");
    return 0;
  }
  write(stderr, "unknown argument ");
  write(stderr, arg);
  write(stderr, "\n\n");
  write(stderr, kUsage);
  write(stderr, "\n");
  return 2;
}
