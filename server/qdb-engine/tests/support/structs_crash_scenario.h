// structs_crash_scenario.h: the structures of a paged graph together (record
// chunks, a slot table, blobs, the token dictionary, label bitmaps), a seeded
// workload over them, one flush that writes them all into one generation,
// and a snapshot of everything a reader sees, to compare generations whole.
#pragma once

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "paged/bitmap_store.h"
#include "paged/blob_store.h"
#include "paged/record_chunks.h"
#include "paged/slot_table.h"
#include "paged/token_dictionary.h"
#include "structs_test_util.h"

namespace qdb::testing {

// Holds one of each paged structure and takes them together through opening, changing, flushing
// and reading back. apply_workload leaves changes pending in the structures, flush_all writes
// copies of them into a single generation and reports the outcome to each, and capture reads the
// state through a page view into plain containers that compare with ==. The caller passes the same
// set of blob ids to apply_workload and capture, because capture finds blobs only by the ids in
// it.
struct Structures {
  NodeChunkStore nodes;
  RelChunkStore rels;
  SlotTable column;
  BlobStore blobs;
  TokenDictionary dictionary;
  BitmapStoreSet labels;

  static Result<Structures> open(const PageView& view) {
    return Structures{NodeChunkStore::open(view),
                      RelChunkStore::open(view),
                      SlotTable::open(view, "column").first,
                      QDB_TRY(BlobStore::open(view)),
                      QDB_TRY(TokenDictionary::load(view)),
                      QDB_TRY(BitmapStoreSet::open(view, StoreKind::LabelBitmap))};
  }
};

// Writes every structure's pending changes in one generation, as the paged
// graph's flush does, and ends each structure's flush with the outcome.
inline Result<> flush_all(PageStore& store, Structures& s, std::uint64_t watermark) {
  // The dictionary has no begin_flush here; its part starts with flush_copy below.
  QDB_TRY(s.nodes.begin_flush());
  QDB_TRY(s.rels.begin_flush());
  QDB_TRY(s.column.begin_flush());
  QDB_TRY(s.blobs.begin_flush());
  QDB_TRY(s.labels.begin_flush());
  // The write works on copies, and each copy goes back to its structure in the end_flush or
  // finish_flush call below.
  NodeChunkStore nodes = s.nodes.flush_copy();
  RelChunkStore rels = s.rels.flush_copy();
  ColumnFlushParticipant columns;
  columns.tables.push_back(s.column.flush_copy());
  BlobStore blobs = s.blobs.flush_copy();
  TokenDictionary dictionary = s.dictionary.flush_copy();
  BitmapStoreSet labels = s.labels.flush_copy();
  const auto label_changes = s.labels.frozen();
  // QDB_TRY returns from the enclosing function, so the lambda confines an early exit to the
  // writing. Without it a failed write would skip the end_flush calls, and the structures would
  // not learn that their changes were not published. The builder is also destroyed before those
  // calls.
  auto written = [&]() -> Result<> {
    GenerationBuilder b = QDB_TRY(store.begin_flush(watermark));
    QDB_TRY(nodes.write_flush(b));
    QDB_TRY(rels.write_flush(b));
    QDB_TRY(write_bitmap_stores(labels, b, *label_changes));
    QDB_TRY(blobs.write_flush(b));
    QDB_TRY(columns.write(b));
    QDB_TRY(write_dictionary(dictionary, b));
    QDB_TRY(b.commit());
    return {};
  }();
  // True only when the commit went through as well, since the lambda returns a value after it.
  const bool ok = written.has_value();
  s.nodes.end_flush(&nodes, ok);
  s.rels.end_flush(&rels, ok);
  s.column.end_flush(&columns.tables[0], ok);
  s.blobs.end_flush(&blobs, ok);
  s.dictionary.end_flush(dictionary, ok);
  s.labels.finish_flush(&labels, ok);
  return written;
}

// Everything a reader of the structures sees.
struct Snapshot {
  std::map<std::uint64_t, PagedNodeRecord> nodes;
  std::map<std::uint64_t, PagedRelRecord> rels;
  std::map<std::uint64_t, std::vector<std::uint8_t>> column;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blobs;
  std::array<std::vector<std::string>, 3> names;
  std::vector<TokenSet> label_sets;
  // A token without members has no entry here, while label_counts gets one for each token whose
  // count could be read.
  std::map<std::uint32_t, std::vector<std::uint64_t>> labels;
  std::map<std::uint32_t, std::uint64_t> label_counts;
  bool operator==(const Snapshot&) const = default;
};

// The workload sets these tokens and capture reads the same ones; a label set under another token
// would be missing from the snapshot.
inline constexpr std::uint32_t kLabels[] = {1, 2, 3};

// Every read goes through the structures; a read error fails the test.
inline Snapshot capture(const Structures& s, const PageView& view, const std::set<std::uint64_t>& blob_ids) {
  Snapshot out;
  // Records a failure without stopping, so capture still collects the rest; the returned flag
  // guards the uses of a result's value.
  auto ok = [](const auto& r) {
    EXPECT_TRUE(r) << r.error().to_string();
    return r.has_value();
  };
  ok(s.nodes.for_each(view, [&](std::uint64_t id, const PagedNodeRecord& r) -> Result<WalkStep> {
    out.nodes[id] = r;
    return WalkStep::Continue;
  }));
  ok(s.rels.for_each(view, [&](std::uint64_t id, const PagedRelRecord& r) -> Result<WalkStep> {
    out.rels[id] = r;
    return WalkStep::Continue;
  }));
  ok(s.column.for_each(view, [&](std::uint64_t slot, std::span<const std::uint8_t> b) {
    // The span is only a view of the bytes, so the snapshot takes its own copy.
    out.column[slot] = std::vector<std::uint8_t>(b.begin(), b.end());
    return true;
  }));
  for (const std::uint64_t id : blob_ids) {
    auto b = s.blobs.read(view, id);
    // apply_workload keeps the id of a removed blob in the set, so a read can succeed and find
    // nothing; such ids are left out.
    if (ok(b) && *b) out.blobs[id] = ***b;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const TokenTable& t = s.dictionary.tokens(static_cast<TokenKind>(k));
    for (std::uint32_t id = 0; id < t.size(); ++id) out.names[k].push_back(t.name(id));
  }
  for (std::uint32_t id = 0; id < s.dictionary.label_sets().size(); ++id) {
    out.label_sets.push_back(s.dictionary.label_sets().set(id));
  }
  for (const std::uint32_t token : kLabels) {
    BitmapCursor c = s.labels.cursor(view, token);
    while (auto id = c.next()) out.labels[token].push_back(*id);
    // The loop ends on an empty value, so the error is asked for separately; otherwise a walk cut
    // short could pass for a complete one.
    EXPECT_FALSE(c.error());
    auto n = s.labels.token_count(view, token);
    if (ok(n)) out.label_counts[token] = *n;
  }
  return out;
}

// Seeded changes to every structure; the ids of the blobs it made go to
// `blob_ids`.
inline void apply_workload(Structures& s, const PageView& view, std::mt19937_64& rng, std::set<std::uint64_t>& blob_ids,
                           int ops) {
  for (int i = 0; i < ops; ++i) {
    switch (rng() % 7) {
      case 0: {
        // Two distant groups, 0 to 63 and 8192 to 8207, both small enough that later puts often
        // replace earlier records.
        const std::uint64_t id = rng() % 3 == 0 ? 8192 + rng() % 16 : rng() % 64;
        PagedNodeRecord r{static_cast<std::uint8_t>(rng() % 2), static_cast<std::uint32_t>(rng() % 4),
                          static_cast<std::uint32_t>(rng() % 5), static_cast<std::uint32_t>(rng() % 100), 0};
        EXPECT_TRUE(s.nodes.put(id, r));
        break;
      }
      case 1: {
        const std::uint64_t id = rng() % 5000;
        EXPECT_TRUE(s.rels.put(id, PagedRelRecord{kRecordLive, 0, static_cast<std::uint32_t>(rng() % 3), rng() % 64, rng()}));
        break;
      }
      case 2:
        s.column.put(rng() % 200, payload(rng(), rng() % 4 == 0 ? 0 : rng() % 3000));
        break;
      case 3:
        if (!blob_ids.empty() && rng() % 3 == 0) {
          // The id stays in blob_ids, so it can be picked and removed again.
          s.blobs.remove(*std::next(blob_ids.begin(), static_cast<long>(rng() % blob_ids.size())));
        } else {
          blob_ids.insert(s.blobs.put(payload(rng(), rng() % 4 == 0 ? 20000 : rng() % 200)));
        }
        break;
      case 4:
        // At most 50 names for each kind, so many calls intern a name that is already there.
        EXPECT_TRUE(s.dictionary.intern_token(static_cast<TokenKind>(rng() % 3), fmt::format("t{}", rng() % 50)));
        break;
      case 5: {
        // The two ids can be equal or in descending order, so intern also gets lists that are
        // unsorted or hold a duplicate.
        std::vector<std::uint32_t> ids{static_cast<std::uint32_t>(rng() % 6), static_cast<std::uint32_t>(rng() % 6)};
        EXPECT_TRUE(s.dictionary.label_sets().intern(ids));
        break;
      }
      default: {
        // About a quarter of the runs start eight below 524288, which is 2 to the power 19, so a
        // run of 10 covers 524280 to 524289 and crosses it.
        const std::uint64_t first = rng() % 4 == 0 ? 524280 : rng() % 40000;
        const std::uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 600 : 10);
        const std::uint32_t token = kLabels[rng() % 3];
        // About a quarter of the runs clear the label, often on ids that never had it.
        const bool member = rng() % 4 != 0;
        for (std::uint64_t id = first; id < first + n; ++id) EXPECT_TRUE(s.labels.set(view, token, id, member));
        break;
      }
    }
  }
}

}  // namespace qdb::testing
