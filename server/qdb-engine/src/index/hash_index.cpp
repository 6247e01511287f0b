/*
 * Answers which nodes hold a value from one of two forms, a pair of hash maps in memory or a tree
 * whose keys are the encoded value followed by the node id. Writes meet in insert_at and
 * remove_at, which build the same key for the same pair, so a removal finds what an insertion
 * left. Reads look up the index first, use the maps when it is in memory and otherwise need a page
 * view. In memory, the counts per kind must change together with the maps, because look-ups rely
 * on them.
 */
#include "index/hash_index.h"

#include <cstring>
#include <string>

#include "storage/value_codec.h"

namespace qdb {
namespace {

std::vector<NodeId> ids_of(const Posting& p) {
  std::vector<NodeId> out;
  out.reserve(p.size());
  p.append_to(out);
  return out;
}

// A value part of a hash tree read back: exactly one encoded value.
Result<Value> decode_value_part(const IndexTree& tree, KeyBytes part) {
  Reader in(part);
  auto v = decode_value(in);
  if (!v) return Unexpected(corrupt("index tree {} holds a key that does not decode: {}", tree.name(), v.error().text()));
  if (!in.at_end()) return Unexpected(corrupt("index tree {} holds a key of more than one value", tree.name()));
  return std::move(*v);
}

// For keys too short to end in a node id, which the two full scans must reject before splitting a
// key into value part and id.
EngineError short_key(const IndexTree& tree, std::size_t size) {
  return corrupt("index tree {} holds a key of {} bytes", tree.name(), size);
}

}  // namespace

const Posting* HashMemoryIndex::find(const Value& value) const {
  // This shortcut is right only while the counts are exact: a count that fell too low would hide
  // values that are still in the maps.
  if (kinds[static_cast<std::size_t>(value.kind())] == 0) return nullptr;
  if (value.is(Value::Kind::Int)) {
    // Negative integers are keyed by their two's complement bits, so -1 is looked up as 2^64 - 1.
    // for_each casts back the same way.
    const auto it = ints.find(static_cast<std::uint64_t>(value.as_int()));
    return it == ints.end() ? nullptr : &it->second;
  }
  const auto it = map.find(value);
  return it == map.end() ? nullptr : &it->second;
}

// The caller is expected to post a node into the result. A posting left empty still counts as a
// held value until drop_if_empty removes it.
Posting& HashMemoryIndex::entry(const Value& value) {
  const auto counted = [&](auto inserted) -> Posting& {
    // Counts values, not nodes: a second node under the same value finds the existing posting and
    // leaves the count alone.
    if (inserted.second) ++kinds[static_cast<std::size_t>(value.kind())];
    return inserted.first->second;
  };
  if (value.is(Value::Kind::Int)) return counted(ints.try_emplace(static_cast<std::uint64_t>(value.as_int())));
  return counted(map.try_emplace(value));
}

void HashMemoryIndex::drop_if_empty(const Value& value) {
  const Posting* p = find(value);
  if (p == nullptr || !p->empty()) return;
  if (value.is(Value::Kind::Int)) {
    ints.erase(static_cast<std::uint64_t>(value.as_int()));
  } else {
    map.erase(value);
  }
  // Undoes the one increment made by entry when the posting was created. The early return above
  // keeps an absent or non-empty posting from reaching it.
  --kinds[static_cast<std::size_t>(value.kind())];
}

void HashMemoryIndex::remove(const Value& value, NodeId node) {
  const auto kind = static_cast<std::size_t>(value.kind());
  if (kinds[kind] == 0) return;
  const auto take = [&](auto& postings, auto it) {
    if (it == postings.end()) return;
    posting_remove(it->second, node);
    // While other nodes share the value, both the posting and the count for its kind stay. If
    // nodes 3 and 7 hold it, removing 3 changes neither; removing 7 then drops both.
    if (!it->second.empty()) return;
    postings.erase(it);
    --kinds[kind];
  };
  if (value.is(Value::Kind::Int)) {
    take(ints, ints.find(static_cast<std::uint64_t>(value.as_int())));
  } else {
    take(map, map.find(value));
  }
}

// Both refusals, for NaN and for an oversized key, come before any change to the index, so a
// refused value leaves the entry as it was.
Result<> HashIndexSet::insert_at(Entry& entry, LabelId label, PropKeyId key, const Value& value, NodeId node) {
  if (is_nan(value)) return Unexpected(cannot_index_nan());
  if (auto* mem = std::get_if<HashMemoryIndex>(&entry)) {
    // The maps have no key limit of their own. The size the value would have as a tree key is
    // checked anyway, so that the in-memory form refuses such values too.
    if (!key_always_fits(value)) {
      QDB_TRY(check_index_key_size_lazily([&] { return hash_tree_name(label, key); },
                                           index_key_size({&value, 1}, true)));
    }
    posting_add(mem->entry(value), node);
    return {};
  }
  IndexTree& tree = std::get<IndexTree>(entry);
  // The node id is part of the key, so nodes sharing a value get separate keys, and the size check
  // has to cover value and id together.
  const ByteBuf k = hash_tree_key(value, node);
  QDB_TRY(check_index_key_size(tree.name(), k.size()));
  return tree.insert(k);
}

// Needs no NaN or size check, because insert_at never let such a value in.
void HashIndexSet::remove_at(Entry& entry, const Value& value, NodeId node) {
  if (auto* mem = std::get_if<HashMemoryIndex>(&entry)) {
    mem->remove(value, node);
    return;
  }
  std::get<IndexTree>(entry).remove(hash_tree_key(value, node));
}

Result<> HashIndexSet::hash_insert(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  Entry* entry = find(LabelPropKey{label, key});
  // Without an index for the pair there is nothing to maintain, so this is a success and not an
  // error.
  if (entry == nullptr) return {};
  return insert_at(*entry, label, key, value, node);
}

void HashIndexSet::hash_remove(LabelId label, PropKeyId key, const Value& value, NodeId node) {
  if (Entry* entry = find(LabelPropKey{label, key})) remove_at(*entry, value, node);
}

Result<> HashIndexSet::hash_replace(std::span<const LabelId> labels, PropKeyId key, const Value* old_value,
                                    const Value* new_value, NodeId node) {
  // Each index's probes for both values most likely miss the cache: all
  // are asked for before the first one is made.
  const auto ahead = [&](Entry& entry) {
    if (const auto* mem = std::get_if<HashMemoryIndex>(&entry)) {
      if (old_value != nullptr) mem->prefetch(*old_value);
      if (new_value != nullptr) mem->prefetch(*new_value);
    }
  };
  return for_each_label_index(labels, key, ahead, [&](LabelId label, Entry& entry) -> Result<> {
    // The removal must come first. If old and new value are equal, inserting first and then
    // removing would leave the node out of the index. When insert_at refuses the new value, the
    // old one is already gone from this index.
    if (old_value != nullptr) remove_at(entry, *old_value, node);
    if (new_value != nullptr) return insert_at(entry, label, key, *new_value, node);
    return {};
  });
}

Result<std::optional<std::vector<NodeId>>> HashIndexSet::hash_seek(LabelId label, PropKeyId key,
                                                                   const Value& value) const {
  std::vector<NodeId> ids;
  if (!QDB_TRY(hash_seek_into(label, key, value, ids))) return std::nullopt;
  return ids;
}

Result<bool> HashIndexSet::hash_seek_into(LabelId label, PropKeyId key, const Value& value,
                                          std::vector<NodeId>& out) const {
  // Cleared before the look-up, so ids from an earlier seek do not survive a false result. After a
  // failed scan the list may hold the ids read so far and must not be used as an answer.
  out.clear();
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return false;
  if (const auto* mem = std::get_if<HashMemoryIndex>(entry)) {
    if (const Posting* p = mem->find(value)) p->append_to(out);
    return true;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto scan = scan_exact(std::get<IndexTree>(*entry), *v, value_key(value), [&](std::uint64_t id) {
    out.push_back(NodeId(id));
    return true;
  });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  return true;
}

// In memory this is the posting's size. In a tree the matching keys are walked and counted, so the
// cost grows with the number of nodes under the value.
std::optional<std::uint64_t> HashIndexSet::hash_seek_estimate(LabelId label, PropKeyId key, const Value& value) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<HashMemoryIndex>(entry)) {
    const Posting* p = mem->find(value);
    // An index that lacks the value gives 0, which is a real count; the empty optional is kept for
    // having no answer.
    return p == nullptr ? 0 : p->size();
  }
  const PageView* v = view();
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  auto scan = scan_exact(std::get<IndexTree>(*entry), *v, value_key(value), [&](std::uint64_t) {
    ++n;
    return true;
  });
  if (!scan) {
    // The return type has no room for an error, so noting it here is what keeps the failure from
    // being lost.
    note(std::move(scan.error()));
    return std::nullopt;
  }
  return n;
}

