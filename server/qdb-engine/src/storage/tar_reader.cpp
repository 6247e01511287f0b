// The checked tar reader. libarchive parses; a shadow walk over the same
// bytes, as they are handed to libarchive, finds every header block on its
// own so that the raw type flags are known and oversized extended headers
// are refused before libarchive reads their bodies. An entry read whole
// (read_all) takes what libarchive holds of it and then its data straight
// from the source; libarchive is told to skip those bytes when it moves on.
#include "storage/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace qdb {
namespace {

constexpr std::size_t kBlock = 512;
// Chunks are whole blocks, so no header straddles two of them.
constexpr std::size_t kChunk = 128 * kBlock;

bool is_prefix_type(char t) { return t == 'L' || t == 'K' || t == 'x' || t == 'X' || t == 'g'; }

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// A numeric header field: octal digits (leading spaces, ending at a space or
// NUL) or, with the top bit of its first byte set, a base-256 number.
std::optional<std::uint64_t> header_number(const std::uint8_t* f, std::size_t n) {
  std::uint64_t v = 0;
  if ((f[0] & 0x80) != 0) {
    if ((f[0] & 0x40) != 0) return std::nullopt;  // negative
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> 56 != 0) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61 != 0) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

// The "size" record of a PAX header, when it has one.
std::optional<std::uint64_t> pax_size(std::string_view pax) {
  std::optional<std::uint64_t> size;
  while (!pax.empty()) {
    std::size_t len = 0;
    std::size_t i = 0;
    while (i < pax.size() && pax[i] >= '0' && pax[i] <= '9' && len < pax.size()) len = len * 10 + (pax[i++] - '0');
    if (i == 0 || len <= i || len > pax.size()) break;
    std::string_view rec = pax.substr(i, len - i);
    pax.remove_prefix(len);
    if (!rec.empty() && rec.front() == ' ') rec.remove_prefix(1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    if (rec.starts_with("size=")) {
      std::uint64_t v = 0;
      bool ok = rec.size() > 5;
      for (char c : rec.substr(5)) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) size = v;
    }
  }
  return size;
}

struct HeaderInfo {
  char type = 0;
  std::uint64_t next = 0;  // where the following header lies
  std::uint64_t size = 0;
};

}  // namespace

