/*
 * Carries out one database transfer per call: backup, restore, dump import, script run or query
 * export. transfer_worker picks the routine from the job's request, and the routine takes its
 * connection through connect_for_transfer and returns a message for the user or an error text. A
 * connection is marked with keep() only once its exchange has ended in order; early error returns
 * leave it unmarked. Files that are produced are written under a temporary name, synced and then
 * renamed, so the final name does not show a half-written file.
 */
#include "admin/transfer_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "client/pool.h"
#include "client/query.h"
#include "client/threads.h"
#include "explore/value_json.h"
#include "files/files.h"

namespace qdb::app {
namespace {

using J = TransferRequest::DatabaseJob;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left with -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // close(2) reports a delayed write error; it is checked once.
  Fallible<> close_checked() {
    // The descriptor is given up before close is called, so the destructor does not close it
    // again, even when close reports an error. By then the number may already belong to another
    // file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// write may accept fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. EINTR with nothing written is simply tried again.
Fallible<> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Appends through an 8192-byte buffer.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) {}
  // Bytes reach the file in the order given. With 8000 bytes held, a write of 500 would exceed
  // 8192, so the 8000 are flushed first and the 500 then start the buffer. A piece of 8192 bytes
  // or more skips the buffer, but only after that flush. The class has no destructor that flushes:
  // its user must call flush before syncing or closing, or the tail is lost.
  Fallible<> write(std::span<const std::uint8_t> bytes) {
    if (used_ + bytes.size() > buffer_.size()) {
      if (auto f = flush(); !f) return f;
      if (bytes.size() >= buffer_.size()) return write_all(fd_, bytes.data(), bytes.size());
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  Fallible<> flush() {
    if (used_ == 0) return {};
    auto r = write_all(fd_, buffer_.data(), used_);
    // Emptied after a failure too, so a later flush does not send the same bytes again behind a
    // partial write.
    used_ = 0;
    return r;
  }

 private:
  int fd_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t used_ = 0;
};

Fallible<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(errno_text(errno));
  std::string out;
  struct stat sb{};
  // The size only saves reallocations. The loop reads until read returns 0, so a file that changes
  // its length meanwhile, or reports a size of 0, is still read to its end.
  if (::fstat(fd.get(), &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

BoltValue bytes_value(const std::string& content) {
  return BoltValue::bytes(BoltValue::Bytes(content.begin(), content.end()));
}

// A private copy of the file inside the folder, for a server that reads
// only there: a temporary name, so no file of the folder is overwritten.
// Copied through a descriptor opened O_EXCL, synced before use.
Fallible<std::string> copy_into(const std::string& source, const std::string& folder, std::string_view extension) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("could not create {}: {}", folder, errno_text(errno)));
  }
  std::string name = path_join(folder, fmt::format(".corvane-upload-XXXXXX.{}", extension));
  // mkostemps must know how many characters follow the six X's: for "dump" it is 5, the dot
  // included. It writes the chosen letters into `name` in place, so from here on `name` is the
  // real path.
  const int suffix = static_cast<int>(extension.size() + 1);
  Fd out(::mkostemps(name.data(), suffix, O_CLOEXEC));
  if (!out.ok()) return std::unexpected(fmt::format("could not create a file in {}: {}", folder, errno_text(errno)));
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // Used once the temporary file exists, so each later failure removes the copy. The message is
  // built as the argument, before unlink can change errno.
  const auto fail = [&](std::string text) -> Fallible<std::string> {
    ::unlink(name.c_str());
    return std::unexpected(std::move(text));
  };
  if (!in.ok()) return fail(fmt::format("could not open {}: {}", source, errno_text(errno)));
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("could not read {}: {}", source, errno_text(errno)));
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); !w) {
      return fail(fmt::format("could not copy {} into {}: {}", source, folder, w.error()));
    }
  }
  // The sync and the checked close both come before the path is handed out, since either can
  // report a write error that write itself did not.
  if (::fsync(out.get()) != 0) return fail(fmt::format("could not copy {} into {}: {}", source, folder, errno_text(errno)));
  if (auto c = out.close_checked(); !c) return fail(fmt::format("could not copy {} into {}: {}", source, folder, c.error()));
  return name;
}

