// The storage codecs against msgpack-c doing the same job: encoding into a
// reused buffer, and decoding into the library's own value form (our Value or
// Mutation; msgpack's object tree in its zone). skip_value is measured against
// decode_value over the same bytes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "bench_ratio.h"
#include "storage/mutation_codec.h"
#include "storage/value_codec.h"

namespace {

using qdb::ByteBuf;
using qdb::Mutation;
using qdb::Reader;
using qdb::Value;

QDB_BENCH_GOAL("encode_set_node_prop", 1.5, "msgpack-c");
QDB_BENCH_GOAL("decode_set_node_prop", 1.5, "msgpack-c");
QDB_BENCH_GOAL("encode_string_100", 1.5, "msgpack-c");
QDB_BENCH_GOAL("decode_string_100", 1.5, "msgpack-c");
QDB_BENCH_GOAL("encode_list_1k", 1.5, "msgpack-c");
QDB_BENCH_GOAL("decode_list_1k", 1.5, "msgpack-c");
// The reference here is our own decoder on the same bytes, not msgpack-c.
QDB_BENCH_GOAL("skip_value", 0.33, "decode_value");

// Both libraries encode and decode these same three numbers.
constexpr std::uint64_t kNode = 12345;
constexpr std::uint32_t kKey = 7;
constexpr std::int64_t kSmallInt = 42;

const std::string& text_100() {
  static const std::string s(100, 'q');
  return s;
}

// Integers of about five stored bytes each: a list of about 1 KiB.
const std::vector<std::int64_t>& ints_1k() {
  static const std::vector<std::int64_t> v = [] {
    std::mt19937_64 rng(1);
    std::vector<std::int64_t> out(200);
    // Values run from 16,777,216 to 1,090,519,039, all above 16 bits and below 32. msgpack stores
    // each as a tag and four bytes, so 200 of them with a 3-byte array header make 1,003 bytes.
    for (auto& x : out) x = static_cast<std::int64_t>(rng() % (1u << 30)) + (1 << 24);
    return out;
  }();
  return v;
}

// Our side's form of ints_1k(), so both libraries work on the same numbers.
Value list_1k() {
  std::vector<Value> items;
  for (auto x : ints_1k()) items.push_back(Value::integer(x));
  return Value::list(std::move(items));
}

// A node's properties as a property record holds them.
Value property_record() {
  // A mix of short and long strings, scalars and a nested list, so that decoding has to build many
  // separate Values which skipping can pass over.
  qdb::ValueMap m;
  m.set("name", Value::string("Ada Lovelace"));
  m.set("bio", Value::string(std::string(120, 'b')));
  m.set("born", Value::date(qdb::DateVal{-56000}));
  m.set("age", Value::integer(36));
  m.set("score", Value::float64(0.875));
  m.set("email", Value::string("ada@example.org"));
  m.set("tags", Value::list({Value::string("math"), Value::string("poetry"), Value::string("engines")}));
  m.set("active", Value::boolean(true));
  return Value::map(std::move(m));
}

// Prepares the input of the decoding benchmarks, which call it ahead of their timed loop.
ByteBuf encoded(const Value& v) {
  ByteBuf out;
  qdb::encode_value(out, v);
  return out;
}

// ---- a small-int SetNodeProp ----

struct RefSetProp {
  // The plain fields of the mutation: what the reference encodes from and what it decodes back
  // into.
  std::uint64_t node;
  std::uint32_t key;
  std::int64_t value;
};


void encode_set_node_prop_ours(benchmark::State& state) {
  // Built once outside the loop, so only the encoding is timed.
  const Mutation m = Mutation::SetNodeProp{qdb::NodeId{kNode}, qdb::PropKeyId{kKey}, Value::integer(kSmallInt)};
  ByteBuf out;
  for (auto _ : state) {
    // Empties the buffer for the next round, so each one writes a single mutation and the buffer
    // does not grow with the iterations.
    out.clear();
    qdb::encode_mutation(out, m);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the bytes written as observed; otherwise it could drop stores that
    // the next round overwrites.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(encode_set_node_prop_ours)->Name("encode_set_node_prop/ours");

void encode_set_node_prop_ref(benchmark::State& state) {
  // The fields come from memory, as a mutation's do, not as constants.
  RefSetProp p{kNode, kKey, kSmallInt};
  msgpack::sbuffer buf;
  for (auto _ : state) {
    // The compiler must assume p was changed here, so it reloads the fields every round and cannot
    // precompute the output.
    benchmark::DoNotOptimize(p);
    buf.clear();
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The header announces four elements, and exactly four must follow: a small leading number and
    // the three fields. Each integer takes its shortest form, so 12345 needs 3 bytes and the whole
    // array 1 + 1 + 3 + 1 + 1 = 7.
    pk.pack_array(4);
    pk.pack_uint8(7);
    pk.pack_uint64(p.node);
    pk.pack_uint32(p.key);
    pk.pack_int64(p.value);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(encode_set_node_prop_ref)->Name("encode_set_node_prop/ref");

void decode_set_node_prop_ours(benchmark::State& state) {
  ByteBuf bytes;
  qdb::encode_mutation(bytes, Mutation::SetNodeProp{qdb::NodeId{kNode}, qdb::PropKeyId{kKey}, Value::integer(kSmallInt)});
  for (auto _ : state) {
    // A new Reader each round, because decoding moves it forward; a used one would already stand
    // at the end of the bytes.
    Reader r(bytes);
    auto m = qdb::decode_mutation(r);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(decode_set_node_prop_ours)->Name("decode_set_node_prop/ours");

void decode_set_node_prop_ref(benchmark::State& state) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(4).pack_uint8(7).pack_uint64(kNode).pack_uint32(kKey).pack_int64(kSmallInt);
  for (auto _ : state) {
    // The handle owns the zone in which the unpacked objects live, so it has to outlive the
    // reference o taken from it.
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    const msgpack::object& o = oh.get();
    // Element 0 is the leading number, so the fields start at 1. as<>() checks type and range and
    // throws if the stored number does not fit, which gives the reference a typed result as our
    // decoder does.
    RefSetProp p{o.via.array.ptr[1].as<std::uint64_t>(), o.via.array.ptr[2].as<std::uint32_t>(),
                 o.via.array.ptr[3].as<std::int64_t>()};
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(decode_set_node_prop_ref)->Name("decode_set_node_prop/ref");

// ---- a 100-byte string ----

void encode_string_100_ours(benchmark::State& state) {
  const Value v = Value::string(text_100());
  ByteBuf out;
  for (auto _ : state) {
    out.clear();
    qdb::encode_value(out, v);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(encode_string_100_ours)->Name("encode_string_100/ours");

void encode_string_100_ref(benchmark::State& state) {
  const std::string& s = text_100();
  msgpack::sbuffer buf;
  for (auto _ : state) {
    buf.clear();
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // This writes only the length header, two bytes for a length of 100; the body call must then
    // supply exactly that many bytes.
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(encode_string_100_ref)->Name("encode_string_100/ref");

void decode_string_100_ours(benchmark::State& state) {
  const ByteBuf bytes = encoded(Value::string(text_100()));
  for (auto _ : state) {
    Reader r(bytes);
    // The result is built and destroyed within the round, so freeing the string is part of the
    // time, as freeing the zone is for msgpack.
    auto v = qdb::decode_value(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(decode_string_100_ours)->Name("decode_string_100/ours");

void decode_string_100_ref(benchmark::State& state) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, text_100());
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    // Passing on the pointer is enough, since unpack() has already built the object by then.
    benchmark::DoNotOptimize(oh.get().via.str.ptr);
  }
}
BENCHMARK(decode_string_100_ref)->Name("decode_string_100/ref");

// ---- a list of about 1 KiB ----

void encode_list_1k_ours(benchmark::State& state) {
  const Value v = list_1k();
  ByteBuf out;
  for (auto _ : state) {
    out.clear();
    qdb::encode_value(out, v);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The encoded size after the last round, reported next to the time so that the compactness of
  // the two formats can be compared.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(encode_list_1k_ours)->Name("encode_list_1k/ours");

void encode_list_1k_ref(benchmark::State& state) {
  const auto& ints = ints_1k();
  msgpack::sbuffer buf;
  for (auto _ : state) {
    buf.clear();
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The element count comes first and must equal the number of integers packed after it.
    pk.pack_array(static_cast<std::uint32_t>(ints.size()));
    for (auto x : ints) pk.pack_int64(x);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(encode_list_1k_ref)->Name("encode_list_1k/ref");

void decode_list_1k_ours(benchmark::State& state) {
  const ByteBuf bytes = encoded(list_1k());
  for (auto _ : state) {
    Reader r(bytes);
    auto v = qdb::decode_value(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(decode_list_1k_ours)->Name("decode_list_1k/ours");

void decode_list_1k_ref(benchmark::State& state) {
  // Packing the vector as a whole gives the same array of integers as the element-wise loop in
  // encode_list_1k_ref().
  msgpack::sbuffer buf;
  msgpack::pack(buf, ints_1k());
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    benchmark::DoNotOptimize(oh.get().via.array.ptr);
  }
}
BENCHMARK(decode_list_1k_ref)->Name("decode_list_1k/ref");

// ---- skip_value against decode_value ----

void skip_value_ours(benchmark::State& state) {
  const ByteBuf bytes = encoded(property_record());
  for (auto _ : state) {
    Reader r(bytes);
    // Moves the Reader past one whole value, nested ones included, and hands back only whether
    // that worked instead of a Value.
    auto ok = qdb::skip_value(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(skip_value_ours)->Name("skip_value/ours");

void skip_value_ref(benchmark::State& state) {
  // The same record as in skip_value_ours(), so the two times differ only by what is done with the
  // bytes.
  const ByteBuf bytes = encoded(property_record());
  for (auto _ : state) {
    Reader r(bytes);
    auto v = qdb::decode_value(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(skip_value_ref)->Name("skip_value/ref");

// The hardest case for skipping, shown without a goal: decoding a list of
// integers allocates only the list, so skipping saves little but the Values.
void skip_int_list_ours(benchmark::State& state) {
  const ByteBuf bytes = encoded(list_1k());
  for (auto _ : state) {
    Reader r(bytes);
    auto ok = qdb::skip_value(r);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(skip_int_list_ours)->Name("skip_int_list/ours");

void skip_int_list_ref(benchmark::State& state) {
  // The same bytes as on the skipping side; the difference is the cost of building the list and
  // its 200 Values.
  const ByteBuf bytes = encoded(list_1k());
  for (auto _ : state) {
    Reader r(bytes);
    auto v = qdb::decode_value(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(skip_int_list_ref)->Name("skip_int_list/ref");


}  // namespace
