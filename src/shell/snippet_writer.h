// snippet_writer.h: saves snippets.json on a thread of its own, so that
// writing and syncing a large library never holds up a frame. The GUI thread
// hands over a copy of the library; the writer renders and replaces the file
// (write_json_atomically's steps). A snapshot handed over while one is being
// written waits, and a newer one replaces it: the file only ever moves
// forward, and the last snapshot handed over is the one that stays.
// Thread-safe; the destructor writes what is still pending, then joins.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "explore/library.h"
#include "storage/fs.h"

namespace qdb::app {

class SnippetWriter {
 public:
  // `failed` is called on the writer's thread with the text of a failed
  // save ("could not write …", or the too-large refusal).
  SnippetWriter(std::shared_ptr<FileSystem> fs, std::string folder, std::function<void(std::string)> failed);
  ~SnippetWriter();
  SnippetWriter(const SnippetWriter&) = delete;
  SnippetWriter& operator=(const SnippetWriter&) = delete;

  void save(Library snapshot);
  // Returns once everything handed over has been written (or has failed).
  void wait_idle();

 private:
  void run();

  std::shared_ptr<FileSystem> fs_;
  std::string folder_;
  std::function<void(std::string)> failed_;
  std::mutex mu_;  // guards pending_, busy_ and stopping_
  std::condition_variable cv_;
  std::optional<Library> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace qdb::app
