/*
 * Answers which nodes may match a shape by comparing bounding boxes, over indexes held either in
 * memory or in paged trees. Both forms keep two views of the same data: boxes ordered for
 * searching, and a record per node from which a later removal rebuilds the exact search entry. An
 * insert therefore begins with a removal, and the two views must change together. Counts per
 * spatial kind follow the node records and decide which queries an index accepts. For paged
 * indexes, the flush writes those counts into the node tree and creation reads them back.
 */
#include "index/spatial_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "value/shape.h"

namespace qdb {
namespace {

// Ordered min x (8), node id (8), then min x, min y, max x and max y as raw doubles (4 * 8): 48
// bytes. The query reads these fields by fixed offset.
constexpr std::size_t kEntryKeyBytes = 48;
// Tag (1), domain (1), srid (4), dimensions (1) and count (8). A node record without a box is also
// 15 bytes long, so length alone does not identify a count record.
constexpr std::size_t kKindRecordBytes = 15;
// Stands where a node record has the first byte of its node id, so count records sort behind node
// records as long as no id begins with this byte.
constexpr unsigned char kKindRecordTag = 0xFF;
// Walks poll at every candidate and at every this many entries passed over.
constexpr std::uint32_t kPollEvery = 256;

// Highest byte first, matching get_u32. The srid passes through unsigned and back, so a negative
// one survives the round trip.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
double get_f64(std::string_view s, std::size_t at) { return std::bit_cast<double>(get_u64(s, at)); }

// Six bytes shared by node records and count records. decode_node_rest and the count reader in
// create_spatial_index depend on this layout.
void put_kind(std::string& out, SpatialDomain domain, std::int32_t srid, std::uint8_t dimensions) {
  out += static_cast<char>(domain);
  put_u32(out, static_cast<std::uint32_t>(srid));
  out += static_cast<char>(dimensions);
}

EngineError malformed() { return EngineError::corrupt("a spatial index key is malformed"); }

SpatialKind kind_of(const SpatialIndexBox& b) { return SpatialKind{b.domain, b.srid, b.dimensions}; }

void count_up(KindCounts& counts, const SpatialKind& k) { ++counts[k]; }
// A kind that reaches zero is erased rather than kept, because a query is checked against every
// kind in the map: a leftover zero could refuse queries over nodes that are gone.
void count_down(KindCounts& counts, const SpatialKind& k) {
  auto it = counts.find(k);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

// The overlap test beside the walk bound (b.min x <= q.max x); false for NaN.
bool overlaps(const SpatialIndexBox& q, double b_max_x, double b_min_y, double b_max_y) {
  // The comparisons are inclusive, so boxes that merely touch count as overlapping: a query
  // starting at x = 5 meets a box ending at x = 5.
  return q.min_x <= b_max_x && b_min_y <= q.max_y && q.min_y <= b_max_y;
}

// The box of a stored node record's remainder (the bytes after the node id).
Result<SpatialIndexBox> decode_node_rest(std::string_view rest) {
  // 7 bytes are the kind (6) and the presence flag (1); 39 add four doubles (32). The flag must
  // agree with the length, so the reads below stay within the record.
  if (rest.size() != 7 && rest.size() != 39) return Unexpected(malformed());
  const auto domain = static_cast<unsigned char>(rest[0]);
  const auto present = static_cast<unsigned char>(rest[6]);
  if (domain > 1 || present != (rest.size() == 39 ? 1 : 0)) return Unexpected(malformed());
  SpatialIndexBox b;
  b.domain = static_cast<SpatialDomain>(domain);
  b.srid = static_cast<std::int32_t>(get_u32(rest, 1));
  b.dimensions = static_cast<std::uint8_t>(rest[5]);
  b.present = present == 1;
  if (b.present) {
    b.min_x = get_f64(rest, 7);
    b.min_y = get_f64(rest, 15);
    b.max_x = get_f64(rest, 23);
    b.max_y = get_f64(rest, 31);
  }
  return b;
}

// The binary exponent e with width < 2^e (frexp's); a width of 0 (or
// below every normal number) counts as the smallest, whose reach is nothing.
int width_scale(const SpatialIndexBox& b) {
  // A width of 5 is 0.625 * 2^3 and gives 3; a width of 4 is 0.5 * 2^3 and also gives 3. The query
  // turns the scale back into a width with ldexp, where the smallest int yields 0 and the largest
  // yields infinity.
  int e = 0;
  const double w = b.max_x - b.min_x;
  if (!(w > 0)) return std::numeric_limits<int>::min();
  if (std::isinf(w)) return std::numeric_limits<int>::max();
  std::frexp(w, &e);
  return e;
}

}  // namespace

// The ordered y key from which a slab must be searched so that no box reaching up to min_y is
// missed. With min_y 10 and a tallest box of 3 it lies just below 7. An infinite or NaN height
// gives 0, the lowest key, so nothing is skipped.
std::uint64_t SpatialBoxSlabs::y_start(double min_y, double tallest) {
  // The slack covers the rounding of both differences many times over.
  if (!(tallest < std::numeric_limits<double>::infinity())) return 0;
  const double reach = tallest + (std::fabs(min_y) + tallest) * 1e-12;
  return encode_ordered_f64(min_y - reach);
}

// Divides a slab at its median x key: with 5 boxes the key at index 2 becomes the upper slab's
// key, leaving 2 boxes below and 3 from it upwards. The lower half stays under the old map key,
// which is still a valid lower limit.
void SpatialBoxSlabs::split(std::map<Key, Slab>::iterator it) {
  std::vector<SpatialBoxEntry>& boxes = it->second.boxes;
  std::vector<Key> keys;
  keys.reserve(boxes.size());
  for (const SpatialBoxEntry& e : boxes) keys.push_back(e.x_key());
  auto mid = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
  std::nth_element(keys.begin(), mid, keys.end());
  const Key at = *mid;
  Slab lower, upper;
  lower.boxes.reserve(kSlab);
  upper.boxes.reserve(kSlab);
  // Walking the boxes in their y order leaves both halves sorted without another sort. The heights
  // are taken afresh, so a bound left too high by earlier erasures tightens here.
  for (const SpatialBoxEntry& e : boxes) {
    Slab& to = e.x_key() < at ? lower : upper;
    to.boxes.push_back(e);
    to.tallest = std::max(to.tallest, e.max_y - e.min_y);
  }
  it->second = std::move(lower);
  slabs_.emplace(at, std::move(upper));
}

// A slab holds the x keys from its own map key up to the next slab's, with its boxes sorted by y
// key. An entry whose y key is already in the slab is overwritten, not doubled.
void SpatialBoxSlabs::insert(const SpatialBoxEntry& e) {
  const Key k = e.x_key();
  auto it = slabs_.upper_bound(k);
  if (it == slabs_.begin()) {
    if (it == slabs_.end()) {
      it = slabs_.emplace(k, Slab{}).first;
    } else {
      // Before every slab: the first slab's range grows down to k.
      auto node = slabs_.extract(it);
      // Changing the key of the extracted map node keeps its boxes in place. The new key is below
      // all others, so the reinsertion cannot collide.
      node.key() = k;
      it = slabs_.insert(std::move(node)).position;
    }
  } else {
    --it;
  }
  Slab& s = it->second;
  auto at = std::lower_bound(s.boxes.begin(), s.boxes.end(), e.y_key(),
                             [](const SpatialBoxEntry& x, const Key& key) { return x.y_key() < key; });
  if (at != s.boxes.end() && at->y_key() == e.y_key()) {
    *at = e;
  } else {
    s.boxes.insert(at, e);
  }
  s.tallest = std::max(s.tallest, e.max_y - e.min_y);
  // Must come last, since the split replaces the slab's contents and leaves the references into it
  // unusable for this entry.
  if (s.boxes.size() > kSlab) split(it);
}

// Finds the slab by x key and the box by y key, so the caller must pass the same minimums and node
// it inserted; an entry not found is ignored. The slab's tallest value is not lowered: it remains
// an upper bound, which at worst makes a search start earlier.
void SpatialBoxSlabs::erase(const SpatialBoxEntry& e) {
  auto it = slabs_.upper_bound(e.x_key());
  if (it == slabs_.begin()) return;
  --it;
  std::vector<SpatialBoxEntry>& boxes = it->second.boxes;
  auto at = std::lower_bound(boxes.begin(), boxes.end(), e.y_key(),
                             [](const SpatialBoxEntry& x, const Key& key) { return x.y_key() < key; });
  if (at == boxes.end() || at->y_key() != e.y_key()) return;
  boxes.erase(at);
  // Dropping empty slabs keeps the rule that a slab in the map holds at least one box.
  if (boxes.empty()) slabs_.erase(it);
}

std::uint64_t encode_ordered_f64(double v) {
  // Turns -0.0 into +0.0, since the two compare equal but differ in their bits and would otherwise
  // get different keys.
  if (v == 0.0) v = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(v);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

std::string spatial_entry_tree_name(std::string_view index) { return fmt::format("sp:{}", index); }
std::string spatial_node_tree_name(std::string_view index) { return fmt::format("spnode:{}", index); }

// The whole entry lives in the key. The leading ordered min x sorts it and the node id separates
// boxes with equal min x. The raw doubles let a query test the box without reading the node
// record.
std::string sp_entry_key(std::uint64_t node, const SpatialIndexBox& box) {
  std::string out;
  out.reserve(kEntryKeyBytes);
  put_u64(out, encode_ordered_f64(box.min_x));
  put_u64(out, node);
  put_f64(out, box.min_x);
  put_f64(out, box.min_y);
  put_f64(out, box.max_x);
  put_f64(out, box.max_y);
  return out;
}

// Written even when the box is absent, so that a node with such a value can still be found,
// counted and removed. The doubles are stored bit for bit, which lets remove_from rebuild the
// identical entry key.
std::string spnode_record(std::uint64_t node, const SpatialIndexBox& box) {
  std::string out;
  put_u64(out, node);
  put_kind(out, box.domain, box.srid, box.dimensions);
  out += static_cast<char>(box.present ? 1 : 0);
  if (box.present) {
    put_f64(out, box.min_x);
    put_f64(out, box.min_y);
    put_f64(out, box.max_x);
    put_f64(out, box.max_y);
  }
  return out;
}

std::string spatial_kind_count_record(const SpatialKind& kind, std::uint64_t count) {
  std::string out;
  out += static_cast<char>(kKindRecordTag);
  put_kind(out, kind.domain, kind.srid, kind.dimensions);
  put_u64(out, count);
  return out;
}

EngineError no_spatial_index(std::string_view name) {
  return spatial_error(SpatialErrorKind::InvalidOptions, fmt::format("no spatial index named {}", name));
}

// Returns true when the caller has to fill the index from the graph, and false when it is already
// there. Repeating a name with the same label and key is harmless; with another pair it is an
// error.
Result<bool> SpatialIndexSet::create_spatial_index(std::string_view name, LabelId label, PropKeyId key) {
  if (const Entry* e = find(name)) {
    const bool same = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, *e);
    if (same) return false;
    return Unexpected(
        spatial_error(SpatialErrorKind::InvalidOptions, "spatial index name already covers another property"));
  }
  if (!is_paged()) {
    SpatialMemoryIndex mem;
    mem.label = label;
    mem.key = key;
    add_entry(std::string(name), Entry(std::in_place_index<0>, std::move(mem)));
    return true;
  }
  auto entries = open_index_tree(spatial_entry_tree_name(name));
  if (!entries) return Unexpected(note(std::move(entries.error())));
  auto nodes = open_index_tree(spatial_node_tree_name(name));
  if (!nodes) return Unexpected(note(std::move(nodes.error())));
  SpatialPagedIndex paged{std::move(entries->tree), std::move(nodes->tree), label, key, {}, {}};
  // The kind counts the last flush wrote, after every node record.
  const std::string from(1, static_cast<char>(kKindRecordTag));
  // The callback can only say whether to go on, so a malformed record is carried out through this
  // variable and checked after the read itself.
  Result<> failure;
  auto read = paged.node_tree.range(*view(), key_bytes(from), [&](KeyBytes k) {
    const std::string_view s = key_text(k);
    if (s.size() != kKindRecordBytes || static_cast<unsigned char>(s[0]) != kKindRecordTag) return true;
    if (static_cast<unsigned char>(s[1]) > 1) {
      failure = Unexpected(malformed());
      return false;
    }
    const SpatialKind kind{static_cast<SpatialDomain>(s[1]), static_cast<std::int32_t>(get_u32(s, 2)),
                           static_cast<std::uint8_t>(s[6])};
    if (const std::uint64_t n = get_u64(s, 7); n != 0) paged.counts[kind] = n;
    return true;
  });
  if (!read) return Unexpected(note(std::move(read.error())));
  if (!failure) return Unexpected(note(std::move(failure.error())));
  paged.written = paged.counts;
  // A tree that already existed holds its entries from an earlier flush; a newly made one is empty
  // and needs the fill.
  const bool fill = !entries->existed;
  add_entry(std::string(name), Entry(std::in_place_index<1>, std::move(paged)));
  return fill;
}

bool SpatialIndexSet::covers(LabelId label, PropKeyId key) const {
  bool found = false;
  for_each_entry([&](const std::string&, const Entry& e) {
    if (!found) found = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, e);
  });
  return found;
}

std::vector<SpatialIndexDef> SpatialIndexSet::spatial_index_defs() const {
  std::vector<SpatialIndexDef> out;
  for_each_entry([&](const std::string& name, const Entry& e) {
    std::visit([&](const auto& x) { out.push_back({name, x.label, x.key}); }, e);
  });
  std::sort(out.begin(), out.end(), [](const SpatialIndexDef& a, const SpatialIndexDef& b) { return a.name < b.name; });
  return out;
}

// An unknown name gives nullopt, while an existing index without nodes gives an empty map.
std::optional<KindCounts> SpatialIndexSet::spatial_index_kinds(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return std::nullopt;
  return std::visit([](const auto& x) { return x.counts; }, *e);
}

// Removes one node from one index, whichever form it has. The stored box, not the caller's value,
// decides what to erase from the search side. A node that is not indexed is a success and changes
// nothing.
Result<> SpatialIndexSet::remove_from(Entry& entry, std::uint64_t node) {
  if (auto* mem = std::get_if<SpatialMemoryIndex>(&entry)) {
    auto it = mem->nodes.find(node);
    if (it == mem->nodes.end()) return {};
    const SpatialIndexBox box = it->second;
    mem->nodes.erase(it);
    if (box.present) {
      mem->boxes.erase({encode_ordered_f64(box.min_y), node, box.min_x, box.min_y, box.max_x, box.max_y});
      // Scales are counted so that the highest key left is the scale of the widest box still
      // present. Erasing at zero lets the query's reach shrink again.
      if (auto w = mem->width_scales.find(width_scale(box)); w != mem->width_scales.end() && --w->second == 0) {
        mem->width_scales.erase(w);
      }
    }
    count_down(mem->counts, kind_of(box));
    return {};
  }
  auto& paged = std::get<SpatialPagedIndex>(entry);
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto record = node_record(paged.node_tree, *v, node);
  if (!record) return Unexpected(note(std::move(record.error())));
  if (!*record) return {};
  const std::string& found = **record;
  // Decoding skips the 8 bytes of node id and comes before both removals, so a malformed record
  // leaves the two trees as they were.
  auto box = decode_node_rest(std::string_view(found).substr(8));
  if (!box) return Unexpected(note(std::move(box.error())));
  if (box->present) paged.entry_tree.remove(key_bytes(sp_entry_key(node, *box)));
  paged.node_tree.remove(key_bytes(found));
  count_down(paged.counts, kind_of(*box));
  return {};
}

// Several indexes with different names may cover the same label and key, so all matches are
// visited; after the first failure the rest are left alone.
Result<> SpatialIndexSet::spatial_index_remove(LabelId label, PropKeyId key, NodeId node) {
  Result<> out;
  for_each_entry([&](const std::string&, Entry& e) {
    if (!out) return;
    const bool match = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, e);
    if (match) out = remove_from(e, node.value);
  });
  return out;
}