// The job's connection: lent by the job's pool, which then saves the
// sign-in, or one of its own.
using TransferConnection = ConnectionPool::Lease;
Fallible<TransferConnection> connect_for_transfer(const TransferJob& job, const ClientOptions& options) {
  auto lease = ConnectionPool::acquire_from(job.connections.get(), job.target, options);
  if (!lease) return std::unexpected(lease.error().display());
  return std::move(*lease);
}

// The snapshot or dump as the statement's parameter: a path the local
// server reads (a copy in its own folder, removed afterwards by the
// caller), or the bytes for another server, refused before anything is
// sent when they cannot travel in one message.
struct FileParameter {
  BoltValue value;
  std::string copy;  // a copy to remove afterwards
};
Fallible<FileParameter> file_parameter(const TransferJob& job, const std::string& path, std::uint64_t size,
                                       std::string_view subfolder, std::string_view extension) {
  // A local folder in the job means that the server shares this file system, so the parameter is a
  // path and the size limit does not apply. `copy` repeats that path for run_with_file to unlink;
  // for bytes it stays empty.
  if (!job.local_folder.empty()) {
    auto copy = copy_into(path, path_join(job.local_folder, subfolder), extension);
    if (!copy) return std::unexpected(std::move(copy.error()));
    return FileParameter{BoltValue::string(*copy), *copy};
  }
  if (size > kRemoteSnapshotLimit) {
    return std::unexpected(fmt::format("{} is {}, more than a server takes in one message ({}); put the file on the "
                                       "server and restore or import it from a path there",
                                       path, size_text(size), size_text(kServerInputCap)));
  }
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return FileParameter{bytes_value(*content), {}};
}

