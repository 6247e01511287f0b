// load_csv.h: LOAD CSV [WITH HEADERS] FROM expr AS var [FIELDTERMINATOR 'c']
// and its three pieces that other parts use on their own: the source opener
// (fetch_csv_source: a file, a file:// URL or a plain http:// URL), the
// record reader (CsvReader, read_csv_record) and the UTF-8 check of a field.
//
// Sources are bounded: a file is read only beneath the database's import
// root (resolved beneath one descriptor, never through a link, regular files
// only), an http:// host only from the allow-list when there is one, and
// every source within its byte limit and one overall deadline. Reads test
// the statement's query control, so cancelling a statement stops a stalled
// download. A record may not exceed kMaxCsvRecordBytes, nor an HTTP status
// or header line kMaxHttpLineBytes, nor a response kMaxHttpHeaders header
// lines.
//
// A reader is used by one thread; the clause runs on the statement's thread.
#pragma once

#include <chrono>
#include <cstdint>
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
};

// What fetch_csv_source may reach: the import settings and the file layer
// the database opens files through.
struct CsvSourceAccess {
  ImportSettings settings;
  std::shared_ptr<FileSystem> fs;
  // The instant (Clock::system mono nanos) after which reading fails; none
  // takes settings.timeout from the opening.
  std::optional<std::uint64_t> deadline_nanos;
};

CsvSourceAccess csv_source_access(const Database& db);

Result<std::unique_ptr<CsvByteSource>> fetch_csv_source(std::string_view text, const CsvSourceAccess& access);

// A regular file that a LOAD CSV source or a script names: beneath the
// import root when there is one (an absolute path outside it is taken from
// the root, as a file:/// URL would be), as written when the settings allow
// files without a root, and otherwise refused.
Result<std::unique_ptr<File>> open_import_file(const CsvSourceAccess& access, std::string_view path);

// The state of one open source: the source, the field terminator, and the
// window of bytes the current record lies in.
class CsvReader {
 public:
  CsvReader(std::unique_ptr<CsvByteSource> source, char terminator = ',');
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // The fields of the record read last; valid until the next read.
  const std::vector<std::string_view>& fields() const { return fields_; }

 private:
  friend Result<bool> read_csv_record(CsvReader& reader);
  // Reads more, keeping the bytes from `keep` on; false at the end.
  Result<bool> fill(std::size_t& keep);
  Result<bool> read_record();
  Result<> check_fields();
  // The first terminator, LF or CR at or after i in the window, or end_.
  std::size_t field_end(std::size_t i);

  std::unique_ptr<CsvByteSource> source_;
  char terminator_;
  bool ended_ = false;
  bool started_ = false;
  bool source_done_ = false;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // The structural bytes of the 64-byte block of the window starting at
  // mask_block_, one bit each.
  static constexpr std::size_t kNoBlock = ~std::size_t{0};
  std::size_t mask_block_ = kNoBlock;
  std::uint64_t mask_ = 0;
  // Quoted fields, which lose their quotes, are built here.
  std::string scratch_;
  struct Span {
    bool scratch;
    std::size_t offset;  // from the record's start in buf_, or into scratch_
    std::size_t length;
  };
  std::vector<Span> spans_;
  std::vector<std::string_view> fields_;
};

// True with reader.fields() holding the next record; false at the end.
// "LOAD CSV: unterminated quoted field" when the input ends inside quotes,
// "LOAD CSV: file is not valid UTF-8" for a field that is not UTF-8.
Result<bool> read_csv_record(CsvReader& reader);

Result<std::string_view> csv_field_text(std::string_view bytes);

// The clause over the input rows; its rows replace them.
Result<std::vector<Row>> execute_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                                          std::vector<Row> rows);

}  // namespace qdb::exec
