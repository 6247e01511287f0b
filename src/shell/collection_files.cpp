// The shell's side of shared collection files: writing an export and reading
// an import on a task thread, and applying what the thread reports.
#include <fmt/format.h>

#include "files/files.h"
#include "shell/state.h"

namespace qdb::app {
namespace {

// The whole of a regular file of at most kLibraryFileLimit bytes. A FIFO or
// a device could block the reader forever or never end, so only a regular
// file is opened.
Fallible<std::string> read_collection_file(FileSystem& fs, const std::string& path) {
  auto cannot = [&](const std::string& why) { return std::unexpected(fmt::format("Could not read {}: {}", path, why)); };
  auto kind = fs.entry_kind(path);
  if (!kind) return cannot(os_error_text(kind.error()));
  if (*kind != EntryKind::Regular) return cannot("it is not a regular file");
  auto file = fs.open(path, OpenMode::Read);
  if (!file) return cannot(os_error_text(file.error()));
  auto size = (*file)->size();
  if (!size) return cannot(os_error_text(size.error()));
  if (*size > kLibraryFileLimit) return cannot(fmt::format("it holds more than {} bytes", kLibraryFileLimit));
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    auto got = (*file)->read_at(at, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, bytes.size() - at));
    if (!got) return cannot(os_error_text(got.error()));
    if (*got == 0) break;  // shrank while read
    at += *got;
  }
  bytes.resize(static_cast<std::size_t>(at));
  return bytes;
}

}  // namespace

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
  auto body = [kind = request.kind, name = std::move(name), bytes = std::move(bytes), path, fs = fs,
               sender = task_sender, wake = repaint]() mutable {
    Fallible<std::string> result;
    if (kind == FileRequestKind::ExportCollection) {
      auto written = write_text_atomically(*fs, parent_path(path), std::string_view(path).substr(path.rfind('/') + 1), bytes);
      if (written) {
        result = std::string();
      } else {
        result = std::unexpected(std::move(written.error()));
      }
    } else {
      result = read_collection_file(*fs, path);
    }
    if (sender.send(msg::CollectionFile{kind, std::move(name), std::move(path), std::move(result)}) && wake) wake();
  };
  workers.spawn(kTaskThreadName, std::move(body));
}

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
  effects.push_back(Effect{Effect::SaveFile{StoredFile::SnippetsFile}});
  push_toast(fmt::format("Imported the collection {}", explore.library.find_collection(*id)->name), ToastKind::Info);
}

}  // namespace qdb::app
