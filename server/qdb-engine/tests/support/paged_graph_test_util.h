// paged_graph_test_util.h: a paged graph on the fault file system for tests,
// with a way to publish its delta as stored state through the structures'
// own writers (each part frozen, written into one generation, committed) and
// to reopen the graph over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paged/paged_graph.h"
#include "paged/segments.h"
#include "storage/mutation_codec.h"
#include "structs_test_util.h"

namespace qdb::testing {

class GraphHarness {
 public:
  explicit GraphHarness(std::uint32_t max_pack_pages = 32768, std::uint64_t cache_bytes = 64 << 20)
      : harness(max_pack_pages, cache_bytes) {
    reopen();
  }

  void reopen() {
    graph.reset();
    auto g = PagedGraph::open_store(harness.store);
    ASSERT_TRUE(g) << g.error().to_string();
    graph = std::move(*g);
  }

  // Writes every part of the graph's delta into a new generation, then
  // reopens the graph over it: what the graph read from its delta it must now
  // read from its pages.
  Result<> publish() {
    PagedGraph& g = *graph;
    auto b = QDB_TRY(harness.store->begin_flush(g.watermark() + 1));
    QDB_TRY(g.node_records().begin_flush());
    auto nodes = g.node_records().flush_copy();
    QDB_TRY(nodes.write_flush(b));
    QDB_TRY(g.rel_records().begin_flush());
    auto rels = g.rel_records().flush_copy();
    QDB_TRY(rels.write_flush(b));
    const auto lists = QDB_TRY(g.adjacency().begin_flush());
    AdjacencyStores stores = g.adjacency_stores();
    QDB_TRY(flush_adjacency(stores, b, *lists, 2));
    TokenDictionary dictionary = g.dictionary().flush_copy();
    QDB_TRY(g.blobs().begin_flush());
    BlobStore blobs = g.blobs().flush_copy();
    for (EntityKind kind : {EntityKind::Node, EntityKind::Rel}) {
      const auto frozen = QDB_TRY(g.properties(kind).begin_flush());
      std::optional<std::uint32_t> store_id = g.properties(kind).store_id();
      PropertyFlush f{b,
                      kind == EntityKind::Node ? kNodePropertiesStore : kRelPropertiesStore,
                      store_id,
                      *frozen,
                      dictionary.shapes(),
                      blobs,
                      2};
      f.fresh = g.properties(kind).frozen_fresh().get();
      QDB_TRY(flush_properties(f));
    }
    QDB_TRY(blobs.write_flush(b));
    for (BitmapFamily family : {BitmapFamily::Label, BitmapFamily::Type, BitmapFamily::FreeSlots}) {
      TokenBitmaps& set = g.bitmaps(family);
      QDB_TRY(set.begin_flush());
      TokenBitmaps copy = set.flush_copy();
      QDB_TRY(write_bitmap_stores(copy, b, *set.frozen()));
    }
    QDB_TRY(write_dictionary(dictionary, b));
    QDB_TRY(write_stream(b, StoreKind::Meta, g.meta().store_id, g.meta().segments,
                         encode_graph_meta({g.node_count(), g.rel_count()})));
    ByteBuf schema;
    for (const Mutation& m : g.schema().mutations) encode_mutation(schema, m);
    QDB_TRY(write_stream(b, StoreKind::Schema, g.schema().store_id, g.schema().segments,
                         std::vector<std::uint8_t>(schema.data(), schema.data() + schema.size())));
    QDB_TRY(b.commit());
    reopen();
    return {};
  }

  StoreHarness harness;
  std::unique_ptr<PagedGraph> graph;

 private:
  static Result<> write_stream(GenerationBuilder& b, StoreKind kind, std::optional<std::uint32_t> id,
                               std::uint64_t segments, const std::vector<std::uint8_t>& bytes) {
    if (!id) id = QDB_TRY(b.add_named(kind, ""));
    QDB_TRY(write_store_segments(b, *id, bytes, segments));
    return {};
  }
};

}  // namespace qdb::testing
