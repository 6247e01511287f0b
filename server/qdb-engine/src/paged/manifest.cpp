/*
 * Encodes and decodes the manifest, which lists a generation's stores and packs, and installs and
 * opens it through the CURRENT file. An install writes and syncs MANIFEST-n, writes its name to
 * CURRENT.tmp, renames that over CURRENT and syncs the directory, so CURRENT is switched after the
 * manifest is on disk. Opening follows CURRENT to the manifest it names, and falls back to another
 * one when that file is missing. Decoding checks the checksum first, then every count and record,
 * before a manifest is handed out.
 */
#include "paged/manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "util/bytes.h"
#include "paged/checksum.h"
#include "text/unicode.h"

namespace qdb {
namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'D', 'B', 'M', 'A', 'N', 'I', 0};
constexpr std::uint32_t kVersion = 1;
// Used as the least size of one store record, to test a store count against the bytes that remain;
// the name comes on top.
constexpr std::size_t kStoreRecordFixed = 48;
// Three 32-bit fields: the pack number, its pages and its live count.
constexpr std::size_t kPackRecord = 12;
constexpr std::string_view kManifestPrefix = "MANIFEST-";

// Appends fields to a byte buffer, numbers in little-endian order. Reader takes them back with the
// same widths, so the two sides must change together.
class Writer {
 public:
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  // Gives out the buffer itself, so encode can hash what has been written so far and move the
  // result out at the end.
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  template <class T>
  void put(T v) {
    std::uint8_t b[sizeof v];
    store_le(b, v);
    bytes(b, sizeof v);
  }
  std::vector<std::uint8_t> out_;
};

