#include "query/exec/load_csv.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/value_compare.h"
#include "text/unicode.h"

namespace qdb::exec {
namespace {

// Bytes asked of the source at a time. A record longer than the window
// grows it, up to the record limit.
constexpr std::size_t kChunk = std::size_t{256} << 10;

EngineError not_utf8() { return EngineError::query("LOAD CSV: file is not valid UTF-8"); }

// Bit j set: p[j] is term, LF or CR, for the n <= 64 bytes from p.
std::uint64_t structural_mask(const std::uint8_t* p, std::size_t n, std::uint8_t term) {
#if defined(__SSE2__)
  if (n == 64) {
    const __m128i t = _mm_set1_epi8(static_cast<char>(term));
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, t), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
      m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return m;
  }
#endif
  std::uint64_t m = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (p[j] == term || p[j] == '\n' || p[j] == '\r') m |= std::uint64_t{1} << j;
  }
  return m;
}

bool all_ascii(const std::uint8_t* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ull) == 0;
}

}  // namespace

Result<std::string_view> csv_field_text(std::string_view bytes) {
  if (!utf8_valid(bytes)) return Unexpected(not_utf8());
  return bytes;
}

CsvReader::CsvReader(std::unique_ptr<CsvByteSource> source, char terminator)
    : source_(std::move(source)), terminator_(terminator), buf_(kChunk) {}

[[gnu::always_inline]] inline std::size_t CsvReader::field_end(std::size_t i) {
  while (i < end_) {
    const std::size_t block = i & ~std::size_t{63};
    if (block != mask_block_) {
      mask_ = structural_mask(buf_.data() + block, std::min<std::size_t>(64, end_ - block),
                              static_cast<std::uint8_t>(terminator_));
      mask_block_ = block;
    }
    const std::uint64_t m = mask_ >> (i - block);
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctzll(m));
    i = block + 64;
  }
  return end_;
}

Result<bool> CsvReader::fill(std::size_t& keep) {
  mask_block_ = kNoBlock;  // the window's bytes move or grow
  if (source_done_) return false;
  if (keep > 0) {
    std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
    end_ -= keep;
    keep = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxCsvRecordBytes + kChunk) {
      return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxCsvRecordBytes + kChunk));
  }
  const std::size_t n = QDB_TRY(source_->read(std::span(buf_.data() + end_, buf_.size() - end_)));
  if (n == 0) {
    source_done_ = true;
    return false;
  }
  end_ += n;
  return true;
}

Result<bool> CsvReader::read_record() {
  spans_.clear();
  scratch_.clear();
  std::size_t rs = pos_;  // the record's first byte
  std::size_t i = pos_;
  // Makes buf_[i] available; false at the end of the input. Filling moves
  // the record to the front of the window.
  const auto more = [&]() -> Result<bool> {
    if (i < end_) return true;
    while (i >= end_) {
      const std::size_t shift = rs;
      const bool got = QDB_TRY(fill(rs));
      i -= shift;
      if (!got) return false;
    }
    return true;
  };
  if (!started_) {
    started_ = true;
    while (end_ - i < 3 && !source_done_) {
      const std::size_t shift = rs;
      if (!QDB_TRY(fill(rs))) break;
      i -= shift;
    }
    if (end_ - i >= 3 && buf_[i] == 0xEF && buf_[i + 1] == 0xBB && buf_[i + 2] == 0xBF) rs = i += 3;
  }
  if (!QDB_TRY(more())) {
    ended_ = true;
    return false;
  }
  const auto term = static_cast<std::uint8_t>(terminator_);
  for (;;) {
    if (!QDB_TRY(more())) {
      // The input ends right after a terminator: an empty last field.
      spans_.push_back(Span{false, i - rs, 0});
      ended_ = true;
      break;
    }
    if (buf_[i] == '"') {
      ++i;
      const std::size_t so = scratch_.size();
      bool at_end = false;
      for (;;) {
        if (!QDB_TRY(more())) return Unexpected(EngineError::query("LOAD CSV: unterminated quoted field"));
        const auto* p = static_cast<const std::uint8_t*>(std::memchr(buf_.data() + i, '"', end_ - i));
        if (p == nullptr) {
          scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), end_ - i);
          i = end_;
          continue;
        }
        const std::size_t q = static_cast<std::size_t>(p - buf_.data());
        scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), q - i);
        i = q + 1;
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
        if (buf_[i] != '"') break;
        scratch_.push_back('"');
        ++i;
      }
      // Text after the closing quote joins the same field.
      while (!at_end) {
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
        const std::size_t j = field_end(i);
        scratch_.append(reinterpret_cast<const char*>(buf_.data() + i), j - i);
        i = j;
        if (j < end_) break;
      }
      if (scratch_.size() - so > kMaxCsvRecordBytes) {
        return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
      }
      spans_.push_back(Span{true, so, scratch_.size() - so});
      if (at_end) {
        ended_ = true;
        break;
      }
    } else {
      const std::size_t fs = i - rs;
      bool at_end = false;
      for (;;) {
        i = field_end(i);
        if (i < end_) break;
        if (!QDB_TRY(more())) {
          at_end = true;
          break;
        }
      }
      spans_.push_back(Span{false, fs, i - rs - fs});
      if (at_end) {
        ended_ = true;
        break;
      }
    }
    const std::uint8_t c = buf_[i++];
    if (c == term) continue;
    // LF, CR LF and a lone CR all end a record.
    if (c == '\r' && QDB_TRY(more()) && buf_[i] == '\n') ++i;
    break;
  }
  if (i - rs > kMaxCsvRecordBytes) {
    return Unexpected(query_error("LOAD CSV: a record is longer than {} bytes", kMaxCsvRecordBytes));
  }
  fields_.clear();
  for (const Span& s : spans_) {
    fields_.push_back(s.scratch ? std::string_view(scratch_.data() + s.offset, s.length)
                                : std::string_view(reinterpret_cast<const char*>(buf_.data() + rs + s.offset), s.length));
  }
  // Valid raw bytes make every field valid: fields are cut from them at
  // ASCII bytes. Only invalid raw bytes need the fields looked at one by
  // one (a quote may have stood between a lead byte and its continuation).
  const std::uint8_t* raw = buf_.data() + rs;
  if (!all_ascii(raw, i - rs) &&
      !utf8_valid(std::string_view(reinterpret_cast<const char*>(raw), i - rs))) {
    QDB_TRY(check_fields());
  }
  pos_ = i;
  return true;
}

