// load_csv.h: LOAD CSV [WITH HEADERS] FROM expr AS var [FIELDTERMINATOR 'c']
// and its three pieces that other parts use on their own: the source opener
// (fetch_csv_source: a file, a file:// URL or a plain http:// URL), the
// record reader (CsvReader, read_csv_record) and the UTF-8 check of a field.
//
// Sources are bounded: a file is read only beneath the database's import
// root (resolved beneath one descriptor, never through a link, regular files
// only), an http:// host only at a public address or as the allow-list
// names it (load_hosts.h), and every source within its byte limit and one
// overall deadline. Reads test
// the statement's query control, so cancelling a statement stops a stalled
// download. A statement run again after giving way to a writer (its control
// carries an AttemptKeep) reads an http:// body whole on first use, across
// as many attempts as that takes, and every later attempt reads the same
// kept bytes, charged to the statement's memory budget: each URL, however
// computed, is requested once per statement. A record may not
// exceed kMaxCsvRecordBytes, nor an HTTP status or header line
// kMaxHttpLineBytes, nor a response kMaxHttpHeaders header lines.
//
// A reader is used by one thread; the clause runs on the statement's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "query/exec/import_settings.h"
#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "storage/fs.h"
#include "util/error.h"

namespace qdb::exec {

inline constexpr std::size_t kMaxCsvRecordBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxHttpLineBytes = 8192;
inline constexpr std::size_t kMaxHttpHeaders = 100;

// The bytes of one open source, in order.
class CsvByteSource {
 public:
  virtual ~CsvByteSource() = default;
  // Up to out.size() bytes; 0 only at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // A source whose reads never wait long (a file's, not a network's) may
  // be read ahead of the reader on threads of their own: fetch takes the
  // bytes from `offset` (counted from the source's first byte, read() having
  // handed out those before the read-ahead starts), may run on several
  // threads at once, and skips the source's bounds and the statement's
  // query control, which admit(n) then applies, on the reader's thread,
  // before the n bytes fetched are used. 0 only at the end.
  virtual bool reads_ahead() const { return false; }
  virtual Result<std::size_t> fetch(std::uint64_t offset, std::span<std::uint8_t> out);
  virtual Result<> admit(std::size_t) { return {}; }
};

class CsvReadAhead;

// What fetch_csv_source may reach: the import settings and the file layer
// the database opens files through.
struct CsvSourceAccess {
  ImportSettings settings;
  std::shared_ptr<FileSystem> fs;
  // The instant (Clock::system mono nanos) after which reading fails; none
  // takes settings.timeout from the opening.
  std::optional<std::uint64_t> deadline_nanos;
  // Who reads, as messages name it: LOAD CSV, or the procedure that opens
  // its source the same way.
  std::string reader = "LOAD CSV";
};

CsvSourceAccess csv_source_access(const Database& db);

Result<std::unique_ptr<CsvByteSource>> fetch_csv_source(std::string_view text, const CsvSourceAccess& access);

// A regular file that a LOAD CSV source or a script names: beneath the
// import root when there is one (an absolute path outside it is taken from
// the root, as a file:/// URL would be), as written when the settings allow
// files without a root, and otherwise refused. Every error begins with
// `subject` and, but for a NUL byte, the path as the client wrote it
// (`given`); none names a directory of the server's. A path that cannot be
// used is the client's fault or a storage fault as client_path_error says.
Result<std::unique_ptr<File>> open_import_file(const CsvSourceAccess& access, std::string_view path,
                                               std::string_view given, std::string_view subject);

// The state of one open source: the source, the field terminator, and the
// window of bytes the current record lies in.
class CsvReader {
 public:
  CsvReader(std::unique_ptr<CsvByteSource> source, char terminator = ',');
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();

  // The fields of the record read last; valid until the next read.
  std::span<const std::string_view> fields() const { return {fields_.data() + field_first_, field_count_}; }

 private:
  friend Result<bool> read_csv_record(CsvReader& reader);
  // Record bytes between two tests of the statement's query control: at
  // the reader's pace a cancel or a deadline is seen within well under a
  // millisecond, while the test costs nothing per record.
  static constexpr std::size_t kPollBytes = std::size_t{64} << 10;
  // And records: short ones come many to those bytes.
  static constexpr std::uint32_t kPollRecords = 1024;
  // A batch takes no further record once it holds this many fields, so
  // its slots (16 KiB) stay in the first-level cache beside the piece of
  // the window and its index, however wide the records.
  static constexpr std::size_t kBatchFields = 1024;
  // read_csv_record's every case but a record left in the batch.
  Result<bool> next_record();
  // Tests the query control and sets the next point to do so.
  Result<> poll();
  // Reads more, keeping the bytes from `keep` on, which it sets to where
  // they now start; false at the end.
  Result<bool> fill(std::size_t& keep);
  // fill's read from the source through read_ahead_; false when the
  // source is spent.
  Result<bool> fill_ahead(std::size_t& keep);
  Result<bool> read_record();
  // The plain records from pos_ on, up to the next test of query control:
  // each held whole by the window with every quoted field in it plain (no
  // doubled quote, nothing after the closing quote), so its fields are
  // slices of the window. pos_ moves past them; the first record that is
  // not plain is left, from its start, to read_record's general path (more
  // input needed, such a quoted field, a bound passed, text that is not
  // plain UTF-8). False when there is none.
  bool read_plain_records();
  // Hands out the next record of the batch.
  void take_from_batch() {
    field_first_ = batch_ends_[batch_at_];
    field_count_ = batch_ends_[batch_at_ + 1] - field_first_;
    ++batch_at_;
  }
  // Points index_at_ at the first structural byte at or after pos_.
  void sync_index();
  // Finds the structural bytes of the next piece of the window.
  void scan_piece();
  Result<> check_fields();
  void mark_ended() {
    ended_ = true;
    plain_ready_ = false;
  }
  // Makes room for more fields than field_count_, keeping those there.
  void grow_fields();
  void push_field(std::string_view f) {
    if (field_count_ == fields_.size()) grow_fields();
    fields_[field_count_++] = f;
  }
  // The first terminator, LF or CR at or after i in the window, or end_.
  std::size_t field_end(std::size_t i);

