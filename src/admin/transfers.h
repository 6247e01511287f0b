// transfers.h: the application's transfers (backups, restores, Neo4j dump
// imports, script runs, row exports, instance archives and their restore) as
// the window registers and shows them, and the file requests that ask the
// user for their file. The transfer threads themselves come with the
// transfer views; this holds what the handler and the Server page read.
// Plain values; the GUI thread owns them, a task thread its TransferJob.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/bolt.h"

namespace qdb::app {

class ConnectionPool;

// What a file dialog is opened for; the numbers are the ones the views send.
enum class FileRequestKind : std::uint8_t {
  BackupRemote = 0,
  RestoreRemote = 1,
  BackupLocal = 2,
  RestoreLocal = 3,
  ImportDump = 4,
  RunScript = 5,
  ExportRows = 6,
  ExportCollection = 7,
  ImportCollection = 8,
  ArchiveInstance = 9,
  RestoreArchive = 10,
};

struct FileRequest {
  FileRequestKind kind = FileRequestKind::BackupLocal;
  std::optional<std::string> database;  // the remote database of BackupRemote and RestoreRemote
  std::string text;                     // a collection id for ExportCollection
  std::uint8_t format = 0;              // ExportRows: 0 CSV, 1 JSON

  bool operator==(const FileRequest&) const = default;
};

// What a chosen file starts.
struct TransferRequest {
  struct DatabaseJob {
    enum class Kind : std::uint8_t { Backup, Restore, ImportDump, RunScript };
    std::optional<std::string> database;  // none: the local instance
    Kind kind = Kind::Backup;
    std::string path;
    bool operator==(const DatabaseJob&) const = default;
  };
  struct Export {
    std::string query;
    std::string path;
    std::uint8_t format = 0;
    bool operator==(const Export&) const = default;
  };
  struct ArchiveInstance {
    std::string path;
    bool operator==(const ArchiveInstance&) const = default;
  };
  struct RestoreArchive {
    std::string path;
    bool operator==(const RestoreArchive&) const = default;
  };
  std::variant<DatabaseJob, Export, ArchiveInstance, RestoreArchive> request;

  bool operator==(const TransferRequest&) const = default;
  // Restoring a snapshot and restoring an archive replace a database's
  // contents and are confirmed by typing its name first.
  bool replaces_data() const;
  const std::string& path() const;
};

struct Transfer {
  struct Running {
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: unknown
    bool operator==(const Running&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  struct Done {
    std::string result;
    std::vector<std::string> notes;
    bool operator==(const Done&) const = default;
  };
  std::uint64_t id = 0;
  TransferRequest request;
  std::variant<Running, Failed, Done> state;
  // The server page it belongs to, which lists it: transfer_place().
  std::string place;

  bool running() const { return std::holds_alternative<Running>(state); }
  bool operator==(const Transfer&) const = default;
};

// The transfers a page lists: those of its place, newest first, at most
// `limit`.
std::vector<const Transfer*> page_transfers(const std::vector<Transfer>& list, std::string_view place,
                                            std::size_t limit);

// Finished transfers kept for the list; running ones are kept beyond it.
inline constexpr std::size_t kMaxTransfers = 20;

struct Transfers {
  std::vector<Transfer> list;  // in the order they were added
  std::uint64_t last_id = 0;

  // Records the transfer as running; ids count up from 1. Past
  // kMaxTransfers entries the oldest finished one is dropped.
  std::uint64_t add(TransferRequest request, std::string place = {});
  // A new transfer may start while none runs.
  bool can_start() const;
  bool any_running() const { return !can_start(); }
  // An unknown id is ignored.
  void progress(std::uint64_t id, std::uint64_t done, std::uint64_t total);
  void finish(std::uint64_t id, std::variant<Transfer::Failed, Transfer::Done> outcome);
  Transfer* find(std::uint64_t id);

  bool operator==(const Transfers&) const = default;
};

// What a task thread hands to a transfer's work: the server, the database
// every statement runs on ("": the server's default), whether the server is
// remote (file contents travel over the connection) or the local instance
// (it is handed paths), and the transfer asked for.
struct TransferJob {
  ServerTarget target;
  std::string database;
  bool remote = false;
  TransferRequest request;
  // The local instance's data folder when the job runs on its server: a
  // restore or dump import copies the chosen file into its backups/ or
  // import/ folder, the only places that server reads, and passes that path.
  std::string local_folder{};
  // Signed-in connections to the target to take one from and give it back
  // to; none: the job signs in on a connection of its own.
  std::shared_ptr<ConnectionPool> connections{};
};

// The replace prompt's typed name, white space around it ignored, is the
// expected one exactly (case counts).
bool confirmation_matches(std::string_view typed, std::string_view expected);

// The last component of the path, bytes that are not UTF-8 replaced.
std::string file_title(std::string_view path);
// "Back up to {}", "Restore from {}", "Import Neo4j dump {}", "Import script
// {}", "Export to {}", "Archive the instance to {}", "Restore the instance
// from {}".
std::string transfer_title(const TransferRequest& request);

}  // namespace qdb::app