// The server first writes its dump to a file of its own and names it; the chunks are then fetched
// by offset into a partial file beside the destination. Errors are collected in `failure` instead
// of returned, because the connection must still be brought back in step and the server's dump
// deleted. Only after that does the function return the error or check, rename and report the
// file.
TransferResult backup(const TransferJob& job, const std::string& destination, const ProgressFn& progress,
                      const ClientOptions& options) {
  // For "/b/graph.qdb" this is "/b/graph.qdb.partial". It lies in the destination's folder because
  // rename works only within one file system. A file left there by an earlier run is removed
  // first.
  const std::string partial = with_extension(destination, "qdb.partial");
  ::unlink(partial.c_str());
  auto connected = connect_for_transfer(job, options);
  if (!connected) return std::unexpected(std::move(connected.error()));
  TransferConnection& client = *connected;
  auto named = client->run("CALL qdb.dumpToBackup()", job.database, {}, 1);
  if (!named) return std::unexpected(named.error().display());
  if (named->rows.empty()) return std::unexpected(std::string("the server returned no backup"));
  const auto& row = named->rows[0];
  if (row.empty() || !row[0].is(BoltValue::Kind::String)) {
    return std::unexpected(std::string("the server returned no backup path"));
  }
  const std::string server_path = row[0].as_string();
  // 0 stands for an unknown size, also when the server's second value is missing, not an integer
  // or not positive. The checks against `total` below are then skipped.
  const std::uint64_t total =
      row.size() > 1 && row[1].is(BoltValue::Kind::Int) && row[1].as_int() > 0 ? static_cast<std::uint64_t>(row[1].as_int()) : 0;

  std::optional<std::string> failure;
  // Answers of the server's that are not a refusal (a reply out of the
  // protocol, a broken connection) leave the connection out of step.
  bool in_step = true;
  // A refusal by the server is a complete answer, so the connection can still be reset and used.
  // Other kinds of error leave it unknown which answer comes next.
  const auto failed_with = [&](const BoltClientError& e) {
    failure = e.display();
    if (e.kind != BoltClientError::Kind::Server) in_step = false;
  };
  // Chunk requests on their way, by offset, answered in this order. A few
  // are kept ahead so the server always has the next one to work on; each
  // answer is written out before the next is read, so only one chunk is
  // held here at a time.
  std::deque<std::uint64_t> asked;
  std::uint64_t next = 0;  // the offset to ask for next
  bool delete_sent = false;
  const auto ask = [&](std::uint64_t at) {
    return client->send_run("CALL qdb.dumpChunk($path, $offset, $length)", job.database,
                            {{"path", BoltValue::string(server_path)},
                             {"offset", BoltValue::integer(static_cast<std::int64_t>(at))},
                             {"length", BoltValue::integer(static_cast<std::int64_t>(kBackupChunkBytes))}});
  };
  // Without a known size the requests run on until an empty chunk ends the
  // file.
  const auto ask_ahead = [&](bool more) {
    // A known size stops the requests at the end of the file: with a total of 10 and chunks of 4,
    // the offsets asked are 0, 4 and 8, and 12 is not. The last request still names the full
    // length and is answered with the 2 bytes left.
    while (more && !failure && asked.size() < kBackupChunksInFlight && (total == 0 || next < total)) {
      if (auto sent = ask(next); !sent) {
        failed_with(sent.error());
        return;
      }
      asked.push_back(next);
      next += kBackupChunkBytes;
    }
  };
  // The answers still on their way are read and dropped.
  const auto drain = [&] {
    // Each request sent has one answer to read, so the queue tells how many are left. If reading
    // fails, the rest cannot be matched any more: the queue is cleared and the connection given
    // up, while an earlier failure text is kept.
    for (; !asked.empty(); asked.pop_front()) {
      if (auto d = client->discard_run(); !d) {
        in_step = false;
        if (!failure) failed_with(d.error());
        asked.clear();
        return;
      }
    }
  };

  Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) {
    failure = fmt::format("could not create {}: {}", partial, errno_text(errno));
  } else {
    BufferedWriter writer(out.get());
    std::uint64_t offset = 0;
    bool ended = false;
    ask_ahead(true);
    while (!failure && !ended && !asked.empty()) {
      // The bytes stay in the connection's buffer until the next read, so
      // they are written before it.
      asked.pop_front();
      auto chunk = client->read_run_bytes();
      if (!chunk) {
        failed_with(chunk.error());
        break;
      }
      // An answer without bytes at all is an error, unlike an empty chunk, which marks the end of
      // the file.
      if (!*chunk) {
        failure = "the server sent a chunk without data";
        break;
      }
      const std::span<const std::uint8_t> bytes = **chunk;
      if (bytes.empty()) {
        // A file shorter than the size the server gave is not a backup.
        if (total > 0 && offset < total) {
          failure = fmt::format("the server's dump ended after {} of the {} bytes it announced", offset, total);
        }
        ended = true;
        break;
      }
      offset += bytes.size();
      // A server that keeps sending past the size it announced would fill
      // the disk.
      if (total > 0 && offset > total) {
        failure = fmt::format("the server sent more than the {} bytes it announced", total);
        break;
      }
      // With a known size the last byte ends the loop, without asking for an empty chunk.
      ended = total > 0 && offset == total;
      // A chunk of another length than asked puts the requests on their
      // way at the wrong offsets: they are dropped once this one is
      // written, and asked again from where the file now ends.
      const bool in_order = (asked.empty() ? next : asked.front()) == offset;
      // Sent before the disk write, so that the server can work while this thread writes. Sending
      // leaves the received bytes alone; only the next read replaces them.
      ask_ahead(in_order && !ended);
      if (auto w = writer.write(bytes); !w) {
        failure = w.error();
        break;
      }
      // Written back while the next chunk travels: the sync at the end
      // then finds little left to write.
      (void)::sync_file_range(out.get(), static_cast<off_t>(offset - bytes.size()), static_cast<off_t>(bytes.size()),
                              SYNC_FILE_RANGE_WRITE);
      // With an unknown size the total reported is what has arrived so far, so it is never smaller
      // than the amount done.
      progress(offset, std::max(total, offset));
      if (!in_order && !ended) {
        drain();
        next = offset;
        ask_ahead(true);
      }
    }
    if (!failure && asked.empty() && !ended) failure = "the server's answers ended before the dump";
    // The whole dump is here: the server deletes it while the file is
    // synced.
    if (!failure) {
      if (auto sent = client->send_run("CALL qdb.dumpDelete($path)", job.database,
                                       {{"path", BoltValue::string(server_path)}});
          sent) {
        delete_sent = true;
      } else {
        // The dump itself has arrived, so this is no failure of the backup. Only the connection is
        // given up.
        in_step = false;
      }
    }
    if (!failure) {
      // The order matters: fsync covers only what has been handed to the system, so the buffer is
      // flushed first, and the checked close comes last. Each step records its error only when
      // there is none yet.
      if (auto f = writer.flush(); !f) failure = f.error();
    }
    if (!failure && ::fsync(out.get()) != 0) failure = errno_text(errno);
    if (auto c = out.close_checked(); !c && !failure) failure = c.error();
  }
  // The connection is lent again only once the server has answered all
  // that was asked of it; after a failure it is reset first, and the dump
  // is deleted all the same.
  if (in_step) drain();
  bool clean = false;
  if (in_step && delete_sent) {
    clean = client->read_run(1).has_value();
  } else if (in_step) {
    clean = client->reset().has_value() &&
            client->run("CALL qdb.dumpDelete($path)", job.database, {{"path", BoltValue::string(server_path)}}, 1)
                .has_value();
  }
  if (clean) client.keep();
  // Nothing half-written stays behind.
  const auto fail = [&](std::string text) -> TransferResult {
    ::unlink(partial.c_str());
    return std::unexpected(std::move(text));
  };
  if (failure) return fail(std::move(*failure));

  // Checked before the rename, so an existing backup at the destination is not replaced by
  // something that does not start like a snapshot.
  auto size = check_snapshot_file(partial);
  if (!size) return fail(std::move(size.error()));
  if (::rename(partial.c_str(), destination.c_str()) != 0) {
    return fail(fmt::format("could not finish {}: {}", destination, errno_text(errno)));
  }
  (void)sync_parent_folder(destination);
  progress(*size, *size);
  return TransferSuccess{fmt::format("Backed up {} to {}", size_text(*size), destination), {}};
}