  std::unique_ptr<CsvByteSource> source_;
  // Fetches and scans the source's next bytes while the records of the
  // window are read, once a first read filled it; see CsvByteSource.
  std::unique_ptr<CsvReadAhead> read_ahead_;
  // The bytes read() handed out.
  std::uint64_t read_bytes_ = 0;
  char terminator_;
  bool ended_ = false;
  bool started_ = false;
  bool source_done_ = false;
  // Started, with a terminator the plain path takes, and not at the end.
  bool plain_ready_ = false;
  // The plain path reads records a batch at a time, its cursor held in
  // registers across them, and read_csv_record hands them out one by one:
  // batch_at_ of the batch's batch_n_ are out.
  std::uint32_t batch_at_ = 0;
  std::uint32_t batch_n_ = 0;
  // pos_ and end_ stand apart: a load of both at once, right after the
  // last record stored pos_, would wait for that store to land.
  std::size_t end_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  // The window position from which the next record tests query control;
  // a refill tests it and starts the count again.
  std::size_t poll_pos_ = 0;
  // Records left before the next test, whatever their bytes.
  std::uint32_t records_to_poll_ = 0;
  // The structural bytes of the 64-byte block of the window starting at
  // mask_block_, one bit each.
  static constexpr std::size_t kNoBlock = ~std::size_t{0};
  std::size_t mask_block_ = kNoBlock;
  std::uint64_t mask_ = 0;
  // For the plain path: positions of the window's terminators, LFs, CRs
  // and quotes in [piece_from_, scan_to_), in order, with end_ after them
  // once the scan reaches the window's end, and kPieceEnd last; index_at_
  // is the next one to pass. scan_to_ is kNoBlock when the window has
  // moved. synced_ is the pos_ the cursor belongs to.
  bool plain_ok_;
  std::vector<std::uint32_t> index_;
  // The entries of the piece being read: index_'s, or those the read-ahead
  // found for the window's bytes from scanned_from_ on (kNoBlock when it
  // found none), a piece for each kPiece of them.
  const std::uint32_t* piece_ = nullptr;
  std::size_t scanned_from_ = kNoBlock;
  std::size_t index_at_ = 0;
  std::size_t index_n_ = 0;
  std::size_t piece_from_ = 0;
  std::size_t scan_to_ = kNoBlock;
  std::size_t synced_ = kNoBlock;
  // The window's bytes [ascii_from_, scan_to_) are all ASCII.
  std::size_t ascii_from_ = 0;
  // The record at this window position is not plain: the batch stopped
  // there, and the general path takes it. kNoBlock when none; a refill
  // clears it.
  std::size_t not_plain_at_ = kNoBlock;
  // Record k of the batch has fields [batch_ends_[k], batch_ends_[k + 1]).
  std::vector<std::uint32_t> batch_ends_;
  // Quoted fields, which lose their quotes, are built here.
  std::string scratch_;
  struct Span {
    bool scratch;
    std::size_t offset;  // from the record's start in buf_, or into scratch_
    std::size_t length;
  };
  std::vector<Span> spans_;
  // The record's fields are field_count_ from field_first_; the slots stay
  // allocated from record to record, so a batch no wider than an earlier
  // one allocates nothing.
  std::vector<std::string_view> fields_;
  std::size_t field_first_ = 0;
  std::size_t field_count_ = 0;
};

// True with reader.fields() holding the next record; false at the end.
// "LOAD CSV: unterminated quoted field" when the input ends inside quotes,
// "LOAD CSV: file is not valid UTF-8" for a field that is not UTF-8.
// The statement's query control is tested every CsvReader::kPollBytes of
// records or kPollRecords records, whichever comes first, and on every
// refill of the window.
inline Result<bool> read_csv_record(CsvReader& reader) {
  if (reader.batch_at_ < reader.batch_n_) {
    reader.take_from_batch();
    return true;
  }
  return reader.next_record();
}

Result<std::string_view> csv_field_text(std::string_view bytes);

// The clause over the input rows; its rows replace them.
Result<std::vector<Row>> execute_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                                          std::vector<Row> rows);

// The same rows handed to `sink` one by one as their records are read, so
// a consumer that does not keep them (batches of CALL … IN TRANSACTIONS)
// holds one record at a time, not the whole file.
Result<> stream_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                         const std::vector<Row>& rows, const std::function<Result<>(Row)>& sink);

}  // namespace qdb::exec