Result<std::optional<Value>> HashIndexSet::find_hash_duplicate(LabelId label, PropKeyId key) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<HashMemoryIndex>(entry)) {
    std::optional<Value> found;
    mem->for_each([&](const Value& value, const Posting& posting) {
      // The walk runs on after a hit, so the test of `found` keeps the first duplicate and avoids
      // copying later ones.
      if (!found && posting.size() > 1) found = value;
    });
    return found;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  const IndexTree& tree = std::get<IndexTree>(*entry);
  // Keys of one value part lie side by side, so the first part seen twice in
  // a row is a duplicate.
  std::string previous;
  bool have_previous = false;
  std::optional<std::string> duplicate;
  Result<> failure;
  // Compares value parts as bytes and leaves decoding for the end. For the keys (A, 3), (A, 7),
  // (B, 1) the second key repeats part A, so the scan stops there and A is the duplicate.
  auto scan = tree.range(*v, std::nullopt, [&](KeyBytes k) {
    if (k.size() < kIndexIdBytes) {
      // The callback can only say stop or go on, so the error is carried out in `failure`.
      failure = Unexpected(short_key(tree, k.size()));
      return false;
    }
    const std::string_view part = key_text(key_value_part(k));
    if (have_previous && part == previous) {
      // Copied, because `part` only views the key handed to this call and is decoded after the
      // scan.
      duplicate.emplace(part);
      return false;
    }
    previous.assign(part);
    have_previous = true;
    return true;
  });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  // Has to be checked as well as the scan's own result: a scan stopped by the callback does not
  // itself report the short key.
  if (!failure) return Unexpected(note(std::move(failure.error())));
  if (!duplicate) return std::nullopt;
  auto value = decode_value_part(tree, key_bytes(*duplicate));
  if (!value) return Unexpected(note(std::move(value.error())));
  return std::optional<Value>(std::move(*value));
}

