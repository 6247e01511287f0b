// flush_test_util.h: everything a paged graph answers, read into plain maps
// (records, properties, adjacency by direction, label and type members,
// counts), so a flushed, reopened or rebuilt graph can be compared whole with
// what it held before; and a recording FlushableStore.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "paged/paged_graph.h"

namespace qdb::testing {

// Reads a paged graph into plain maps, so that two states can be compared with ==. dump_graph
// walks the records first, because properties and adjacency are then read for the ids it found,
// and must_dump turns a failed read into a test failure and an empty dump. RecordingStore is
// separate from this: it takes part in a flush as a store and logs the calls it receives.
struct GraphDump {
  std::map<std::uint64_t, PagedNodeRecord> nodes;
  std::map<std::uint64_t, PagedRelRecord> rels;
  std::map<std::uint64_t, std::map<std::uint32_t, std::string>> node_props, rel_props;
  std::map<std::uint64_t, std::vector<std::uint64_t>> out, in;
  std::map<std::uint32_t, std::vector<std::uint64_t>> labels, types;
  std::uint64_t node_count = 0, rel_count = 0;
  std::uint64_t label_tokens = 0, type_tokens = 0, key_tokens = 0;

  // The defaulted form compares every field, so a field added to the struct joins the comparison
  // by itself.
  friend bool operator==(const GraphDump&, const GraphDump&) = default;
};

inline std::vector<std::uint64_t> drain(BitmapCursor c) {
  std::vector<std::uint64_t> out;
  while (auto id = c.next()) out.push_back(*id);
  // The loop ends when next() gives nothing, so the error is checked afterwards to tell a failed
  // read from the end.
  EXPECT_FALSE(c.error());
  return out;
}

// Values compare by their debug text, which tells every variant apart.
inline Result<std::map<std::uint32_t, std::string>> dump_props(const PagedGraph& g, EntityKind kind, std::uint64_t id) {
  std::map<std::uint32_t, std::string> out;
  for (std::uint32_t key : QDB_TRY(g.property_keys(kind, id))) {
    auto v = QDB_TRY(g.property_value(kind, id, key));
    // A key that is listed but has no value stays visible in the dump instead of being dropped.
    out[key] = v ? v->debug_string() : "<missing>";
  }
  return out;
}

inline Result<GraphDump> dump_graph(const PagedGraph& g) {
  GraphDump d;
  QDB_TRY(g.for_each_node([&](std::uint64_t id, const PagedNodeRecord& r) -> Result<WalkStep> {
    d.nodes[id] = r;
    return WalkStep::Continue;
  }));
  QDB_TRY(g.for_each_relationship([&](std::uint64_t id, const PagedRelRecord& r) -> Result<WalkStep> {
    d.rels[id] = r;
    return WalkStep::Continue;
  }));
  for (const auto& [id, r] : d.nodes) {
    auto props = QDB_TRY(dump_props(g, EntityKind::Node, id));
    if (!props.empty()) d.node_props[id] = std::move(props);
    for (std::uint8_t dir : {kOutgoing, kIncoming}) {
      std::vector<std::uint64_t> rels;
      QDB_TRY(g.read_dense_adjacency(id, RelFilter{dir, std::nullopt}, rels));
      // Sorted, so that two graphs listing the same relationships in a different order compare
      // equal.
      std::sort(rels.begin(), rels.end());
      if (!rels.empty()) (dir == kOutgoing ? d.out : d.in)[id] = std::move(rels);
    }
  }
  for (const auto& [id, r] : d.rels) {
    auto props = QDB_TRY(dump_props(g, EntityKind::Rel, id));
    if (!props.empty()) d.rel_props[id] = std::move(props);
  }
  d.label_tokens = g.dictionary().tokens(TokenKind::Label).size();
  d.type_tokens = g.dictionary().tokens(TokenKind::RelType).size();
  d.key_tokens = g.dictionary().tokens(TokenKind::PropKey).size();
  // Token ids are taken to run from 0 to the count minus one: with three labels, bitmaps 0, 1 and
  // 2 are read. A token without members gets no entry but still counts in label_tokens.
  for (std::uint32_t t = 0; t < d.label_tokens; ++t) {
    auto ids = drain(g.token_bitmap(BitmapFamily::Label, t));
    if (!ids.empty()) d.labels[t] = std::move(ids);
  }
  for (std::uint32_t t = 0; t < d.type_tokens; ++t) {
    auto ids = drain(g.token_bitmap(BitmapFamily::Type, t));
    if (!ids.empty()) d.types[t] = std::move(ids);
  }
  // These are the graph's own counters, not the sizes of the maps, so a counter that drifted shows
  // up as a difference.
  d.node_count = g.node_count();
  d.rel_count = g.rel_count();
  return d;
}

inline GraphDump must_dump(const PagedGraph& g) {
  auto d = dump_graph(g);
  EXPECT_TRUE(d) << d.error().to_string();
  return d ? *d : GraphDump{};
}

// A flushable store that records what the flush asked of it.
class RecordingStore final : public FlushableStore {
 public:
  class Handle final : public StoreFlushHandle {
   public:
    // The handle keeps a plain pointer, so the store must outlive it.
    explicit Handle(RecordingStore* owner) : owner_(owner) {}
    Result<std::uint64_t> write(GenerationBuilder&) override {
      owner_->log.push_back("write " + owner_->name);
      return owner_->pages;
    }

   private:
    RecordingStore* owner_;
  };

  // Stores given the same vector record their calls in one sequence, which shows the order across
  // stores. The vector must outlive them.
  explicit RecordingStore(std::string n, std::vector<std::string>& shared_log) : name(std::move(n)), log(shared_log) {}

  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override {
    log.push_back("begin " + name);
    // The attempt is logged before the refusal, so a failed begin still leaves its "begin" line.
    if (fail_begin) return Unexpected(EngineError::io("store " + name + " refuses"));
    return std::unique_ptr<StoreFlushHandle>(std::make_unique<Handle>(this));
  }
  void finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) override {
    // For a store named t, a flush that succeeds with its handle logs "finish t handle ok"; a null
    // handle gives "none" instead.
    log.push_back(std::string("finish ") + name + (handle ? " handle " : " none ") + (success ? "ok" : "failed"));
  }
  std::uint64_t delta_bytes() const override { return 0; }

  std::string name;
  std::vector<std::string>& log;
  bool fail_begin = false;
  std::uint64_t pages = 0;
};

}  // namespace qdb::testing
