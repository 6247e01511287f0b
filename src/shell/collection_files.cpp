// The shell's side of shared collection files: writing an export and reading
// an import on a task thread, and applying what the thread reports.
#include <fmt/format.h>

#include "files/files.h"
#include "shell/state.h"

namespace qdb::app {
// An export is serialised here, before the thread starts, so the thread works on its own copy of
// the bytes and never reads the library. If that fails, a toast is shown and no thread is spawned.
void AppState::start_collection_file(const FileRequest& request, std::string path) {
  const bool exporting = request.kind == FileRequestKind::ExportCollection;
  std::string name;
  std::string bytes;
  if (exporting) {
    const Collection* c = explore.library.find_collection(request.text);
    auto made = explore.library.export_collection(request.text);
    if (!made) return push_toast(fmt::format("Could not save the collection: {}", made.error()), ToastKind::Error);
    name = c->name;
    bytes = std::move(*made);
  }
  // Mutable, so that the captured name and path can be moved into the message.
  auto body = [kind = request.kind, name = std::move(name), bytes = std::move(bytes), path, fs = fs,
               sender = task_sender, wake = repaint]() mutable {
    Fallible<std::string> result;
    if (kind == FileRequestKind::ExportCollection) {
      // The file name follows the last slash; without one, rfind gives npos, and npos + 1 wraps to
      // 0, which takes the whole path.
      auto written = write_text_atomically(*fs, parent_path(path), std::string_view(path).substr(path.rfind('/') + 1), bytes);
      if (written) {
        // An empty string only marks success; finish_collection_file reads no text from an export.
        result = std::string();
      } else {
        result = std::unexpected(std::move(written.error()));
      }
    } else {
      result = read_regular_file(*fs, path, kLibraryFileLimit);
    }
    // The message is sent before the wake-up, and a failed send wakes nothing.
    if (sender.send(msg::CollectionFile{kind, std::move(name), std::move(path), std::move(result)}) && wake) wake();
  };
  workers.spawn(kTaskThreadName, std::move(body));
}

// Applies the outcome to the state. The library is changed here rather than on the task thread,
// which only delivers the text it read.
void AppState::finish_collection_file(msg::CollectionFile done) {
  if (done.kind == FileRequestKind::ExportCollection) {
    if (!done.result) {
      return push_toast(fmt::format("Could not save the collection: {}", done.result.error()), ToastKind::Error);
    }
    const std::string text = fmt::format("Saved the collection {} to {}", done.name, done.path);
    log_info(text);
    return push_toast(text, ToastKind::Info);
  }
  if (!done.result) {
    log_app(LogLevel::Error, done.result.error());
    return push_toast(std::move(done.result.error()), ToastKind::Error);
  }
  auto id = explore.library.import_collection(*done.result, now_ms());
  if (!id) return push_toast(std::move(id.error()), ToastKind::Error);
  // Reached only after a successful import. The save is queued as an effect, which run_effects
  // later passes to save_files.
  explore.library_generation = next_library_generation();
  effects.push_back(Effect{Effect::SaveFile{StoredFile::SnippetsFile}});
  push_toast(fmt::format("Imported the collection {}", explore.library.find_collection(*id)->name), ToastKind::Info);
}

}  // namespace qdb::app