// The order of the entries depends on the form: key order from a tree, but no particular order
// from the maps.
Result<std::optional<std::vector<HashEntry>>> HashIndexSet::hash_entries(LabelId label, PropKeyId key) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  std::vector<HashEntry> out;
  if (const auto* mem = std::get_if<HashMemoryIndex>(entry)) {
    // No value is in both maps, since integers go only to `ints`, so the sum is the exact number
    // of entries.
    out.reserve(mem->ints.size() + mem->map.size());
    mem->for_each([&](const Value& value, const Posting& posting) { out.push_back({value, ids_of(posting)}); });
    return out;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  const IndexTree& tree = std::get<IndexTree>(*entry);
  std::vector<std::pair<std::string, std::vector<NodeId>>> groups;
  Result<> failure;
  auto scan = tree.range(*v, std::nullopt, [&](KeyBytes k) {
    if (k.size() < kIndexIdBytes) {
      failure = Unexpected(short_key(tree, k.size()));
      return false;
    }
    const std::string_view part = key_text(key_value_part(k));
    // Keys with the same value part are adjacent, so comparing with the last group is enough. (A,
    // 3), (A, 7), (B, 1) become A with 3 and 7, and B with 1.
    if (groups.empty() || groups.back().first != part) groups.emplace_back(std::string(part), std::vector<NodeId>{});
    groups.back().second.push_back(NodeId(key_id(k)));
    return true;
  });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  if (!failure) return Unexpected(note(std::move(failure.error())));
  out.reserve(groups.size());
  // Decoding waits until the scan is over, so a value is decoded once however many nodes share it.
  // One part that does not decode fails the whole call, with no partial list returned.
  for (auto& [part, ids] : groups) {
    auto value = decode_value_part(tree, key_bytes(part));
    if (!value) return Unexpected(note(std::move(value.error())));
    out.push_back({std::move(*value), std::move(ids)});
  }
  return out;
}

Result<std::optional<NodeId>> HashIndexSet::find_hash_conflict(LabelId label, PropKeyId key, const Value& value,
                                                               NodeId node) const {
  const Entry* entry = find(LabelPropKey{label, key});
  if (entry == nullptr) return std::nullopt;
  std::optional<NodeId> other;
  // The node being written may already hold the value, which is no conflict, so its own id is
  // passed over. The first other id is kept and false ends the walk, however many nodes share the
  // value.
  auto visit = [&](NodeId id) {
    if (id == node) return true;
    other = id;
    return false;
  };
  if (const auto* mem = std::get_if<HashMemoryIndex>(entry)) {
    if (const Posting* p = mem->find(value)) p->for_each(visit);
    return other;
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto scan = scan_exact(std::get<IndexTree>(*entry), *v, value_key(value),
                         [&](std::uint64_t id) { return visit(NodeId(id)); });
  if (!scan) return Unexpected(note(std::move(scan.error())));
  return other;
}

}  // namespace qdb