Result<> SpatialIndexSet::spatial_index_insert(LabelId label, PropKeyId key, NodeId node, const SpatialValue& value) {
  // Tested first, so a large node id is refused only where an index would have to store it.
  if (!covers(label, key)) return {};
  if (node.value >= kSpatialNodeLimit) {
    return Unexpected(spatial_error(SpatialErrorKind::LimitExceeded,
                                    fmt::format("node id {} is too large for a spatial index", node.value)));
  }
  // Clears the node's previous box and count first. Without this, a changed value would leave its
  // old box findable and count the node twice.
  QDB_TRY(spatial_index_remove(label, key, node));
  const SpatialIndexBox box = spatial_index_box(value);
  Result<> out;
  for_each_entry([&](const std::string&, Entry& e) {
    if (!out) return;
    const bool match = std::visit([&](const auto& x) { return x.label == label && x.key == key; }, e);
    if (!match) return;
    if (auto* mem = std::get_if<SpatialMemoryIndex>(&e)) {
      if (box.present) {
        mem->boxes.insert({encode_ordered_f64(box.min_y), node.value, box.min_x, box.min_y, box.max_x, box.max_y});
        ++mem->width_scales[width_scale(box)];
      }
      mem->nodes[node.value] = box;
      count_up(mem->counts, kind_of(box));
      return;
    }
    auto& paged = std::get<SpatialPagedIndex>(e);
    if (box.present) out = paged.entry_tree.insert(key_bytes(sp_entry_key(node.value, box)));
    if (out) out = paged.node_tree.insert(key_bytes(spnode_record(node.value, box)));
    // Counted only once the inserts have succeeded, so the counts do not include a node whose
    // record was refused.
    if (out) count_up(paged.counts, kind_of(box));
  });
  return out;
}

