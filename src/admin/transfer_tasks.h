// transfer_tasks.h: the work of one transfer (a backup, a restore, a Neo4j
// dump import, a script run, a row export) over its own Bolt connection,
// and the file helpers it shares with instance archives.
//
// transfer_worker blocks; it runs on a task thread, never on the GUI
// thread, and shares nothing with other threads: the progress callback and
// its result are its only outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/transfers.h"
#include "client/bolt.h"
#include "files/json.h"

namespace qdb::app {

using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A finished transfer: the sentence the user is shown and, for a script,
// the lines of its first failures.
struct TransferSuccess {
  std::string message;
  std::vector<std::string> details;
  bool operator==(const TransferSuccess&) const = default;
};
using TransferResult = Fallible<TransferSuccess>;

// The 8 bytes every dump file starts with.
inline constexpr std::string_view kSnapshotMagic{"QDBSNAP\0", 8};
// What a server takes in one Bolt message unless configured otherwise: a
// snapshot sent as Bytes must fit, with room for the statement around it.
inline constexpr std::uint64_t kServerInputCap = 64ull << 20;
inline constexpr std::uint64_t kRemoteSnapshotLimit = kServerInputCap - 4096;
// The largest Neo4j dump a server takes through its upload messages, and
// the largest chunk sent (a server may ask for smaller ones).
inline constexpr std::uint64_t kRemoteDumpLimit = 512ull << 20;
inline constexpr std::uint64_t kUploadChunkBytes = 1ull << 20;
// Chunks asked of a remote backup.
inline constexpr std::uint64_t kBackupChunkBytes = 4ull << 20;
// Chunk requests of a remote backup on their way at once.
inline constexpr std::size_t kBackupChunksInFlight = 2;
inline constexpr std::size_t kScriptErrorLines = 10;

// The file's size once its first 8 bytes are the dump magic.
Fallible<std::uint64_t> check_snapshot_file(const std::string& path);
// The path with the extension of its last element replaced (a leading dot
// is no extension), or the extension appended.
std::string with_extension(std::string_view path, std::string_view extension);
// The path as given when absolute, else joined to the working directory.
Fallible<std::string> absolute_path_text(const std::string& path);
// The strerror text of an errno value.
std::string errno_text(int error);

// One CSV field: quoted, inner quotes doubled, when it holds a comma, a
// quote, LF or CR.
std::string csv_field(std::string_view text);
// Null: empty; a string: itself; anything else: its compact JSON.
std::string csv_cell(const BoltValue& value);
// The header line and one line per row, each ended by LF, appended to out.
void write_csv(std::string& out, const ClientResult& result);

// Writes a whole file: to a partial name beside it first, synced, then
// renamed into place and its folder synced. Mode applies to the new file.
Fallible<> write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode = 0666);
// fsync of the folder that holds the path.
Fallible<> sync_parent_folder(const std::string& path);

// Runs the job's kind over its own connection.
TransferResult transfer_worker(const TransferJob& job, const ProgressFn& progress, const ClientOptions& options = {});

}  // namespace qdb::app
