/*
 * Checks that pending property maps, flushed into chunks of 1024 entities, read back whole and key
 * by key. PropDb ties a page store, a token dictionary and a blob store together: set and clear
 * change the pending maps and a plain map model in step, flush writes them through copies of the
 * dictionary and blobs, and holds compares the store with the model. Some tests compare pack files
 * byte for byte between one worker and eight. The later ones build or damage single records and
 * chunks by hand and pin the exact error texts.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "page_test_util.h"
#include "paged/property_records.h"
#include "storage/value_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Model = std::map<std::uint64_t, std::map<std::uint32_t, Value>>;

// Unwraps a result or ends the process: with no value to return, the error is reported first so
// that the abort has a visible cause.
template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    std::abort();
  }
  return std::move(*r);
}

// A page store with the property store of nodes, its shapes and blobs.
struct PropDb {
  // The order of these members matters, as they are initialized in it: the store needs the file
  // system and cache, and the dictionary and blobs load from the store's reader. The file system
  // is held here so that reopen finds the same files.
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(std::uint64_t{256} << 20);
  std::shared_ptr<PageStore> store = testing::open_store(fs, cache);
  TokenDictionary dict = must(TokenDictionary::load(store->reader()));
  BlobStore blobs = must(BlobStore::open(store->reader()));
  // Empty until the property store exists. flush passes it into PropertyFlush, and tests use it
  // right after their first flush, so flush_properties has to fill it in.
  std::optional<std::uint32_t> store_id;
  // Maps an entity to its complete new properties, not to a change of them. An entity present with
  // an empty map is to lose its stored record.
  PendingProperties pending;

  void reopen() {
    // The old store is let go before another is opened on the same files. Pending maps are not
    // touched here, so what was not flushed stays pending.
    store.reset();
    store = testing::open_store(fs, cache);
    const PageView view = store->reader();
    dict = must(TokenDictionary::load(view));
    blobs = must(BlobStore::open(view));
    const StoreEntry* e = view.generation->find_store(StoreKind::Properties, kNodePropertiesStore);
    store_id = e ? std::optional(e->id) : std::nullopt;
  }

  // Sets a property as the graph does: an encoding longer than 4096 bytes goes to a blob.
  void set(std::uint64_t entity, std::uint32_t key, const Value& v, Model& model) {
    ByteBuf enc;
    encode_value(enc, v);
    PropertyMap& map = pending[entity];
    // An empty map means the entity is new to this flush or was just cleared. After a clear the
    // model has no entry either, so the old properties do not come back.
    if (map.empty()) {
      if (auto it = model.find(entity); it != model.end()) {
        for (const auto& [k, old] : it->second) map.emplace(k, old);  // the complete new map
      }
    }
    // The limit is on the encoded value, not its text: 4093 characters encode to 4096 bytes and
    // stay inline. The model keeps the full value in both cases, so holds also checks that blob
    // references are resolved.
    map[key] = enc.size() > kMaxInlineValue ? PropertyValue(BlobRef{blobs.put(enc)}) : PropertyValue(v);
    model[entity][key] = v;
    // The graph interns an entity's key list when it changes, in the live dictionary.
    std::vector<std::uint32_t> keys;
    for (const auto& [k, x] : map) keys.push_back(k);
    ASSERT_TRUE(dict.shapes().intern(keys));
  }
  void clear(std::uint64_t entity, Model& model) {
    // The empty map has to stay in pending. Erasing the entry instead would tell the flush
    // nothing, and the stored record would survive.
    pending[entity] = {};
    model.erase(entity);
  }

  Result<std::uint64_t> flush(std::size_t threads = available_threads(), bool shapes_interned = false) {
    auto b = store->begin_flush(store->list_stores().watermark + 1);
    if (!b) return Unexpected(b.error());
    // The flush adds shapes and spilled records to copies of the dictionary and blob store, and
    // the live ones learn the outcome through end_flush. For the blobs, begin_flush comes before
    // the copy.
    TokenDictionary dcopy = dict.flush_copy();
    if (auto r = blobs.begin_flush(); !r) return Unexpected(r.error());
    BlobStore bcopy = blobs.flush_copy();
    PropertyFlush f{*b, kNodePropertiesStore, store_id, pending, dcopy.shapes(), bcopy, threads, shapes_interned};
    auto pages = flush_properties(f);
    // The order matters: flush_properties may add to both copies, so they are written after it,
    // and the commit comes last. The chain stops at the first failure, so a partly written flush
    // is not committed.
    bool ok = pages.has_value() && bcopy.write_flush(*b).has_value() && write_dictionary(dcopy, *b).has_value() &&
              b->commit().has_value();
    dict.end_flush(dcopy, ok);
    blobs.end_flush(&bcopy, ok);
    // Pending maps are dropped only after a commit, which leaves a failed flush free to be tried
    // again.
    if (ok) pending.clear();
    if (!pages) return pages;
    if (!ok) return Unexpected(EngineError::query("flush failed"));
    return pages;
  }

  ::testing::AssertionResult holds(const Model& model) {
    const PageView view = store->reader();
    // Before the first flush there is no store id to dereference, and an empty model expects
    // nothing from it.
    if (model.empty() && !store_id) return ::testing::AssertionSuccess();
    for (const auto& [entity, props] : model) {
      auto got = read_stored_properties(view, *store_id, dict.shapes(), blobs, entity);
      if (!got) return ::testing::AssertionFailure() << "entity " << entity << ": " << got.error().to_string();
      // Comparing the whole maps catches a surplus key as well as a lost or changed one.
      if (*got != props) return ::testing::AssertionFailure() << "entity " << entity << " reads other properties";
      for (const auto& [key, value] : props) {
        auto one = read_stored_property(view, *store_id, dict.shapes(), blobs, entity, key);
        // Three layers are checked in turn: the read succeeded, the key was found, and the value
        // is the expected one.
        if (!one || !*one || **one != value) return ::testing::AssertionFailure() << "entity " << entity << " key " << key;
      }
      // No test sets key 999. Asking for it must succeed with an empty answer rather than fail.
      auto absent = read_stored_property(view, *store_id, dict.shapes(), blobs, entity, 999);
      if (!absent || *absent) return ::testing::AssertionFailure() << "entity " << entity << " has key 999";
    }
    return ::testing::AssertionSuccess();
  }
};

Value text(std::size_t n, char c = 'x') { return Value::string(std::string(n, c)); }

TEST(PropertyRecordsTest, RoundTripsThroughFlushAndReopen) {
  const std::uint64_t seed = testing::test_seed();
  // Puts the seed into each failure message, so a failing random run can be repeated.
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  PropDb db;
  Model model;
  auto value = [&]() -> Value {
    switch (rng() % 6) {
      case 0: return Value::integer(static_cast<std::int64_t>(rng()));
      case 1: return Value::float64(static_cast<double>(rng() % 1000) / 8);
      case 2: return text(rng() % 40, 'a');
      case 3: return text(3000 + rng() % 3000, 'b');  // some values past 4096 bytes: blobs
      case 4: return Value::list({Value::integer(1), text(5)});
      default: return Value::boolean(rng() % 2);
    }
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Dense ids (40 chunks: the parallel pass) and sparse ones far apart.
    for (int i = 0; i < 3000; ++i) {
      // About three quarters of the ids fall below 40960, which is 40 chunks of 1024. The rest
      // spread over a hundred million ids, where a chunk seldom holds more than one entity.
      const std::uint64_t entity = rng() % 4 == 0 ? rng() % 100000000 : rng() % 40960;
      if (rng() % 10 == 0) {
        // Many of the ids cleared here were never stored, so the flush also meets removals that
        // have nothing to remove.
        db.clear(entity, model);
        continue;
      }
      const int keys = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < keys; ++k) db.set(entity, static_cast<std::uint32_t>(rng() % 12), value(), model);
    }
    // Even rounds flush on eight workers and odd ones on one. The reopen follows the odd rounds,
    // so each later parallel flush builds on a store just loaded from its files.
    auto pages = db.flush(round % 2 == 0 ? 8 : 1);
    ASSERT_TRUE(pages) << pages.error().to_string();
    ASSERT_TRUE(db.holds(model));
    if (round % 2 == 1) {
      db.reopen();
      ASSERT_TRUE(db.holds(model));
    }
  }
}

// Every pack file of a store, by name.
std::map<std::string, std::vector<std::uint8_t>> pack_files(FileSystem& fs) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const std::string& name : must(fs.list("/db/packs"))) {
    auto file = must(fs.open("/db/packs/" + name, OpenMode::Read));
    std::vector<std::uint8_t>& bytes = out[name];
    bytes.resize(must(file->size()));
    // A short read would leave zeros at the end of the buffer and spoil the comparison, so the
    // count is checked too. Keying by name makes a missing or extra pack show as a difference.
    EXPECT_EQ(must(file->read_at(0, bytes)), bytes.size());
  }
  return out;
}

// Pending maps of many chunks with their shapes interned: the chunks they
// touch are gathered on several threads, and each must be rebuilt, one left
// empty removed, into the very packs a serial flush writes.
TEST(PropertyRecordsTest, ManyChunksFlushAlikeOnOneWorkerAndOnEight) {
  std::map<std::string, std::vector<std::uint8_t>> serial;
  // One worker has to come first, since its packs are what the run on eight is compared with.
  for (const std::size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    PropDb db;
    Model model;
    for (std::uint64_t e = 0; e < 40 * kPropertyChunkEntities; ++e) db.set(e, 1 + e % 3, Value::integer(e), model);
    // Chunks of one entity each, so that one missed anywhere shows.
    for (std::uint64_t c = 0; c < 600; ++c) db.set((100 + 3 * c) * kPropertyChunkEntities + c, 2, text(5), model);
    // Passing true promises that the key lists are already interned, which holds because set
    // interns each one.
    ASSERT_TRUE(db.flush(threads, true));
    ASSERT_TRUE(db.holds(model));
    // Entities 7168 to 8191 make up chunk 7. With all of them cleared, the chunk must vanish from
    // the store instead of staying as an empty page.
    for (std::uint64_t e = 7 * kPropertyChunkEntities; e < 8 * kPropertyChunkEntities; ++e) {
      if (model.contains(e)) db.clear(e, model);
    }
    for (std::uint64_t e = 1; e < 40 * kPropertyChunkEntities; e += 97) {
      // Chunk 7 is left out, as a single property set there would keep it alive.
      if (e / kPropertyChunkEntities != 7) db.set(e, 4, text(3), model);
    }
    ASSERT_TRUE(db.flush(threads, true));
    EXPECT_FALSE(*PageStore::locate_page(db.store->reader(), *db.store_id, 7));
    EXPECT_TRUE(db.holds(model));
    auto packs = pack_files(*db.fs);
    if (threads == 1) {
      serial = std::move(packs);
    } else {
      EXPECT_TRUE(packs == serial);
    }
  }
}

// On several workers the pages of the chunks go out while later chunks are
// still encoded, unless the top chunk is not written: then they go out
// together. Both must leave exactly the packs a flush on one worker leaves.
TEST(PropertyRecordsTest, ParallelFlushesWriteTheBytesOfASerialOne) {
  constexpr std::uint64_t kChunk = kPropertyChunkEntities;
  struct Case {
    const char* name;
    // The changes made between the first and the second flush. It is the second flush that meets
    // the situation the case is named for.
    void (*second)(PropDb&, Model&);
  };
  const Case kCases[] = {
      {"every chunk written, the tree grows a level",
       [](PropDb& db, Model& m) {
         // A step of 89 is well under 1024, so each of the 40 chunks gets at least eleven changes
         // and none is skipped.
         for (std::uint64_t e = 3; e < 40 * kChunk; e += 89) db.set(e, 4, text(2), m);
         db.set(600 * kChunk + 1, 1, Value::integer(1), m);
       }},
      {"the top chunk emptied",
       [](PropDb& db, Model& m) {
         for (std::uint64_t e = 5; e < 39 * kChunk; e += 89) db.set(e, 4, text(2), m);
         // Clears what the line above may have set in no chunk but its own: the sets stop below
         // chunk 39, and the whole of that top chunk is emptied.
         for (std::uint64_t e = 39 * kChunk; e < 40 * kChunk; ++e) db.clear(e, m);
       }},
      {"chunks emptied and spilled in the middle",
       [](PropDb& db, Model& m) {
         for (std::uint64_t e = 7; e < 40 * kChunk; e += 89) db.set(e, 4, text(2), m);
         // Comes after the sets on purpose. A clear replaces the pending map with an empty one,
         // while a later set would put records back into chunk 12.
         for (std::uint64_t e = 12 * kChunk; e < 13 * kChunk; ++e) db.clear(e, m);
         db.set(20 * kChunk + 9, 5, text(3000, 'p'), m);  // with text(3000) of the first flush: spilled
         db.set(21 * kChunk + 1, 1, Value::integer(2), m);  // spilled again, its old blob released
       }},
      {"the top chunk spilled",
       [](PropDb& db, Model& m) {
         for (std::uint64_t e = 11; e < 40 * kChunk; e += 89) db.set(e, 4, text(2), m);
         db.set(39 * kChunk + 4, 5, text(3000, 'q'), m);
         // One text of 3000 bytes fits a record inline. The second takes this record past 4096
         // bytes, so it spills.
         db.set(39 * kChunk + 4, 6, text(3000, 'r'), m);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<std::uint8_t>> serial;
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(threads);
      PropDb db;
      Model model;
      for (std::uint64_t e = 0; e < 40 * kChunk; ++e) db.set(e, 1 + e % 3, Value::integer(e), model);
      db.set(20 * kChunk + 9, 2, text(3000, 'a'), model);
      // Two texts of 3000 bytes in one record make it spill in the first flush already, while the
      // entity above, with one such text, stays inline until its case adds another.
      db.set(21 * kChunk + 1, 2, text(3000, 'b'), model);
      db.set(21 * kChunk + 1, 3, text(3000, 'c'), model);
      ASSERT_TRUE(db.flush(threads, false));
      c.second(db, model);
      ASSERT_TRUE(db.flush(threads, false));
      ASSERT_TRUE(db.holds(model));
      auto packs = pack_files(*db.fs);
      if (threads == 1) {
        serial = std::move(packs);
      } else {
        EXPECT_TRUE(packs == serial);
      }
    }
  }
}

TEST(PropertyRecordsTest, RecordsPast4096BytesSpillAndShrinkBack) {
  PropDb db;
  Model model;
  db.set(0, 1, text(4092), model);  // shape id 1 byte + 4095: exactly 4096
  // The value itself encodes to 4096 bytes, so set does not send it to a blob. The shape id then
  // brings the record to 4097, and it is the record that spills.
  db.set(1, 1, text(4093), model);  // 4097: spilled
  ASSERT_TRUE(db.flush());
  const PageView view = db.store->reader();
  auto handle = PageStore::locate_page(view, *db.store_id, 0);
  ASSERT_TRUE(handle && *handle);
  const auto payload = *ExtentHeader::parse(**handle);
  const auto inline_record = *property_chunk_record(payload, 0);
  EXPECT_EQ(inline_record.size(), 4096u);
  EXPECT_FALSE(*read_spill_reference(inline_record));
  const auto spilled = *property_chunk_record(payload, 1);
  ASSERT_GE(spilled.size(), 6u);
  // As a varint these five bytes are 0x10 shifted left by 28, or 2^32. No 32-bit shape id reaches
  // that, so it can mark a spilled record; the blob id follows it.
  EXPECT_EQ(std::vector<std::uint8_t>(spilled.begin(), spilled.begin() + 5),
            (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80, 0x10}));
  // Kept from before the rewrite, because afterwards the record no longer names this blob.
  const std::uint64_t old_blob = **read_spill_reference(spilled);
  EXPECT_TRUE(db.holds(model));

  // The parallel pass defers a chunk whose old spilled record changes.
  db.set(1, 1, Value::integer(7), model);
  {
    // This builder only serves to plan the task and is dropped uncommitted at the end of the
    // block. The change stays pending for the real flush below.
    auto b = db.store->begin_flush(db.store->list_stores().watermark + 1);
    PropertyFlush f{*b, kNodePropertiesStore, db.store_id, db.pending, db.dict.shapes(), db.blobs, 8};
    auto task = property_chunk_task(f, 0);
    ASSERT_TRUE(task) << task.error().to_string();
    EXPECT_EQ(task->kind, PropertyChunkTask::Kind::Deferred);
  }
  ASSERT_TRUE(db.flush());
  EXPECT_TRUE(db.holds(model));
  EXPECT_FALSE(*db.blobs.read(db.store->reader(), old_blob));  // released with the old record
  db.reopen();
  EXPECT_TRUE(db.holds(model));
}

TEST(PropertyRecordsTest, AChunkLeftEmptyIsRemoved) {
  PropDb db;
  Model model;
  db.set(5, 1, Value::integer(1), model);
  // 2000 / 1024 is 1, so this entity sits in the second chunk and must be left alone when the
  // first one goes.
  db.set(2000, 1, Value::integer(2), model);
  ASSERT_TRUE(db.flush());
  db.clear(5, model);
  ASSERT_TRUE(db.flush());
  const PageView view = db.store->reader();
  EXPECT_FALSE(*PageStore::locate_page(view, *db.store_id, 0));
  EXPECT_TRUE(*PageStore::locate_page(view, *db.store_id, 1));
  EXPECT_EQ(*read_stored_property(view, *db.store_id, db.dict.shapes(), db.blobs, 5, 1), std::nullopt);
  EXPECT_TRUE(db.holds(model));
}

TEST(PropertyRecordsTest, AShapeMissingFromAnInternedTableIsCorrupt) {
  PropDb db;
  // Written straight into pending, since set would intern the key list and there would be nothing
  // to refuse.
  db.pending[3][7] = PropertyValue(Value::integer(1));  // its shape {7} was never interned
  auto b = db.store->begin_flush(1);
  ASSERT_TRUE(b);
  TokenDictionary dcopy = db.dict.flush_copy();
  BlobStore bcopy = db.blobs.flush_copy();
  PropertyFlush f{*b, kNodePropertiesStore, db.store_id, db.pending, dcopy.shapes(), bcopy, 1, true};
  auto r = flush_properties(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt data: a property shape was not interned before the flush");
  // Nothing was committed, so the dictionary is told that its flush failed.
  db.dict.end_flush(dcopy, false);
}

TEST(PropertyRecordsTest, RecordDecoderCases) {
  // Id 0 belongs to the empty set, so the first list interned gets 1.
  SetTable shapes;
  ASSERT_TRUE(shapes.intern(std::vector<std::uint32_t>{4}));      // shape 1
  ASSERT_TRUE(shapes.intern(std::vector<std::uint32_t>{2, 4, 9}));  // shape 2
  ByteBuf rec;
  // A record is its shape id followed by the values in the shape's key order, without the keys:
  // here a text for key 2, blob 77 for key 4 and -5 for key 9. Reading key 9 has to step over both
  // earlier values.
  write_varint(rec, 2);
  encode_value(rec, text(3));
  rec.push_back(kBlobValueByte);
  write_varint(rec, 77);
  encode_value(rec, Value::integer(-5));
  EXPECT_EQ(std::get<BlobRef>(**read_record_property(shapes, rec, 4)), BlobRef{77});
  EXPECT_EQ(std::get<Value>(**read_record_property(shapes, rec, 9)), Value::integer(-5));
  EXPECT_FALSE(*read_record_property(shapes, rec, 3));
  ByteBuf single;
  write_varint(single, 1);
  single.push_back(0xEE);  // never decoded: the shape lacks the key asked for
  EXPECT_FALSE(*read_record_property(shapes, single, 5));

  auto spill_of = [](std::initializer_list<std::uint8_t> b) { return read_spill_reference(std::vector<std::uint8_t>(b)); };
  EXPECT_FALSE(*spill_of({0x7F, 0x00}));                         // shape 127
  EXPECT_FALSE(*spill_of({0x80, 0x80, 0x80, 0x80, 0x01}));       // shape 2^28: read, not 2^32
  EXPECT_EQ(*spill_of({0x80, 0x80, 0x80, 0x80, 0x10, 0x05}), 5u);
  // The marker is complete but no blob id follows. The expected text speaks of an adjacency list
  // although this is a property record.
  auto cut = spill_of({0x80, 0x80, 0x80, 0x80, 0x10});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "corrupt data: adjacency list is truncated");
  ByteBuf unknown;
  write_varint(unknown, 3);  // = number of shapes (empty set, 1, 2)
  auto r = read_record_property(shapes, unknown, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt data: property record names unknown shape 3");
  ByteBuf trailing = single;
  trailing.clear();
  write_varint(trailing, 1);
  encode_value(trailing, Value::integer(1));
  // One byte more than the shape accounts for. The whole-record reader must refuse it instead of
  // ignoring it.
  trailing.push_back(0);
  EXPECT_EQ(read_record_properties(shapes, trailing).error().to_string(),
            "corrupt data: property record has trailing bytes");
}

// Handlers for encoding one chunk by hand: shape 1 for every key list, no spills.
class NoSpill final : public SpillHandler {
 public:
  // The largest record encoded with these handlers is 4004 bytes, below the 4096 at which records
  // spill, so the refusal does not get in the way.
  std::optional<std::uint64_t> store(std::span<const std::uint8_t>) override { return std::nullopt; }
  bool release(std::uint64_t) override { return false; }
};
class OneShape final : public ShapeHandler {
 public:
  // Matches the records written by hand in these tests, which carry shape id 1 and a single value.
  Result<std::uint32_t> shape(std::span<const std::uint32_t>) override { return 1u; }
};

// A chunk in the wide table form, records given by entity.
std::vector<std::uint8_t> wide_chunk(const std::map<std::uint64_t, std::vector<std::uint8_t>>& records) {
  std::vector<std::uint8_t> c(kPropertyOffsetTable, 0);
  for (std::uint64_t i = 0; i < kPropertyChunkEntities; ++i) {
    // Offsets count from the end of the table. An entity without a record adds no bytes, so its
    // offset equals the next one, which is how a reader sees it as empty. The data pointer is
    // taken anew each time because the insert below may move the buffer.
    store_u32(c.data() + 4 * i, static_cast<std::uint32_t>(c.size() - kPropertyOffsetTable));
    if (auto it = records.find(i); it != records.end()) c.insert(c.end(), it->second.begin(), it->second.end());
  }
  // One offset more than there are entities: it gives the end of record 1023.
  store_u32(c.data() + 4 * kPropertyChunkEntities, static_cast<std::uint32_t>(c.size() - kPropertyOffsetTable));
  return c;
}

TEST(PropertyRecordsTest, ChunksUnder64KiBOfRecordsTakeTheNarrowTable) {
  NoSpill spill;
  OneShape shapes;
  auto record = [](std::int64_t v) {
    ByteBuf r;
    write_varint(r, 1);
    encode_value(r, Value::integer(v));
    return std::vector<std::uint8_t>(r.begin(), r.end());
  };
  auto vec = [](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
  // A chunk as earlier releases wrote it: it reads, and its unchanged
  // records are carried into the narrow table of its rewrite.
  const auto old = wide_chunk({{0, record(2014)}, {5, record(-3)}, {1023, record(1 << 20)}});
  for (const auto& [i, v] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 2014}, {5, -3}, {1023, 1 << 20}}) {
    EXPECT_EQ(vec(must(property_chunk_record(old, i))), record(v)) << i;
  }
  EXPECT_TRUE(must(property_chunk_record(old, 6)).empty());
  PendingProperties pending;
  pending[7][1] = Value::integer(7);
  // The old chunk holds entities 0, 5 and 1023. Removing 5 and adding 7 leaves three records, of
  // which 0 and 1023 are carried over unchanged.
  pending[5] = {};
  ByteBuf out;
  const auto r = must(encode_property_chunk(pending, std::span<const std::uint8_t>(old), 0, out, spill, shapes));
  EXPECT_EQ(r.count, 3u);
  ASSERT_EQ(out.size(), kNarrowPropertyOffsetTable + record(2014).size() + record(7).size() + record(1 << 20).size());
  EXPECT_EQ(out[0], kNarrowPropertyChunk);
  testing::expect_golden("property_chunk_narrow.bin", out);
  // Copied because out is used again for the large chunk below.
  const std::vector<std::uint8_t> narrow(out.begin(), out.end());
  for (const auto& [i, v] : std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 2014}, {7, 7}, {1023, 1 << 20}}) {
    EXPECT_EQ(vec(must(property_chunk_record(narrow, i))), record(v)) << i;
  }
  EXPECT_TRUE(must(property_chunk_record(narrow, 5)).empty());

  // Records of 64 KiB or more keep the wide table, which their offsets need.
  PendingProperties large;
  // 17 records of 4004 bytes come to 68068, more than a 16-bit offset can express.
  for (std::uint64_t i = 0; i < 17; ++i) large[i * 60][1] = text(4000);
  ASSERT_TRUE(encode_property_chunk(large, std::nullopt, 0, out, spill, shapes));
  EXPECT_GT(out.size(), kPropertyOffsetTable + 65535);
  // The first offset of a wide table is 0, so its first byte is 0 too. That byte is what tells the
  // two forms apart.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(must(property_chunk_record(std::span<const std::uint8_t>(out.data(), out.size()), 960)).size(), 4004u);

  // A damaged narrow table is refused as a wide one is.
  std::vector<std::uint8_t> short_narrow(kNarrowPropertyOffsetTable - 1, 0);
  short_narrow[0] = kNarrowPropertyChunk;
  EXPECT_EQ(property_chunk_record(short_narrow, 0).error().to_string(), "corrupt data: chunk is truncated");
  EXPECT_EQ(encode_property_chunk(pending, std::span<const std::uint8_t>(short_narrow), 0, out, spill, shapes)
                .error()
                .to_string(),
            "corrupt data: property chunk is truncated");
  std::vector<std::uint8_t> bad(narrow.begin(), narrow.end());
  // Behind the one mark byte come offsets of two bytes each, and number 1024 is the end of record
  // 1023.
  store_u16(bad.data() + 1 + 2 * 1024, 9999);  // the end past the records
  EXPECT_EQ(property_chunk_record(bad, 1023).error().to_string(), "corrupt data: chunk offsets are invalid");
}

TEST(PropertyRecordsTest, NarrowAndWideChunksReadThroughTheStore) {
  // Relationship-like records (one small integer) take the narrow table and
  // one page per chunk; long texts the wide one. Both read back whole, by
  // key, and after a reopen, and a rewrite of one entity keeps the rest.
  PropDb db;
  Model model;
  for (std::uint64_t i = 0; i < 1024; ++i) db.set(i, 1, Value::integer(1980 + static_cast<std::int64_t>(i % 45)), model);
  // These records run from 4028 to 4051 bytes, so none spills, but the 24 together take about
  // 97000 bytes and need the wide table.
  for (std::uint64_t i = 1024; i < 1048; ++i) db.set(i, 2, text(3000 + i), model);
  ASSERT_TRUE(db.flush());
  const PageView view = db.store->reader();
  auto narrow = PageStore::locate_page(view, *db.store_id, 0);
  ASSERT_TRUE(narrow && *narrow);
  EXPECT_EQ((*narrow)->page_count(), 1u);
  EXPECT_EQ(ExtentHeader::parse(**narrow)->front(), kNarrowPropertyChunk);
  auto wide = PageStore::locate_page(view, *db.store_id, 1);
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ(ExtentHeader::parse(**wide)->front(), 0);
  EXPECT_TRUE(db.holds(model));
  // Rewrites the narrow chunk, and the clear below rewrites the wide one, so both forms are also
  // read back as the old chunk of a rewrite.
  db.set(512, 3, Value::boolean(true), model);
  db.clear(1030, model);
  ASSERT_TRUE(db.flush());
  db.reopen();
  EXPECT_TRUE(db.holds(model));
}

TEST(PropertyRecordsTest, DamagedOldChunksAreRefused) {
  class NoSpill final : public SpillHandler {
   public:
    std::optional<std::uint64_t> store(std::span<const std::uint8_t>) override { return std::nullopt; }
    bool release(std::uint64_t) override { return false; }
  } spill;
  class OneShape final : public ShapeHandler {
   public:
    Result<std::uint32_t> shape(std::span<const std::uint32_t>) override { return 1u; }
  } shapes;
  PendingProperties pending;
  pending[3][1] = Value::integer(1);
  ByteBuf out;
  // One byte less than the 1025 four-byte offsets of a wide table. The zeros keep the first byte
  // from marking it as narrow.
  std::vector<std::uint8_t> short_chunk(4099);
  EXPECT_EQ(encode_property_chunk(pending, short_chunk, 0, out, spill, shapes).error().to_string(),
            "corrupt data: property chunk is truncated");
  std::vector<std::uint8_t> bad(4100 + 4);
  // Offset 2 ends record 1 and starts record 2, but only four bytes of data follow the table.
  // Neither entity is pending, so the check must cover records that are merely carried over.
  bad[4 * 2] = 9;  // offset 2 past the data
  EXPECT_EQ(encode_property_chunk(pending, bad, 0, out, spill, shapes).error().to_string(),
            "corrupt data: property chunk offsets are invalid");
}

}  // namespace
}  // namespace qdb
