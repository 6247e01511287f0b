/*
 * Answers two questions about a file request: which dialog to show for it, and which transfer the
 * chosen path starts. Both functions switch over the same kinds and only read the state, so a new
 * kind needs a case in each. The request has to reach transfer_for unchanged, since it carries the
 * database and the format. The two collection kinds get a dialog but no transfer.
 */
#include "shell/file_requests.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "files/files.h"
#include "shell/state.h"

namespace qdb::app {

std::string timestamped_file_name(std::string_view name, std::string_view kind, std::string_view extension,
                                  std::int64_t now_ms) {
  // Rounds down to the second for negative times too, where plain division would round towards
  // zero: -1 ms gives (-1 - 999) / 1000 = -1, and -1000 ms gives -1999 / 1000 = -1.
  const time_t t = static_cast<time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  struct tm local{};
  // After a failed conversion, zeros still give a well-formed name, with year 1900, month 01 and
  // day 00.
  if (::localtime_r(&t, &local) == nullptr) local = tm{};
  return fmt::format("{}-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.{}", name, kind, local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, extension);
}

std::optional<FileDialogSpec> file_dialog_spec(const AppState& st, const FileRequest& r) {
  using K = FileRequestKind;
  const std::string backups = path_join(st.data_folder, "backups");
  const std::int64_t now = st.now_ms();
  const Instance& in = st.current_instance;
  FileDialogSpec s;
  s.folder = backups;
  auto snapshot = [&](bool save, std::optional<std::string> name) {
    s.save = save;
    s.file_name = std::move(name);
    s.filter_name = "Quarvel snapshot";
    s.extensions = {"qdb"};
  };
  switch (r.kind) {
    case K::BackupRemote: {
      // Stays "remote" when no server is selected or its id is not in the list. A request without
      // a database leaves the middle empty, so server "prod" gives "prod--" and then the time.
      std::string name = "remote";
      if (const auto& id = st.explore.selected_server) {
        for (const auto& c : st.explore.connections) {
          if (c.id == *id) name = c.name;
        }
      }
      snapshot(true, timestamped_file_name(name, r.database.value_or(""), "qdb", now));
      break;
    }
    case K::RestoreRemote:
    case K::RestoreLocal: snapshot(false, std::nullopt); break;
    case K::BackupLocal: snapshot(true, timestamped_file_name(in.name, in.database, "qdb", now)); break;
    case K::ImportDump:
      s.filter_name = "Neo4j dump";
      s.extensions = {"dump"};
      break;
    case K::RunScript:
      s.filter_name = "Cypher script";
      s.extensions = {"cypher", "cql", "txt"};
      break;
    case K::ExportRows: {
      // Format 1 is JSON and any other value CSV; transfer_for passes the same number on, so the
      // suffix and the export have to agree on its meaning.
      const std::string ext = r.format == 1 ? "json" : "csv";
      s.save = true;
      s.file_name = timestamped_file_name(in.name, "result", ext, now);
      s.filter_name = ext;
      s.extensions = {ext};
      break;
    }
    case K::ArchiveInstance:
      s.save = true;
      s.file_name = timestamped_file_name(in.name, "instance", "tar.gz", now);
      s.filter_name = "Archive";
      s.extensions = {"gz"};
      break;
    case K::RestoreArchive:
      s.filter_name = "Archive";
      s.extensions = {"gz"};
      break;
    case K::ExportCollection: {
      // May find nothing; export_file_name then gets an empty name.
      const Collection* c = st.explore.library.find_collection(r.text);
      s.folder.reset();  // the chooser's own place: a collection is no backup
      s.save = true;
      s.file_name = export_file_name(c ? std::string_view(c->name) : std::string_view());
      s.filter_name = "Corvane collection";
      s.extensions = {"json"};
      break;
    }
    case K::ImportCollection:
      s.folder.reset();
      s.filter_name = "Corvane collection";
      s.extensions = {"json"};
      break;
  }
  return s;
}

std::optional<TransferRequest> transfer_for(const AppState& st, const FileRequest& r, std::string path) {
  using K = FileRequestKind;
  using Job = TransferRequest::DatabaseJob;
  // Captures path by reference and moves it out. Just one case runs per call, so it is moved once
  // at most.
  auto job = [&](std::optional<std::string> database, Job::Kind kind) {
    return TransferRequest{Job{std::move(database), kind, std::move(path)}};
  };
  switch (r.kind) {
    case K::BackupRemote: return job(r.database, Job::Kind::Backup);
    case K::RestoreRemote: return job(r.database, Job::Kind::Restore);
    case K::BackupLocal: return job(std::nullopt, Job::Kind::Backup);
    case K::RestoreLocal: return job(std::nullopt, Job::Kind::Restore);
    case K::ImportDump: return job(std::nullopt, Job::Kind::ImportDump);
    case K::RunScript: return job(std::nullopt, Job::Kind::RunScript);
    case K::ExportRows: return TransferRequest{TransferRequest::Export{st.explore.tab().query, std::move(path), r.format}};
    case K::ArchiveInstance: return TransferRequest{TransferRequest::ArchiveInstance{std::move(path)}};
    case K::RestoreArchive: return TransferRequest{TransferRequest::RestoreArchive{std::move(path)}};
    // take_chosen_path sends these to start_collection_file before it would call transfer_for.
    case K::ExportCollection:
    case K::ImportCollection: break;
  }
  return std::nullopt;
}

}  // namespace qdb::app