// Returns the nodes whose boxes overlap the query's box, in ascending id order. They are
// candidates: overlapping boxes do not prove that the shapes themselves meet.
Result<SpatialCandidates> SpatialIndexSet::spatial_index_query(std::string_view name, const SpatialValue& query,
                                                               FunctionRef<Result<>()> poll) const {
  const Entry* e = find(name);
  if (e == nullptr) return Unexpected(no_spatial_index(name));
  const KindCounts& counts = std::visit([](const auto& x) -> const KindCounts& { return x.counts; }, *e);
  // One stored kind the query does not fit fails the whole query, even if no node of that kind
  // lies near it.
  for (const auto& [kind, n] : counts) QDB_TRY(spatial_index_check_query(query, kind));
  if (query.dimensions != 2) {
    return Unexpected(spatial_error(SpatialErrorKind::UnsupportedDimension, "indexed predicates require XY"));
  }
  SpatialCandidates out;
  out.key = std::visit([](const auto& x) { return x.key; }, *e);
  const SpatialIndexBox q = spatial_index_box(query);
  if (!q.present) return out;
  const std::uint64_t bound = encode_ordered_f64(q.max_x);
  if (const auto* mem = std::get_if<SpatialMemoryIndex>(e)) {
    // A box starting left of q.min x - 2^scale ends left of q.min x. The
    // slack covers the rounding of both differences many times over.
    const double widest =
        mem->width_scales.empty() ? 0 : std::ldexp(1.0, mem->width_scales.rbegin()->first);
    // With q.min_x 100 and a widest box of width 5, the scale is 3 and widest is 8, so the walk
    // starts just below 92. A box starting at 91 could end no further than 96.
    const double reach = widest + (std::fabs(q.min_x) + widest) * 1e-12;
    const std::uint64_t start = encode_ordered_f64(q.min_x - reach);
    std::uint32_t walked = 0;
    const auto tick = [&]() -> Result<> {
      if (++walked % kPollEvery == 0) QDB_TRY(poll());
      return {};
    };
    QDB_TRY(mem->boxes.walk({start, 0}, bound, q.min_y, encode_ordered_f64(q.max_y), tick,
                            [&](const SpatialBoxEntry& b) -> Result<> {
                              // Boxes within a slab are in y order, so one beyond q.max_x can turn
                              // up among those in range and its min x has to be tested here.
                              if (b.min_x <= q.max_x && overlaps(q, b.max_x, b.min_y, b.max_y)) {
                                QDB_TRY(poll());
                                out.nodes.push_back(NodeId(b.node));
                                return {};
                              }
                              return tick();
                            }));
  } else {
    const auto& paged = std::get<SpatialPagedIndex>(*e);
    const PageView* v = view();
    if (v == nullptr) return Unexpected(no_reader());
    Result<> failure;
    std::uint32_t walked = 0;
    // Entries come in order of min x and are read from the start, as a wide box far to the left
    // may still reach the query. The first key above the bound ends the walk, since later ones
    // start further right still.
    auto read = paged.entry_tree.range(*v, std::nullopt, [&](KeyBytes k) {
      const std::string_view s = key_text(k);
      if (s.size() != kEntryKeyBytes || get_u64(s, 0) > bound) return false;
      // Offsets 32, 24 and 40 are max x, min y and max y, in the order overlaps takes them; min x
      // is already settled by the bound.
      const bool hit = overlaps(q, get_f64(s, 32), get_f64(s, 24), get_f64(s, 40));
      if (hit || ++walked % kPollEvery == 0) {
        if (auto polled = poll(); !polled) {
          failure = std::move(polled);
          return false;
        }
      }
      if (hit) out.nodes.push_back(NodeId(get_u64(s, 8)));
      return true;
    });
    if (!read) return Unexpected(note(std::move(read.error())));
    QDB_TRY(std::move(failure));
  }
  // Node ids are unique in an index.
  std::sort(out.nodes.begin(), out.nodes.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
  return out;
}

// Brings the stored kind counts up to date before the base class starts the flush, so they go out
// with the node records they describe. Indexes with unchanged counts are skipped and their trees
// left untouched.
Result<std::unique_ptr<StoreFlushHandle>> SpatialIndexSet::begin_flush() {
  Result<> rewritten;
  for_each_entry([&](const std::string&, Entry& e) {
    auto* paged = std::get_if<SpatialPagedIndex>(&e);
    if (!rewritten || paged == nullptr || paged->counts == paged->written) return;
    // The count is part of the key, so a new count does not overwrite the old record. If a count
    // fell from 5 to 4 and the old record stayed, loading would read 4 and then 5, and keep 5.
    for (const auto& [kind, n] : paged->written) paged->node_tree.remove(key_bytes(spatial_kind_count_record(kind, n)));
    for (const auto& [kind, n] : paged->counts) {
      rewritten = paged->node_tree.insert(key_bytes(spatial_kind_count_record(kind, n)));
      if (!rewritten) return;
    }
    paged->written = paged->counts;
  });
  QDB_TRY(std::move(rewritten));
  return IndexCatalogBase<SpatialIndexTraits>::begin_flush();
}

}  // namespace qdb