// Reads fields of the manifest body; any field past its end is truncation.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
  std::size_t left() const { return body_.size() - pos_; }

  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    // Checked before the position moves, so a failed take consumes nothing.
    if (n > left()) return Unexpected(corrupt("manifest is truncated"));
    // The span points into the body and copies nothing; the input must outlive it.
    auto s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <class T>
  Result<T> num() {
    auto s = QDB_TRY(take(sizeof(T)));
    return load_le<T>(s.data());
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// A string in the quoted, escaped form of a string literal.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters. They are copied as they are, which keeps UTF-8 sequences whole.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

const char* store_kind_name(StoreKind kind) {
  // There is no default case, so a compiler that checks enum switches can point out a kind without
  // a name.
  switch (kind) {
    case StoreKind::Dictionary: return "Dictionary";
    case StoreKind::LabelSets: return "LabelSets";
    case StoreKind::Shapes: return "Shapes";
    case StoreKind::Nodes: return "Nodes";
    case StoreKind::Relationships: return "Relationships";
    case StoreKind::Adjacency: return "Adjacency";
    case StoreKind::Properties: return "Properties";
    case StoreKind::Blobs: return "Blobs";
    case StoreKind::LabelBitmap: return "LabelBitmap";
    case StoreKind::TypeBitmap: return "TypeBitmap";
    case StoreKind::Index: return "Index";
    case StoreKind::Table: return "Table";
    case StoreKind::Schema: return "Schema";
    case StoreKind::Meta: return "Meta";
    case StoreKind::FreeSlots: return "FreeSlots";
    case StoreKind::DenseAdjacency: return "DenseAdjacency";
    case StoreKind::Column: return "Column";
  }
  return "Unknown";
}

Result<StoreKind> store_kind_from_u8(std::uint8_t byte) {
  // The kind is stored as its numeric value, so existing values must not be renumbered. A new kind
  // needs this upper bound raised as well as a name in store_kind_name.
  if (byte < 1 || byte > 17) {
    return Unexpected(corrupt("unknown store kind {}: written by a newer Quarvel DB release, or damaged", byte));
  }
  return static_cast<StoreKind>(byte);
}

// Writes the fields in the exact order decode reads them: header, store records, pack records,
// checksum. Any change in order or width makes manifests already on disk unreadable unless the
// version changes with it.
std::vector<std::uint8_t> Manifest::encode() const {
  Writer w;
  w.bytes(kMagic, sizeof kMagic);
  w.u32(kVersion);
  w.u64(generation);
  w.u64(watermark);
  w.u64(identity[0]);
  w.u64(identity[1]);
  w.u16(reserved);
  w.u64(features);
  w.u32(static_cast<std::uint32_t>(stores.size()));
  for (const auto& [id, s] : stores) {
    w.u32(id);
    w.u8(static_cast<std::uint8_t>(s.kind));
    w.u8(s.levels);
    std::uint8_t root[PageRef::kEncodedSize];
    s.root.encode(root);
    w.bytes(root, sizeof root);
    w.u64(s.data_pages);
    w.u64(s.map_pages);
    w.u64(s.created);
    w.u16(static_cast<std::uint16_t>(s.name.size()));
    w.bytes(s.name.data(), s.name.size());
  }
  w.u32(static_cast<std::uint32_t>(packs.size()));
  for (const auto& [pack, p] : packs) {
    w.u32(pack);
    w.u32(p.pages);
    w.u32(p.live);
  }
  // The hash covers everything before it, magic included, and is computed before its own 8 bytes
  // are appended.
  w.u64(xxh64(w.out(), 0));
  // out() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.out());
}

// Rebuilds a manifest from its bytes and accepts nothing in part: the first check that fails
// returns an error and the half-filled manifest is dropped.
Result<Manifest> Manifest::decode(std::span<const std::uint8_t> bytes) {
  // 8 bytes of magic and 8 of checksum. With fewer, the subtraction on the next line could wrap or
  // the magic comparison could read past the body.
  if (bytes.size() < 16) return Unexpected(corrupt("manifest is truncated"));
  const auto body = bytes.first(bytes.size() - 8);
  // Comes before any field is used, so ordinary damage shows up as a checksum mismatch and not as
  // some odd field value.
  if (xxh64(body, 0) != load_u64(bytes.data() + body.size())) {
    return Unexpected(corrupt("manifest checksum mismatch"));
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return Unexpected(corrupt("invalid manifest magic"));
  Reader r(body);
  QDB_TRY(r.take(sizeof kMagic));
  const auto version = QDB_TRY(r.num<std::uint32_t>());
  if (version != kVersion) return Unexpected(corrupt("unsupported manifest version {}", version));
  Manifest m;
  m.generation = QDB_TRY(r.num<std::uint64_t>());
  m.watermark = QDB_TRY(r.num<std::uint64_t>());
  m.identity[0] = QDB_TRY(r.num<std::uint64_t>());
  m.identity[1] = QDB_TRY(r.num<std::uint64_t>());
  m.reserved = QDB_TRY(r.num<std::uint16_t>());
  m.features = QDB_TRY(r.num<std::uint64_t>());
  // Any set bit stops the open before the store records are read, since a feature this code does
  // not know could change what they mean.
  if (m.features != 0) {
    return Unexpected(corrupt(
        "Quarvel.DatabaseError.Storage.UnsupportedFeature: the database uses format features {:#x} that this "
        "server does not support; upgrade Quarvel DB",
        m.features));
  }
  const auto store_count = QDB_TRY(r.num<std::uint32_t>());
  // A damaged count could claim billions of records: check it against the
  // bytes that are there before doing any work for it.
  if (std::uint64_t{store_count} * kStoreRecordFixed > r.left()) return Unexpected(corrupt("manifest is truncated"));
  for (std::uint32_t i = 0; i < store_count; ++i) {
    StoreEntry s;
    s.id = QDB_TRY(r.num<std::uint32_t>());
    s.kind = QDB_TRY(store_kind_from_u8(QDB_TRY(r.num<std::uint8_t>())));
    s.levels = QDB_TRY(r.num<std::uint8_t>());
    s.root = PageRef::decode(QDB_TRY(r.take(PageRef::kEncodedSize)).data());
    s.data_pages = QDB_TRY(r.num<std::uint64_t>());
    s.map_pages = QDB_TRY(r.num<std::uint64_t>());
    s.created = QDB_TRY(r.num<std::uint64_t>());
    const auto name_len = QDB_TRY(r.num<std::uint16_t>());
    const auto name = QDB_TRY(r.take(name_len));
    s.name.assign(name.begin(), name.end());
    if (!utf8_valid(s.name)) return Unexpected(corrupt("manifest store name is not UTF-8"));
    // A store has a root exactly when it has levels. One without the other is refused, so later
    // code can rely on levels alone, as validate does.
    if (s.levels > 7 || (s.levels == 0) != s.root.empty()) {
      return Unexpected(corrupt("manifest store {} has an invalid root", s.id));
    }
    // Copied out because the entry is moved into the map, while the error message still needs the
    // id.
    const std::uint32_t id = s.id;
    if (!m.stores.emplace(id, std::move(s)).second) return Unexpected(corrupt("manifest names store {} twice", id));
  }
  const auto pack_count = QDB_TRY(r.num<std::uint32_t>());
  if (std::uint64_t{pack_count} * kPackRecord > r.left()) return Unexpected(corrupt("manifest is truncated"));
  for (std::uint32_t i = 0; i < pack_count; ++i) {
    const auto pack = QDB_TRY(r.num<std::uint32_t>());
    PackEntry p;
    p.pages = QDB_TRY(r.num<std::uint32_t>());
    p.live = QDB_TRY(r.num<std::uint32_t>());
    // Pack number 0 is not accepted, and a pack cannot have more live pages than pages.
    if (pack == 0 || p.live > p.pages) return Unexpected(corrupt("manifest pack {} is invalid", pack));
    if (!m.packs.emplace(pack, p).second) return Unexpected(corrupt("manifest names pack {} twice", pack));
  }
  // The counts must use up the body exactly; bytes left over mean that writer and reader disagree
  // about the layout.
  if (r.left() != 0) return Unexpected(corrupt("manifest has trailing bytes"));
  // Has to wait until here, as the stores refer to packs whose records come after them.
  QDB_TRY(m.validate());
  return m;
}

// Checks that the root of each store with levels lies in a listed pack. Page numbers start at 0,
// so a pack of 5 pages takes roots on pages 0 to 4.
Result<> Manifest::validate() const {
  for (const auto& [id, s] : stores) {
    if (s.levels == 0) continue;
    auto it = packs.find(s.root.loc.pack);
    if (it == packs.end() || s.root.loc.page >= it->second.pages) {
      return Unexpected(corrupt("manifest store {} root is outside the published packs", id));
    }
  }
  return {};
}

std::pair<std::uint64_t, std::uint64_t> Manifest::pack_totals() const {
  // Summed in 64 bits, as the 32-bit counts of many packs together could overflow.
  std::uint64_t pages = 0;
  std::uint64_t live = 0;
  for (const auto& [n, p] : packs) {
    pages += p.pages;
    live += p.live;
  }
  return {pages, live};
}

// Pads the number with zeros to 12 digits, so generation 42 gives MANIFEST-000000000042.
std::string manifest_file_name(std::uint64_t generation) { return fmt::format("MANIFEST-{:012}", generation); }

std::optional<std::uint64_t> parse_manifest_name(std::string_view name) {
  // 9 characters of prefix and 12 digits. The fixed length also keeps the number below 10^12, so
  // the sum in the loop cannot overflow.
  if (name.size() != 21 || !name.starts_with(kManifestPrefix)) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name.substr(kManifestPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Names that do not parse, such as CURRENT, are skipped. The result is in ascending order, which
// the binary search in read_current_manifest needs.
Result<std::vector<std::uint64_t>> list_numbered_files(FileSystem& fs, const std::string& dir) {
  const auto names = QDB_TRY(fs.list(dir));
  std::vector<std::uint64_t> gens;
  for (const auto& name : names) {
    if (auto g = parse_manifest_name(name)) gens.push_back(*g);
  }
  std::sort(gens.begin(), gens.end());
  return gens;
}

namespace {

// The manifest a name gives, checked against the number in its name. An
// ENOENT passes through unchanged.
Result<Manifest> read_named_manifest(FileSystem& fs, const std::string& dir, const std::string& name,
                                     std::uint64_t number) {
  const auto bytes = QDB_TRY(fs.read_file(path_join(dir, name)));
  Manifest m = QDB_TRY(Manifest::decode(bytes));
  // Catches a manifest that was copied or renamed to another number: its checksum still holds, but
  // it describes a different generation.
  if (m.generation != number) return Unexpected(corrupt("{} holds generation {}", name, m.generation));
  return m;
}

// The manifest CURRENT.tmp names, when it holds a well-formed name.
std::optional<std::pair<std::string, std::uint64_t>> named_by_temporary(FileSystem& fs, const std::string& dir) {
  auto content = fs.read_file(path_join(dir, kCurrentTmpFile));
  // The newline is written last, so content without one may be a cut-off line and is ignored. A
  // file that cannot be read counts as absent too.
  if (!content || content->empty() || content->back() != '\n') return std::nullopt;
  std::string name(content->begin(), content->end() - 1);
  const auto number = parse_manifest_name(name);
  if (!number) return std::nullopt;
  return std::pair{std::move(name), *number};
}

}  // namespace

// Returns the manifest CURRENT leads to, or no value for a directory where no install has
// completed. fell_back, when given, is set only if a manifest other than the named one was opened,
// so the caller can report it.
Result<std::optional<Manifest>> read_current_manifest(FileSystem& fs, const std::string& dir,
                                                      std::string* fell_back) {
  const std::string tmp_path = path_join(dir, kCurrentTmpFile);
  // A leftover of an interrupted install, if any; a failed read leaves it.
  const auto opened = [&](std::optional<Manifest> m) -> Result<std::optional<Manifest>> {
    (void)fs.remove(tmp_path);
    return m;
  };

  const std::string current_path = path_join(dir, kCurrentFile);
  auto current = fs.read_file(current_path);
  if (!current) {
    // Going on as if CURRENT were absent is right only when it really is; any other read error
    // must end the open, or a full database could be taken for a new one.
    QDB_TRY(confirm_missing(fs, current_path, current.error()));
    // CURRENT is absent only before the first install completes. An install
    // that died before its rename leaves at most MANIFEST-000000000001; any
    // other manifest means CURRENT was lost, and guessing would lose data.
    const auto gens = QDB_TRY(list_numbered_files(fs, dir));
    // An empty list or exactly generation 1 passes; a list of 1 and 2, or just 5, is refused.
    if (!gens.empty() && gens != std::vector<std::uint64_t>{1}) {
      return Unexpected(corrupt("{} is missing but manifests exist", current_path));
    }
    return opened(std::nullopt);
  }

  const std::string content(current->begin(), current->end());
  // The same newline rule as for CURRENT.tmp, but here a violation is an error, since CURRENT is
  // the record of what is installed.
  if (content.empty() || content.back() != '\n' || !utf8_valid(content)) {
    return Unexpected(corrupt("{} is malformed", current_path));
  }
  const std::string name = content.substr(0, content.size() - 1);
  const auto number = parse_manifest_name(name);
  if (!number) return Unexpected(corrupt("{} names an invalid manifest {}", current_path, quoted(name)));
  auto named = read_named_manifest(fs, dir, name, *number);
  if (named) return opened(std::move(*named));
  // The fallback below is for a named manifest that is missing. One that exists but is damaged
  // ends the open with its own error.
  QDB_TRY(confirm_missing(fs, path_join(dir, name), named.error()));

  // A rename of CURRENT.tmp that reported a failure may still have replaced
  // CURRENT, and a publish that then removed the manifest it named left
  // CURRENT naming nothing, with every page of the generation before it in
  // place. Open what a later install was about to name, else the newest
  // manifest older than the named one: the log still holds what came after
  // it, or the open above refuses for the commits it misses.
  const auto missing = [&] { return Unexpected(corrupt("{} names {}, which is missing", current_path, name)); };
  // Must be newer than what CURRENT names: with CURRENT at 7, a temporary naming 8 is tried and
  // one naming 7 or 6 is not. If its manifest cannot be read, the search goes on with the older
  // ones.
  if (const auto pending = named_by_temporary(fs, dir); pending && pending->second > *number) {
    if (auto m = read_named_manifest(fs, dir, pending->first, pending->second)) {
      // Kept until the next install replaces CURRENT, so an open before it
      // finds the same generation.
      if (fell_back != nullptr) {
        *fell_back = fmt::format("{} names {}, which is missing; opened {}, which {} names", current_path, name,
                                 pending->first, kCurrentTmpFile);
      }
      // Returned without going through opened, which would delete CURRENT.tmp.
      return std::optional<Manifest>(std::move(*m));
    }
  }
  const auto gens = QDB_TRY(list_numbered_files(fs, dir));
  // Finds the first number not below the named one, so the one before it is the newest older
  // manifest. With 4, 5 and 9 on disk and CURRENT naming 7, this points at 9 and the next step
  // takes 5.
  const auto older = std::lower_bound(gens.begin(), gens.end(), *number);
  if (older == gens.begin()) return missing();
  const std::uint64_t previous = *std::prev(older);
  auto m = read_named_manifest(fs, dir, manifest_file_name(previous), previous);
  // Just this one manifest is tried. Going further back could open a much older state without
  // anyone noticing.
  if (!m) return missing();
  if (fell_back != nullptr) {
    *fell_back = fmt::format("{} names {}, which is missing; opened {}, the manifest of the publish before it",
                             current_path, name, manifest_file_name(previous));
  }
  return opened(std::move(*m));
}

// Installs a manifest as the current one. The order is what protects the data: the manifest is
// synced before CURRENT can name it, and CURRENT changes by a rename, so a reader finds the old
// name or the new one and no half-written line.
Result<> write_manifest_and_current(FileSystem& fs, const std::string& dir, const Manifest& manifest,
                                    StorageFailureGuard& guard, ManifestWrite* progress,
                                    const std::function<void()>& after_rename) {
  ManifestWrite local = ManifestWrite::Nothing;
  // Updated as each step is passed, so after an early return the caller can still tell how far the
  // install got.
  ManifestWrite& done = progress != nullptr ? *progress : local;
  done = ManifestWrite::Nothing;

  const std::string name = manifest_file_name(manifest.generation);
  const std::string path = path_join(dir, name);
  {
    auto file = QDB_TRY(fs.open(path, OpenMode::CreateExclusive, 0600));
    // Set before the write, because from here on a file with this name exists even if writing it
    // fails.
    done = ManifestWrite::ManifestCreated;
    QDB_TRY(file->write_at(0, manifest.encode()));
    if (auto synced = file->sync(); !synced) {
      // After a failed sync it is unknown what reached the disk, and a second sync may report
      // success without writing the lost data. The guard is tripped for that reason, while a plain
      // write error is just returned.
      guard.trip(fmt::format("sync of {}", name));
      return synced;
    }
  }

  const std::string tmp = path_join(dir, kCurrentTmpFile);
  (void)fs.remove(tmp);
  {
    // An exclusive create fails on an existing file, which is why a leftover from an earlier
    // install is removed first.
    auto file = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive, 0600));
    // The closing newline is what the open checks to tell a complete name from a cut-off one.
    const std::string line = name + "\n";
    QDB_TRY(file->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
    if (auto synced = file->sync(); !synced) {
      guard.trip("sync of CURRENT.tmp");
      return synced;
    }
  }
  if (auto renamed = fs.rename(tmp, path_join(dir, kCurrentFile)); !renamed) {
    // A failed rename may have replaced CURRENT all the same: CURRENT names
    // either manifest, and only the next open can tell which, so both stay
    // and nothing more is written until then.
    done = ManifestWrite::RenameFailed;
    guard.trip("rename of CURRENT.tmp over CURRENT");
    return renamed;
  }
  done = ManifestWrite::CurrentReplaced;
  // Runs as soon as CURRENT has been replaced and before the directory sync, so it has run even
  // when that sync then fails.
  if (after_rename) after_rename();
  // The rename is a change to the directory and may be lost in a power failure until the directory
  // itself is synced. On failure progress stays at CurrentReplaced.
  if (auto synced = fs.sync_dir(dir); !synced) {
    guard.trip(fmt::format("sync of directory {}", dir));
    return synced;
  }
  return {};
}

}  // namespace qdb