struct TarReader::Impl {
  Impl(ArchiveByteSource& s, TarReaderOptions o) : source(s), options(std::move(o)) {}
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }

  ArchiveByteSource& source;
  TarReaderOptions options;
  archive* a = nullptr;
  bool opened = false;
  bool at_end = false;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(kChunk);
  std::uint64_t fed = 0;  // bytes handed to libarchive
  std::optional<EngineError> error;
  std::uint64_t piece_end = 0;  // where the current entry's next piece must start

  // The current entry, for read_all.
  enum class Data : std::uint8_t { Untouched, Reading, Done };
  Data data = Data::Untouched;
  std::uint64_t entry_size = 0;
  bool entry_sparse = false;
  std::uint64_t data_start = 0;
  std::uint64_t shadow_end = 0;  // where the shadow walk put the next header
  std::uint64_t skip_owed = 0;   // bytes read past libarchive that it has to skip

  // The shadow walk.
  std::uint64_t next_header = 0;
  std::map<std::uint64_t, HeaderInfo> headers;
  bool ended = false;  // a zero block stood where a header was due
  std::uint64_t pax_left = 0;
  std::string pax;
  std::optional<std::uint64_t> pax_size_override;
  std::optional<std::uint64_t> sparse_data;  // GNU sparse extension blocks follow

  Result<> fail(std::string message) {
    error = EngineError::io(std::move(message));
    return std::unexpected(*error);
  }

  Result<> shadow_block(const std::uint8_t* b, std::uint64_t pos) {
    if (ended) {
      if (!all_zero(b, kBlock)) return fail(fmt::format("tar archive has data after its end at byte {}", pos));
      return {};
    }
    if (pos < next_header) {
      if (pax_left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pax_left, kBlock));
        pax.append(reinterpret_cast<const char*>(b), n);
        pax_left -= n;
        if (pax_left == 0) {
          pax_size_override = pax_size(pax);
          pax.clear();
        }
      }
      return {};
    }
    if (sparse_data) {
      // A GNU sparse extension block: its byte 504 says whether another follows.
      if (b[504] != 0) {
        next_header = pos + kBlock;
      } else {
        next_header = pos + kBlock + ((*sparse_data + kBlock - 1) / kBlock) * kBlock;
        sparse_data.reset();
      }
      return {};
    }
    if (all_zero(b, kBlock)) {
      ended = true;
      return {};
    }
    const char type = static_cast<char>(b[156]);
    std::optional<std::uint64_t> size = header_number(b + 124, 12);
    if (!size) return fail(fmt::format("tar header at byte {} has an invalid size", pos));
    if (is_prefix_type(type)) {
      if (*size > kMaxTarExtendedHeaderBytes) {
        return fail(fmt::format("tar extended header at byte {} of {} bytes exceeds 64 KiB", pos, *size));
      }
      if (type == 'x' || type == 'X') {
        pax_left = *size;
        pax.clear();
        if (pax_left == 0) pax_size_override.reset();
      }
    } else if (pax_size_override) {
      size = *pax_size_override;
      pax_size_override.reset();
    }
    const std::uint64_t padded = (*size / kBlock + (*size % kBlock != 0 ? 1 : 0));
    if (padded > (UINT64_MAX - pos) / kBlock - 2) return fail(fmt::format("tar header at byte {} overflows", pos));
    headers[pos] = HeaderInfo{type, pos + kBlock + padded * kBlock, *size};
    if (type == 'S' && b[482] != 0) {
      sparse_data = *size;
      next_header = pos + kBlock;
    } else {
      next_header = pos + kBlock + padded * kBlock;
    }
    return {};
  }

  Result<> shadow(std::size_t n) {
    for (std::size_t off = 0; off + kBlock <= n; off += kBlock) QDB_TRY(shadow_block(chunk.data() + off, fed + off));
    // A partial last block: libarchive reports the truncation; padding after the end must still be zero.
    const std::size_t tail = n % kBlock;
    if (ended && tail != 0 && !all_zero(chunk.data() + n - tail, tail)) {
      return fail(fmt::format("tar archive has data after its end at byte {}", fed + n - tail));
    }
    return {};
  }

  // Fills the chunk from the source; the bytes it got.
  Result<std::size_t> fill() {
    std::size_t n = 0;
    while (n < chunk.size()) {
      const std::size_t got = QDB_TRY(source.read(std::span(chunk).subspan(n)));
      if (got == 0) break;
      n += got;
    }
    QDB_TRY(shadow(n));
    return n;
  }

  static la_ssize_t read_cb(archive*, void* client, const void** buf) {
    Impl& s = *static_cast<Impl*>(client);
    if (s.error) return -1;
    auto n = s.fill();
    if (!n) {
      s.error = n.error();
      return -1;
    }
    *buf = s.chunk.data();
    s.fed += *n;
    return static_cast<la_ssize_t>(*n);
  }

  // Checks the current entry can be read whole; where its padding ends.
  Result<std::uint64_t> start_whole_read();

  // Exactly to.size() bytes from the source, past libarchive.
  Result<> fill_from_source(std::span<std::uint8_t> to) {
    for (std::size_t n = 0; n < to.size();) {
      Result<std::size_t> got = source.read(to.subspan(n));
      if (!got) {
        error = got.error();
        return std::unexpected(*error);
      }
      if (*got == 0) return fail("tar archive: entry data is truncated");
      n += *got;
    }
    return {};
  }

  static la_int64_t skip_cb(archive*, void* client, la_int64_t request) {
    Impl& s = *static_cast<Impl*>(client);
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(0, request)), s.skip_owed);
    s.skip_owed -= n;
    return static_cast<la_int64_t>(n);
  }

  EngineError archive_failure(std::string_view what) {
    if (error) return *error;
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    return EngineError::io(fmt::format("tar archive: {}: {}", what, text != nullptr ? text : "unreadable"));
  }
};