// Runs the statement with the file as its parameter `name`, then deletes
// the copy the parameter was made through, if any, whatever the outcome.
Fallible<ClientResult> run_with_file(const TransferJob& job, FileParameter param, std::string_view statement,
                                     const char* name, std::uint64_t max_rows, const ClientOptions& options) {
  auto client = connect_for_transfer(job, options);
  // The empty error is a placeholder, replaced as soon as a statement has run. When the connection
  // failed, the connection's own error is returned instead, after the copy has been deleted.
  Fallible<ClientResult> ran = std::unexpected(std::string());
  if (client) {
    auto r = (*client)->run(statement, job.database, {{name, std::move(param.value)}}, max_rows);
    if (r) {
      ran = std::move(*r);
      client->keep();
    } else {
      ran = std::unexpected(r.error().display());
    }
  }
  // Done only after run has returned, because the server opens the copy by its path while the
  // statement runs.
  if (!param.copy.empty()) ::unlink(param.copy.c_str());
  if (!client) return std::unexpected(std::move(client.error()));
  return ran;
}

TransferResult restore(const TransferJob& job, const std::string& path, const ClientOptions& options) {
  // Checked before anything is copied or sent, so a wrong file is refused locally and the database
  // is not touched.
  auto size = check_snapshot_file(path);
  if (!size) return std::unexpected(std::move(size.error()));
  auto param = file_parameter(job, path, *size, "backups", "qdb");
  if (!param) return std::unexpected(std::move(param.error()));
  auto ran = run_with_file(job, std::move(*param), "CALL qdb.restore($snapshot)", "snapshot", 1, options);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return TransferSuccess{fmt::format("Restored {} from {}", size_text(*size), path), {}};
}

