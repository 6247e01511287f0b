#include "shell/snippet_writer.h"

#include <pthread.h>

#include "files/files.h"

namespace qdb::app {

SnippetWriter::SnippetWriter(std::shared_ptr<FileSystem> fs, std::string folder,
                             std::function<void(std::string)> failed)
    : fs_(std::move(fs)), folder_(std::move(folder)), failed_(std::move(failed)), thread_([this] { run(); }) {}

SnippetWriter::~SnippetWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SnippetWriter::save(Library snapshot) {
  {
    std::lock_guard lock(mu_);
    pending_ = std::move(snapshot);
  }
  cv_.notify_all();
}

void SnippetWriter::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_ && !busy_; });
}

void SnippetWriter::run() {
  pthread_setname_np(pthread_self(), "qdbcorvane-save");
  for (;;) {
    Library library;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ || stopping_; });
      // Stopping still writes what was handed over last.
      if (!pending_) return;
      library = std::move(*pending_);
      pending_.reset();
      busy_ = true;
    }
    auto text = library_file_text(library);
    auto ok = text ? write_text_atomically(*fs_, folder_, "snippets.json", *text, ReplacedFile::Reused)
                   : Fallible<>(std::unexpect, std::move(text.error()));
    if (!ok && failed_) failed_(std::move(ok.error()));
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace qdb::app