TarReader::TarReader(ArchiveByteSource& source, TarReaderOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {}

TarReader::~TarReader() = default;

std::uint64_t TarReader::consumed() const { return impl_->fed; }

Result<std::optional<TarEntry>> TarReader::next() {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  if (s.at_end) return std::nullopt;
  if (!s.opened) {
    s.opened = true;
    s.a = archive_read_new();
    if (s.a == nullptr) return std::unexpected(EngineError::io("tar archive: out of memory"));
    archive_read_support_format_tar(s.a);
    if (archive_read_open2(s.a, &s, nullptr, &Impl::read_cb, &Impl::skip_cb, nullptr) != ARCHIVE_OK) {
      return std::unexpected(s.archive_failure("cannot open"));
    }
  }
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(s.a, &e);
  if (r == ARCHIVE_EOF) {
    s.at_end = true;
    return std::nullopt;
  }
  // A damaged header is ARCHIVE_RETRY, an offer to skip it: refused like the rest.
  if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || s.error) return std::unexpected(s.archive_failure("bad header"));
  if (s.skip_owed != 0) {
    (void)s.fail("tar archive: an entry's data was not passed over");
    return std::unexpected(*s.error);
  }

  TarEntry out;
  // The headers from this entry's first one up to the one that carries it.
  const std::uint64_t first = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_read_header_position(s.a)));
  auto it = s.headers.lower_bound(first);
  while (it != s.headers.end() && is_prefix_type(it->second.type)) {
    if (it->second.type == 'g') out.after_global_header = true;
    it = s.headers.find(it->second.next);
  }
  if (it == s.headers.end()) {
    return std::unexpected(EngineError::io(fmt::format("tar archive: the header at byte {} was not seen", first)));
  }
  out.type_flag = it->second.type;
  s.piece_end = 0;
  const std::uint64_t data_start = it->first + kBlock;
  s.shadow_end = it->second.next;
  s.headers.erase(s.headers.begin(), std::next(it));

  const char* name = archive_entry_pathname(e);
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  if (name == nullptr) return std::unexpected(EngineError::io("tar archive: an entry name cannot be read"));
  out.path = name;
  out.sparse = archive_entry_sparse_count(e) > 0 || out.type_flag == 'S';
  out.size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)))
                                          : 0;
  out.mode = static_cast<std::uint32_t>(archive_entry_perm(e));
  out.uid = archive_entry_uid(e);
  out.gid = archive_entry_gid(e);
  out.mtime = archive_entry_mtime(e);
  s.data = Impl::Data::Untouched;
  s.entry_size = out.size;
  s.entry_sparse = out.sparse;
  s.data_start = data_start;
  const std::uint64_t left = s.options.budget > data_start ? s.options.budget - data_start : 0;
  if (out.size > left) {
    s.error = EngineError::io(s.options.budget_message);
    return std::unexpected(*s.error);
  }
  return out;
}

Result<std::size_t> TarReader::read(std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  if (s.a == nullptr || s.at_end || s.data == Impl::Data::Done) return 0;
  s.data = Impl::Data::Reading;
  const la_ssize_t n = archive_read_data(s.a, out.data(), out.size());
  if (n < 0 || s.error) return std::unexpected(s.archive_failure("cannot read entry data"));
  return static_cast<std::size_t>(n);
}

Result<std::span<const std::uint8_t>> TarReader::read_piece() {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  if (s.a == nullptr || s.at_end || s.data == Impl::Data::Done) return std::span<const std::uint8_t>{};
  s.data = Impl::Data::Reading;
  const void* buf = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = archive_read_data_block(s.a, &buf, &size, &offset);
  if (r == ARCHIVE_EOF) {
    s.piece_end = 0;
    return std::span<const std::uint8_t>{};
  }
  if (r < ARCHIVE_WARN || s.error) return std::unexpected(s.archive_failure("cannot read entry data"));
  if (offset < 0 || static_cast<std::uint64_t>(offset) != s.piece_end) {
    return std::unexpected(EngineError::io("tar archive: entry data is not one run"));
  }
  s.piece_end += size;
  return std::span(static_cast<const std::uint8_t*>(buf), size);
}