// The dump streamed to a remote server in acknowledged chunks; the server
// spools it and imports it when the upload finishes. Any failure after the
// upload began ends it, so the server drops its spool file.
Fallible<ClientResult> upload_dump(const TransferJob& job, const std::string& path, std::uint64_t size,
                                   const ProgressFn& progress, const ClientOptions& options) {
  if (size == 0) return std::unexpected(fmt::format("{} is empty", path));
  if (size > kRemoteDumpLimit) {
    return std::unexpected(fmt::format("{} is {}, more than a server takes as an upload ({}); put the file on the "
                                       "server and import it from a path there",
                                       path, size_text(size), size_text(kRemoteDumpLimit)));
  }
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(fmt::format("could not open {}: {}", path, errno_text(errno)));
  auto connected = connect_for_transfer(job, options);
  if (!connected) return std::unexpected(std::move(connected.error()));
  TransferConnection& client = *connected;
  auto chunk_bytes = client->upload_begin(job.database, size);
  if (!chunk_bytes) return std::unexpected(chunk_bytes.error().display());
  // The server proposes the chunk size and it is held between 1 and kUploadChunkBytes. A proposal
  // of 0 would make the buffer empty, and the loop below would then never advance.
  const std::uint64_t step = std::clamp<std::uint64_t>(*chunk_bytes, 1, kUploadChunkBytes);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(step, size)));
  const auto abandon = [&](std::string text) -> Fallible<ClientResult> {
    (void)client->upload_abort();
    return std::unexpected(std::move(text));
  };
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    std::size_t got = 0;
    while (got < want) {
      // pread takes its position from `offset`, so a short read just continues where it stopped.
      // The size was announced in upload_begin, so a file that has become shorter ends the upload,
      // while bytes added to it since are not sent.
      const ssize_t n = ::pread(in.get(), buffer.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return abandon(fmt::format("could not read {}: {}", path, errno_text(errno)));
      if (n == 0) return abandon(fmt::format("{} got shorter while it was sent", path));
      got += static_cast<std::size_t>(n);
    }
    auto received = client->upload_chunk(offset, std::span(buffer.data(), want));
    // A refused chunk fails the connection and with it the upload.
    if (!received) return std::unexpected(received.error().display());
    // The server acknowledges the total received, not the chunk: after chunks of 100 and 100 bytes
    // it must answer 200. Another number means that the two sides disagree about the file, and the
    // upload is abandoned.
    if (*received != offset + want) {
      return abandon(fmt::format("the server acknowledged {} bytes of {} sent", *received, offset + want));
    }
    offset += want;
    progress(offset, size);
  }
  auto ran = client->upload_finish(10);
  if (!ran) return std::unexpected(ran.error().display());
  client.keep();
  return std::move(*ran);
}

TransferResult import_dump(const TransferJob& job, const std::string& path, const ProgressFn& progress,
                           const ClientOptions& options) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return std::unexpected(fmt::format("could not open {}: {}", path, errno_text(errno)));
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  Fallible<ClientResult> ran = std::unexpected(std::string());
  // Without a local folder the dump is uploaded in chunks and not passed as a parameter, so the
  // limit for a single message does not apply to it. Only this way reports progress.
  if (job.local_folder.empty()) {
    ran = upload_dump(job, path, size, progress, options);
  } else {
    auto param = file_parameter(job, path, size, "import", "dump");
    if (!param) return std::unexpected(std::move(param.error()));
    ran = run_with_file(job, std::move(*param), "CALL qdb.neo4j.import($dump)", "dump", 10, options);
  }
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::string summary;
  if (!ran->rows.empty()) {
    const auto& row = ran->rows[0];
    // Adds the integer columns of the first row to the message: a column "nodes" holding 12
    // becomes " · 12 nodes". Other columns are left out, and the shorter of the two lists bounds
    // the loop.
    for (std::size_t i = 0; i < std::min(row.size(), ran->columns.size()); ++i) {
      if (row[i].is(BoltValue::Kind::Int)) summary += fmt::format(" \u00b7 {} {}", row[i].as_int(), ran->columns[i]);
    }
  }
  return TransferSuccess{fmt::format("Imported {} from {}{}", size_text(size), path, summary), {}};
}

// Runs the statements one after another and goes on after a failed one. The result is a success
// even when some failed: the message counts them and the lines name the first ones. It is an error
// only when the file cannot be read or split, has no statements, or no connection can be had.
TransferResult run_script_file(const TransferJob& job, const std::string& path, const ProgressFn& progress,
                               const ClientOptions& options) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("could not read {}: {}", path, text.error()));
  auto statements = split_statements(*text);
  if (!statements) return std::unexpected(std::move(statements.error()));
  if (statements->empty()) return std::unexpected(fmt::format("{} has no statements", path));
  auto connected = connect_for_transfer(job, options);
  if (!connected) return std::unexpected(std::move(connected.error()));
  TransferConnection& client = *connected;
  std::uint64_t ok = 0, failed = 0;
  std::vector<std::string> lines;
  const std::uint64_t n = statements->size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& s = (*statements)[i];
    auto r = client->run(s.text, job.database, {}, 0);
    if (r) {
      ++ok;
    } else {
      ++failed;
      // The list stops at kScriptErrorLines, while `failed` goes on counting, so the number in the
      // message can be larger than the number of lines.
      if (lines.size() < kScriptErrorLines) lines.push_back(fmt::format("line {}: {}", s.line, r.error().display()));
      // A failed statement leaves the connection refusing further work until it is reset. If the
      // reset fails too, a new connection takes its place. `client` refers to the lease in
      // `connected`, so the assignment replaces that one.
      if (!client->reset()) {
        auto again = connect_for_transfer(job, options);
        if (!again) return std::unexpected(std::move(again.error()));
        client = std::move(*again);
      }
    }
    progress(i + 1, n);
  }
  client.keep();
  std::string message = failed > 0 ? fmt::format("Ran {} statements from {}; {} failed", ok, path, failed)
                                   : fmt::format("Ran {} statements from {}", ok, path);
  return TransferSuccess{std::move(message), std::move(lines)};
}