Result<> CsvReader::check_fields() {
  for (const std::string_view f : fields_) QDB_TRY(csv_field_text(f));
  return {};
}

Result<bool> read_csv_record(CsvReader& reader) {
  if (reader.ended_) return false;
  QDB_TRY(poll_query_control());
  return reader.read_record();
}

CsvSourceAccess csv_source_access(const Database& db) {
  CsvSourceAccess a;
  a.settings = *current_import_settings();
  a.fs = db.file_system();
  return a;
}

Result<std::vector<Row>> execute_load_csv(const TxView& view, const Clause::LoadCsv& clause, const Params& params,
                                          std::vector<Row> rows) {
  char terminator = ',';
  if (clause.field_terminator) {
    if (*clause.field_terminator >= 128) {
      return Unexpected(EngineError::query("LOAD CSV FIELDTERMINATOR must be a single ASCII character"));
    }
    terminator = static_cast<char>(*clause.field_terminator);
  }
  const CsvSourceAccess access = csv_source_access(view.database());
  // Every record becomes an output row held until the clause ends; the
  // source limit bounds what one clause may hold as well.
  std::uint64_t held = 0;
  std::vector<Row> out;
  for (Row& row : rows) {
    QDB_TRY(check_query_control());
    const Value from = QDB_TRY(evaluate_expr(view, clause.from, row, params));
    if (from.is(Value::Kind::Null)) continue;
    if (!from.is(Value::Kind::String)) {
      return Unexpected(query_error("LOAD CSV FROM expects a string path/URL, got {}", value_type_name(from)));
    }
    CsvReader reader(QDB_TRY(fetch_csv_source(from.as_string(), access)), terminator);
    std::vector<std::string> headers;
    if (clause.with_headers) {
      if (!QDB_TRY(read_csv_record(reader))) continue;
      headers.assign(reader.fields().begin(), reader.fields().end());
    }
    while (QDB_TRY(read_csv_record(reader))) {
      const auto& fields = reader.fields();
      for (const std::string_view f : fields) held += f.size() + 16;
      if (held > access.settings.max_bytes) {
        return Unexpected(query_error(
            "LOAD CSV: the records of one clause exceed {} bytes; raise QDB_LOAD_MAX_BYTES or load in batches",
            access.settings.max_bytes));
      }
      Value value;
      if (clause.with_headers) {
        ValueMap m;
        for (std::size_t h = 0; h < headers.size(); ++h) {
          m.set(headers[h], h < fields.size() ? Value::string(fields[h]) : Value::null());
        }
        value = Value::map(std::move(m));
      } else {
        std::vector<Value> list;
        list.reserve(fields.size());
        for (const std::string_view f : fields) list.push_back(Value::string(f));
        value = Value::list(std::move(list));
      }
      Row r = row;
      r.bind_str(clause.var, RowValue(std::move(value)));
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace qdb::exec