Result<std::uint64_t> TarReader::Impl::start_whole_read() {
  if (error) return std::unexpected(*error);
  if (a == nullptr || at_end || data != Data::Untouched) {
    return std::unexpected(fail("tar archive: an entry is read whole only before any other read of it").error());
  }
  if (entry_sparse) return std::unexpected(fail("tar archive: entry data is not one run").error());
  const std::uint64_t padded_end = data_start + (entry_size + kBlock - 1) / kBlock * kBlock;
  if (padded_end != shadow_end) {
    return std::unexpected(fail("tar archive: its headers disagree on an entry's size").error());
  }
  return padded_end;
}

Result<FreshBytes> TarReader::take_all(RegionArena* arena) {
  Impl& s = *impl_;
  const std::uint64_t padded_end = QDB_TRY(s.start_whole_read());
  // The bytes of the entry handed to libarchive already are in the source's
  // region still, just behind its position.
  const std::uint64_t held = s.fed - s.data_start;
  ArchiveByteSource::Kept kept;
  if (s.entry_size > 0 && held <= kArchiveKeepBehind) kept = QDB_TRY(s.source.keep(held, s.entry_size));
  if (!kept.region) {
    if (arena != nullptr && s.entry_size > 0) {
      if (std::optional<FreshBytes> piece = arena->carve(static_cast<std::size_t>(s.entry_size))) {
        QDB_TRY(read_all(piece->span()));
        return std::move(*piece);
      }
    }
    FreshBytes data(static_cast<std::size_t>(s.entry_size));
    QDB_TRY(read_all(data.span()));
    return data;
  }
  s.data = Impl::Data::Done;
  if (kept.size != s.entry_size) return std::unexpected(s.fail("tar archive: entry data is truncated").error());
  // The source is now at the entry's end or, when libarchive held all of
  // it, where it was; the padding follows, and libarchive skips it all.
  const std::uint64_t at = std::max(s.fed, s.data_start + s.entry_size);
  if (padded_end > at) {
    std::array<std::uint8_t, kBlock> pad{};
    QDB_TRY(s.fill_from_source(std::span(pad).first(static_cast<std::size_t>(padded_end - at))));
  }
  if (padded_end > s.fed) {
    s.skip_owed = padded_end - s.fed;
    s.fed = padded_end;
  }
  return FreshBytes(std::move(kept.region), kept.offset, kept.size);
}

Result<> TarReader::read_all(std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  const std::uint64_t padded_end = QDB_TRY(s.start_whole_read());
  s.data = Impl::Data::Done;
  if (out.size() != s.entry_size) return s.fail("tar archive: an entry is read whole into a buffer of another size");
  std::size_t done = 0;
  // What libarchive holds already: the rest of the chunk it was last given.
  while (done < out.size() && s.data_start + done < s.fed) {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(s.a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN || s.error) return std::unexpected(s.archive_failure("cannot read entry data"));
    if (offset < 0 || static_cast<std::uint64_t>(offset) != done || size > out.size() - done) {
      return s.fail("tar archive: entry data is not one run");
    }
    std::memcpy(out.data() + done, buf, size);
    done += size;
  }
  if (done == out.size()) return {};
  if (s.data_start + done != s.fed) return s.fail("tar archive: entry data ends before its declared size");
  // The rest and its padding from the source, past libarchive.
  const std::uint64_t direct = padded_end - s.fed;
  QDB_TRY(s.fill_from_source(out.subspan(done)));
  std::array<std::uint8_t, kBlock> pad{};
  const auto pad_bytes = static_cast<std::size_t>(padded_end - (s.data_start + s.entry_size));
  QDB_TRY(s.fill_from_source(std::span(pad).first(pad_bytes)));
  s.fed = padded_end;
  s.skip_owed = direct;
  return {};
}

Result<> TarReader::finish() {
  Impl& s = *impl_;
  if (s.error) return std::unexpected(*s.error);
  for (;;) {
    const std::size_t n = QDB_TRY(s.fill());
    if (n == 0) return {};
    s.fed += n;
  }
}

bool archive_entry_name_is_safe(std::string_view name) {
  if (name.starts_with('/')) return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace qdb