// The earlier statements run for their effect and the last one supplies the rows. Unlike a script,
// an export stops at the first failure, since the last query may depend on what came before it.
// The file is touched only when the whole text is ready.
TransferResult export_rows(const TransferJob& job, const TransferRequest::Export& e, const ClientOptions& options) {
  auto statements = split_statements(e.query);
  if (!statements) return std::unexpected(std::move(statements.error()));
  if (statements->empty()) return std::unexpected(std::string("There is no query to export."));
  auto connected = connect_for_transfer(job, options);
  if (!connected) return std::unexpected(std::move(connected.error()));
  TransferConnection& client = *connected;
  // Written as i + 1 < size so that no unsigned subtraction is needed; with one statement the loop
  // does not run.
  for (std::size_t i = 0; i + 1 < statements->size(); ++i) {
    const auto& s = (*statements)[i];
    auto r = client->run(s.text, job.database, {}, 0);
    if (!r) return std::unexpected(fmt::format("line {}: {}", s.line, r.error().display()));
  }
  auto last = client->run(statements->back().text, job.database, {}, UINT64_MAX);
  if (!last) return std::unexpected(last.error().display());
  client.keep();
  std::string content;
  // The whole export is built as one string beside the rows already held, so a large result can
  // run out of memory here. It is reported as a failed export instead of leaving the task as an
  // exception.
  try {
    if (e.format == 1) {
      content = result_json_text(last->columns, last->rows, last->truncated);
    } else {
      write_csv(content, *last);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("could not write {}: the result is too large to hold in memory", e.path));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("could not write {}: the result is too large to hold in memory", e.path));
  }
  if (auto w = write_file_atomically(e.path, content); !w) {
    return std::unexpected(fmt::format("could not write {}: {}", e.path, w.error()));
  }
  return TransferSuccess{fmt::format("Exported {} rows to {}", last->rows.size(), e.path), {}};
}

}  // namespace

std::string errno_text(int error) {
  char buf[256];
  // The returned pointer is used and not `buf`, because the GNU strerror_r may return a fixed text
  // and leave the buffer untouched. Unlike strerror, it has no buffer shared between threads.
  return std::string(::strerror_r(error, buf, sizeof buf));
}

// Returns the file's size when its first 8 bytes are the snapshot mark. The rest of the file is
// not examined, so a success does not prove that the content is complete.
Fallible<std::uint64_t> check_snapshot_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(fmt::format("could not open {}: {}", path, errno_text(errno)));
  std::array<char, 8> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt::format("{} is too short to be a Quarvel snapshot", path));
    got += static_cast<std::size_t>(n);
  }
  if (std::string_view(head.data(), head.size()) != kSnapshotMagic) {
    return std::unexpected(fmt::format("{} is not a Quarvel snapshot (.qdb)", path));
  }
  struct stat sb{};
  // Asked of the open descriptor, so the size belongs to the file whose first bytes were read,
  // even if the path has since been given to another.
  if (::fstat(fd.get(), &sb) != 0) return std::unexpected(errno_text(errno));
  return static_cast<std::uint64_t>(sb.st_size);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const auto slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // Only a dot inside the file name counts, and not as its first character. "/a/x.csv" with
  // "partial" gives "/a/x.partial", but "/a.b/x" and "/a/.x" have the extension added at the end.
  // Of several extensions the last is replaced.
  if (dot != std::string_view::npos && dot > start) return fmt::format("{}.{}", path.substr(0, dot), extension);
  return fmt::format("{}.{}", path, extension);
}

