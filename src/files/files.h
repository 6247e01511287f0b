// files.h: the application's data folder and the JSON files it keeps there
// (connections, history, snippets): where the folder is, how a file is read
// once at start-up, and how one is replaced as a whole.
//
// A file is replaced through "{}.tmp": written, synced, renamed over the old
// one, then the folder synced, so a crash or a power cut leaves the old file or
// the new one, never an empty or half-written one. Reading refuses files over
// kJsonFileLimit before reading them, and anything the checked parser refuses
// (json.h). All file access goes through a FileSystem, so tests can fail any
// step. Called on the GUI thread and the snippet writer; the only state is
// the thread that frees replaced files (write_text_atomically).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files/json.h"
#include "storage/fs.h"
#include "util/env.h"

namespace qdb::app {

// The three files of the data folder that the application reads at start-up
// and rewrites as their records change.
enum class StoredFile : std::uint8_t {
  ConnectionsFile = 0,
  HistoryFile = 1,
  SnippetsFile = 2,
};

// In the order they are read at start-up.
inline constexpr std::array<StoredFile, 3> kStoredFiles = {StoredFile::ConnectionsFile, StoredFile::HistoryFile,
                                                           StoredFile::SnippetsFile};

// "connections.json", "history.json", "snippets.json".
std::string_view stored_file_name(StoredFile file);
// "Connections", "History", "Snippets": the word the messages use.
std::string_view stored_file_display(StoredFile file);

enum class Platform : std::uint8_t { Linux };

inline constexpr std::string_view kDataFolderName = "quarvel-corvane";

// QDBCORVANE_HOME as it is; else XDG_DATA_HOME, else HOME/.local/share (with
// "." for a missing HOME), followed by "quarvel-corvane". Empty values count
// as unset. Never fails; creates nothing.
std::string data_folder(Platform platform, const Env& env);

// The operating system's description of an I/O failure ("No such file or
// directory"; messages name the file themselves), or the engine's own text
// when it has no error number.
std::string os_error_text(const EngineError& e);

// A file larger than this is refused unread, as not valid (the snippet
// library, which may legally grow larger, passes its own limit).
inline constexpr std::size_t kJsonFileLimit = std::size_t{16} << 20;

// The parsed document; JSON null when the file does not exist; or the error
// text "could not read {path}: {reason}" or "{path} is not valid: {reason}".
Fallible<nlohmann::json> read_json_file(FileSystem& fs, const std::string& folder, std::string_view name,
                                        std::size_t limit = kJsonFileLimit);

// Writes the value pretty-printed to folder/name through "{name}.tmp",
// creating the folder and its parents (mode 0777 before the umask). The error
// text names the step and the path that failed; the old file is then intact.
Fallible<> write_json_atomically(FileSystem& fs, const std::string& folder, std::string_view name,
                                 const nlohmann::ordered_json& value);
// The whole of a regular file of at most `limit` bytes, or "Could not read
// {path}: {reason}". Anything else (a FIFO, a device) is refused unopened,
// since reading it could block for ever or never end.
Fallible<std::string> read_regular_file(FileSystem& fs, const std::string& path, std::size_t limit);

// What becomes of the file a save replaces. Freed: its spare name
// ("{name}.old") is removed off the saving thread. Reused: up to
// kReusedFileLimit bytes, it stays under the spare name, and the next save
// writes over it as its temporary file instead of making a new one, so the
// system allocates and frees neither blocks nor cached pages. For the files
// of the data folder that are saved again and again; the spare name then
// holds the version before the current one.
enum class ReplacedFile : std::uint8_t { Freed, Reused };
inline constexpr std::uint64_t kReusedFileLimit = std::uint64_t{32} << 20;

// The same for a text already written out.
Fallible<> write_text_atomically(FileSystem& fs, const std::string& folder, std::string_view name,
                                 std::string_view text, ReplacedFile replaced = ReplacedFile::Freed);
// Returns once the spare names of replaced files ("{name}.old", which keep
// a replaced file alive until it is freed off the saving thread) are gone.
void wait_for_spare_names();

}  // namespace qdb::app