// Puts the working directory in front of a relative path. Neither "." and ".." nor symbolic links
// are resolved, and the file need not exist.
Fallible<std::string> absolute_path_text(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::array<char, 4096> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::unexpected(errno_text(errno));
  return path_join(buf.data(), path);
}

namespace {

// A field is quoted when it holds a separator, a quote or a line break. A
// plain loop: find_first_of searches its four-byte set once per character.
bool csv_needs_quotes(std::string_view text) {
  for (const char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

}  // namespace

// A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""". Text that needs no
// quotes is returned unchanged.
std::string csv_field(std::string_view text) {
  if (!csv_needs_quotes(text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Null gives an empty cell, the same as an empty string. Other values go through JSON: one that
// becomes a JSON string is written without the JSON quotes, and the rest as compact JSON, so the
// list [1,2] is quoted for its comma.
std::string csv_cell(const BoltValue& value) {
  if (value.is_null()) return {};
  if (value.is(BoltValue::Kind::String)) return csv_field(value.as_string());
  const Json j = bolt_value_to_json(value);
  if (j.is_string()) return csv_field(j.get_ref<const std::string&>());
  return csv_field(json_compact_text(j));
}

// Appends a header line with the column names and then one line per row, each ended by "\n". The
// switch below handles the common kinds itself and must give the same text as csv_cell, which
// serves the remaining ones.
void write_csv(std::string& out, const ClientResult& result) {
  // The common cells are appended in place: a temporary text per cell made
  // a million-row export half again slower than formatting the values.
  const auto field = [&](std::string_view text) {
    if (!csv_needs_quotes(text)) {
      out += text;
    } else {
      out += csv_field(text);
    }
  };
  const auto line = [&](const auto& cells, auto&& cell) {
    bool first = true;
    for (const auto& c : cells) {
      if (!first) out += ',';
      first = false;
      cell(c);
    }
    out += '\n';
  };
  line(result.columns, [&](const std::string& name) { field(name); });
  for (const auto& row : result.rows) {
    line(row, [&](const BoltValue& v) {
      switch (v.kind()) {
        // A null adds nothing, but `line` has already written the comma before it, so the later
        // cells keep their columns.
        case BoltValue::Kind::Null: break;
        case BoltValue::Kind::String: field(v.as_string()); break;
        case BoltValue::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); break;
        case BoltValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        default: out += csv_cell(v); break;
      }
    });
  }
}

Fallible<> sync_parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder of "a/b" is "a", that of "/b" is "/", and that of "b" is the working directory.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(errno_text(errno));
  // Syncing a file does not make its new name durable. The rename is an entry in the folder, so
  // the folder is synced as well.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Writes a neighbouring partial file in full and then renames it over the path, so a reader of the
// path finds the old content or the new one and not a mixture. `mode` takes effect only when the
// partial file is created, and the process's umask still applies to it.
Fallible<> write_file_atomically(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string partial = with_extension(path, "partial");
  Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.ok()) return std::unexpected(errno_text(errno));
  if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w) return w;
  // The content must be on disk before the rename. Otherwise a power loss could leave the final
  // name on a file whose data was never written.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (auto c = fd.close_checked(); !c) return c;
  if (::rename(partial.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  (void)sync_parent_folder(path);
  return {};
}

TransferResult transfer_worker(const TransferJob& job, const ProgressFn& progress, const ClientOptions& options) {
  // Calling an empty std::function throws, so a missing callback is replaced by one that does
  // nothing and the routines can report without testing for it.
  const ProgressFn report = progress ? progress : ProgressFn([](std::uint64_t, std::uint64_t) {});
  if (const auto* e = std::get_if<TransferRequest::Export>(&job.request.request)) return export_rows(job, *e, options);
  const auto* d = std::get_if<J>(&job.request.request);
  if (!d) return std::unexpected(std::string("an instance archive is no database transfer"));
  switch (d->kind) {
    case J::Kind::Backup: return backup(job, d->path, report, options);
    case J::Kind::Restore: return restore(job, d->path, options);
    case J::Kind::ImportDump: return import_dump(job, d->path, report, options);
    case J::Kind::RunScript: return run_script_file(job, d->path, report, options);
  }
  // Reached only when `kind` holds a value outside the four cases, which a C++ enum can do after a
  // cast.
  return std::unexpected(std::string("unknown transfer"));
}

}  // namespace qdb::app
