// The whole-database stream: the mutations that rebuild this database from
// empty, in the order replay needs them (tokens, nodes, relationships,
// tables, schema). Checkpoints, restores, conversions and dumps all write
// it, so a read error anywhere ends the stream: skipping an element that
// merely failed to read would lose it for good.
#include <algorithm>

#include "db/database.h"
#include "db/dumps.h"
#include "db/contents.h"
#include "db/read_versions.h"
#include "db/storage_guard.h"
#include "paged/paged_graph.h"
#include "storage/mutation_codec.h"
#include "storage/value_codec.h"
#include "store/property_store.h"

namespace qdb {
namespace {

bool is_not_found(const EngineError& e) {
  return e.kind() == EngineError::Kind::NodeNotFound || e.kind() == EngineError::Kind::RelNotFound;
}

// The property table a direct read may walk entry by entry: none through a
// view, nor when the values live in the log (the hybrid form).
const PropTable<Value>* resident_table(const DatabaseContents& c, bool viewed) {
  if (viewed || c.property_store_ == nullptr || c.property_store_->is_hybrid()) return nullptr;
  return &c.property_store_->resident();
}

}  // namespace

Result<std::vector<PropertyEntry>> Dumps::view_properties(const TxView& view, OwnerKind kind,
                                                              std::uint64_t id) const {
  const bool is_node = kind == OwnerKind::Node;
  const ElementRef owner = is_node ? ElementRef::node(NodeId(id)) : ElementRef::rel(RelId(id));
  std::vector<PropertyEntry> out;
  if (c_->paged_ == nullptr) {
    for (PropKeyId k : view.property_keys(kind, id)) {
      std::optional<Value> v = QDB_TRY(view.property(PropertyKey{owner, k}));
      if (v) out.push_back(PropertyEntry{k, std::move(*v)});
    }
    return out;
  }
  // A paged store keeps the live properties itself, out of the property
  // store's reach that the view reads: the kept versions decide, the paged
  // store answers the rest.
  const bool live = is_node ? c_->graph_.node_exists(NodeId(id)) : c_->graph_.rel_record(RelId(id)).has_value();
  std::vector<PropKeyId> live_keys;
  if (live) live_keys = QDB_TRY(db_.read_prop_keys(kind, id));
  std::vector<PropKeyId> keys = live_keys;
  auto add_kept = [&](const Versions& vs) {
    const auto& kept = is_node ? vs.node_prop_keys(NodeId(id)) : vs.rel_prop_keys(RelId(id));
    keys.insert(keys.end(), kept.begin(), kept.end());
  };
  if (view.snapshot()) add_kept(*view.sources().committed);
  if (view.pending()) add_kept(*view.pending());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::sort(live_keys.begin(), live_keys.end());
  for (PropKeyId k : keys) {
    const VersionKey vk = is_node ? VersionKey::node_property(NodeId(id), k) : VersionKey::rel_property(RelId(id), k);
    if (const Version* v = view.kept(vk)) {
      if (std::optional<Value> value = v->state.property_value()) out.push_back(PropertyEntry{k, std::move(*value)});
      continue;
    }
    if (!std::binary_search(live_keys.begin(), live_keys.end(), k)) continue;
    std::optional<Value> value = is_node ? QDB_TRY(db_.read_node_property(NodeId(id), k)) : QDB_TRY(db_.read_rel_property(RelId(id), k));
    if (!value) {
      if (c_->commit_log_ != nullptr) guard_.mark_failed();
      return Unexpected(corrupt("{} {} lists missing property key {}", is_node ? "node" : "relationship", id, k.value));
    }
    out.push_back(PropertyEntry{k, std::move(*value)});
  }
  return out;
}

Result<> Dumps::dump_tokens(const MutationSink& sink) const {
  for (std::size_t i = 0; i < c_->labels_.size(); ++i) QDB_TRY(sink(Mutation(Mutation::DefineLabel{c_->labels_.name(i)})));
  for (std::size_t i = 0; i < c_->rel_types_.size(); ++i) {
    QDB_TRY(sink(Mutation(Mutation::DefineRelType{c_->rel_types_.name(i)})));
  }
  for (std::size_t i = 0; i < c_->prop_keys_.size(); ++i) {
    QDB_TRY(sink(Mutation(Mutation::DefinePropKey{c_->prop_keys_.name(i)})));
  }
  return {};
}

namespace {

// Where a direct read puts an element's mutations: one by one into a sink
// that takes only those, else encoded into a batch buffer (a paged store's
// plain stored values copied as they are), handed over by pass() and
// whenever the buffer passes kPassBytes. A value that may raise the image's
// version (SnapshotFeatures), or a long one, goes one by one either way,
// after what the buffer held before it.
class BatchEmitter {
 public:
  explicit BatchEmitter(const MutationSink& sink) : sink_(sink), encoded_(sink.takes_encoded()) {}

  Result<> create_node(NodeId node) {
    return element([&] { return Mutation(Mutation::CreateNode{node}); }, [&] { encode_create_node(buf_, node); });
  }
  Result<> add_label(NodeId node, LabelId label) {
    return element([&] { return Mutation(Mutation::AddLabel{node, label}); },
                   [&] { encode_add_label(buf_, node, label); });
  }
  Result<> create_rel(RelId rel, RelTypeId type, NodeId start, NodeId end) {
    return element([&] { return Mutation(Mutation::CreateRel{rel, type, start, end}); },
                   [&] { encode_create_rel(buf_, rel, type, start, end); });
  }
  Result<> property(NodeId node, EncodedProperty& p) {
    return property_of(p, [&](ByteBuf& out) { encode_node_property_head(out, node, PropKeyId(p.key)); },
                       [&](Value v) { return Mutation(Mutation::SetNodeProp{node, PropKeyId(p.key), std::move(v)}); });
  }
  Result<> property(RelId rel, EncodedProperty& p) {
    return property_of(p, [&](ByteBuf& out) { encode_rel_property_head(out, rel, PropKeyId(p.key)); },
                       [&](Value v) { return Mutation(Mutation::SetRelProp{rel, PropKeyId(p.key), std::move(v)}); });
  }
  // A resident store's value, copied only when it goes one by one.
  Result<> property(NodeId node, PropKeyId key, const Value& v) {
    return resident_property(v, 7, node.value, key, [&] { return Mutation(Mutation::SetNodeProp{node, key, v}); });
  }
  Result<> property(RelId rel, PropKeyId key, const Value& v) {
    return resident_property(v, 11, rel.value, key, [&] { return Mutation(Mutation::SetRelProp{rel, key, v}); });
  }
  Result<> pass() {
    if (count_ == 0) return {};
    QDB_TRY(sink_.encoded(std::span<const std::uint8_t>(buf_.data(), buf_.size()), count_));
    buf_.clear();
    count_ = 0;
    return {};
  }

 private:
  // Bounds the batch a sink takes at once, whatever the elements hold.
  static constexpr std::size_t kPassBytes = std::size_t{256} << 10;
  // The longest text a resident value may carry into the batch: a sink takes
  // mutations of a few kilobytes at most there.
  static constexpr std::size_t kBatchText = 4096;

  // The kinds whose values raise no image's version.
  static bool is_plain(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
      case Value::Kind::Bool:
      case Value::Kind::Int:
      case Value::Kind::Float:
      case Value::Kind::String: return true;
      default: return false;
    }
  }

  Result<> counted() {
    ++count_;
    if (buf_.size() >= kPassBytes) return pass();
    return {};
  }

  // An element mutation: built for a sink that takes only those, else encoded.
  template <class Make, class Encode>
  Result<> element(Make&& make, Encode&& encode) {
    if (!encoded_) return sink_(make());
    encode();
    return counted();
  }

  template <class Head, class Make>
  Result<> property_of(EncodedProperty& p, Head&& head, Make&& make) {
    if (encoded_ && (!p.plain.empty() || is_plain(p.decoded()))) {
      head(buf_);
      if (p.plain.empty()) {
        encode_value(buf_, p.decoded());
      } else {
        buf_.append(p.plain.data(), p.plain.size());
      }
      return counted();
    }
    if (p.plain.empty()) {
      QDB_TRY(pass());
      return sink_(make(p.held != nullptr ? Value(*p.held) : std::move(p.value)));
    }
    Reader in(p.plain);
    return sink_(make(QDB_TRY(decode_value(in))));
  }

  template <class Make>
  Result<> resident_property(const Value& v, std::uint8_t opcode, std::uint64_t element, PropKeyId key, Make&& make) {
    if (encoded_ && is_plain(v) && (!v.is(Value::Kind::String) || v.as_string().size() <= kBatchText)) {
      detail::encode_property(buf_, opcode, element, key, v);
      return counted();
    }
    QDB_TRY(pass());
    return sink_(make());
  }

  const MutationSink& sink_;
  const bool encoded_;
  ByteBuf buf_;
  std::uint64_t count_ = 0;
};

// The properties of a live element of a resident store, in one walk of its
// entries instead of a key list and a look-up per key.
template <class Element>
Result<> resident_properties(const PropTable<Value>& table, OwnerKind kind, std::uint64_t id, BatchEmitter& out,
                             Element element) {
  Result<> r;
  table.for_each_owner_entry(kind, id, [&](PropKeyId key, const Value& value) {
    if (r) r = out.property(element, key, value);
  });
  return r;
}

// Read straight from a paged graph: the batch's records decoded chunk by
// chunk, labels from the graph's label-set lists, and the property chunks in
// id order, each chunk once, instead of one page-tree lookup per record or
// property. The pages enter the cache cold: a dump reads each of them once.
// A failed read (not the sink's failure) goes to `noted` first, as every
// durable read's does.
template <class Noted>
Result<> dump_paged_nodes(const PagedGraph& graph, std::uint64_t first, std::uint64_t end, const MutationSink& sink,
                          Noted&& noted) {
  const PageView view = graph.scan_view();
  std::vector<PagedGraph::NodeRecord> records(end - first);
  QDB_TRY(noted(graph.read_nodes(view, first, records)));
  const std::vector<std::vector<std::uint32_t>>& label_lists = graph.label_lists();
  PropertyChunkReader props = graph.property_reader(EntityKind::Node, view);
  std::vector<EncodedProperty> entries;
  BatchEmitter out(sink);
  for (std::uint64_t id = first; id < end; ++id) {
    const PagedGraph::NodeRecord& r = records[id - first];
    if (!r.live()) continue;
    if (r.label_set >= label_lists.size()) {
      return noted(Result<>(Unexpected(corrupt("node {} names unknown label set {}", id, r.label_set))));
    }
    const NodeId node(id);
    QDB_TRY(out.create_node(node));
    for (std::uint32_t l : label_lists[r.label_set]) QDB_TRY(out.add_label(node, LabelId(l)));
    QDB_TRY(noted(props.read_encoded(id, entries)));
    for (EncodedProperty& p : entries) QDB_TRY(out.property(node, p));
  }
  return out.pass();
}

template <class Noted>
Result<> dump_paged_rels(const PagedGraph& graph, std::uint64_t first, std::uint64_t end, const MutationSink& sink,
                         Noted&& noted) {
  const PageView view = graph.scan_view();
  std::vector<PagedGraph::RelRecord> records(end - first);
  QDB_TRY(noted(graph.read_relationships(view, first, records)));
  PropertyChunkReader props = graph.property_reader(EntityKind::Rel, view);
  std::vector<EncodedProperty> entries;
  BatchEmitter out(sink);
  for (std::uint64_t id = first; id < end; ++id) {
    const PagedGraph::RelRecord& r = records[id - first];
    if (!r.live()) continue;
    const RelId rel(id);
    QDB_TRY(out.create_rel(rel, RelTypeId(r.rel_type), NodeId(r.source), NodeId(r.target)));
    QDB_TRY(noted(props.read_encoded(id, entries)));
    for (EncodedProperty& p : entries) QDB_TRY(out.property(rel, p));
  }
  return out.pass();
}

}  // namespace

Result<> Dumps::dump_nodes(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end,
                              const MutationSink& sink) const {
  if (!ctx.filter && c_->paged_ != nullptr) {
    const auto noted = [this]<class T>(Result<T> r) -> Result<T> {
      if (!r) guard_.mark_failed();
      return r;
    };
    return dump_paged_nodes(*c_->paged_, first, end, sink, noted);
  }
  std::optional<TxView> view;
  if (ctx.filter) {
    ReadVersions reads = db_.read_versions();
    view.emplace(reads.view_sources(), reads.read_context(ctx.filter->version, ctx.filter->pending));
  }
  const PropTable<Value>* resident = resident_table(*c_, view.has_value());
  BatchEmitter out(sink);
  for (std::uint64_t id = first; id < end; ++id) {
    const NodeId node(id);
    std::vector<LabelId> labels;
    if (view) {
      auto got = view->node_labels(node);
      if (!got) {
        if (is_not_found(got.error())) continue;
        return Unexpected(std::move(got.error()));
      }
      labels = std::move(*got);
    } else {
      auto rec = c_->graph_.node_record(node);
      if (!rec) {
        if (is_not_found(rec.error())) continue;
        return Unexpected(std::move(rec.error()));
      }
      // A resident store is read only directly, never through a view.
      if (resident != nullptr) {
        QDB_TRY(out.create_node(node));
        for (LabelId l : rec->labels()) QDB_TRY(out.add_label(node, l));
        QDB_TRY(resident_properties(*resident, OwnerKind::Node, id, out, node));
        continue;
      }
      labels.assign(rec->labels().begin(), rec->labels().end());
    }
    QDB_TRY(sink(Mutation(Mutation::CreateNode{node})));
    for (LabelId l : labels) QDB_TRY(sink(Mutation(Mutation::AddLabel{node, l})));
    for (PropertyEntry& p : view ? QDB_TRY(view_properties(*view, OwnerKind::Node, id))
                                 : QDB_TRY(db_.read_properties(OwnerKind::Node, id))) {
      QDB_TRY(sink(Mutation(Mutation::SetNodeProp{node, p.key, std::move(p.value)})));
    }
  }
  return out.pass();
}

Result<> Dumps::dump_rels(const DumpReadContext& ctx, std::uint64_t first, std::uint64_t end,
                             const MutationSink& sink) const {
  if (!ctx.filter && c_->paged_ != nullptr) {
    const auto noted = [this]<class T>(Result<T> r) -> Result<T> {
      if (!r) guard_.mark_failed();
      return r;
    };
    return dump_paged_rels(*c_->paged_, first, end, sink, noted);
  }
  std::optional<TxView> view;
  if (ctx.filter) {
    ReadVersions reads = db_.read_versions();
    view.emplace(reads.view_sources(), reads.read_context(ctx.filter->version, ctx.filter->pending));
  }
  const PropTable<Value>* resident = resident_table(*c_, view.has_value());
  BatchEmitter out(sink);
  for (std::uint64_t id = first; id < end; ++id) {
    const RelId rel(id);
    RelRecord rec;
    if (view) {
      auto got = view->require_rel(rel);
      if (!got) {
        if (is_not_found(got.error())) continue;
        return Unexpected(std::move(got.error()));
      }
      rec = *got;
    } else {
      auto got = c_->graph_.rel_record(rel);
      if (!got) {
        if (is_not_found(got.error())) continue;
        return Unexpected(std::move(got.error()));
      }
      rec = *got;
    }
    if (resident != nullptr) {
      QDB_TRY(out.create_rel(rel, rec.type, rec.source, rec.target));
      QDB_TRY(resident_properties(*resident, OwnerKind::Rel, id, out, rel));
      continue;
    }
    QDB_TRY(sink(Mutation(Mutation::CreateRel{rel, rec.type, rec.source, rec.target})));
    for (PropertyEntry& p : view ? QDB_TRY(view_properties(*view, OwnerKind::Rel, id))
                                 : QDB_TRY(db_.read_properties(OwnerKind::Rel, id))) {
      QDB_TRY(sink(Mutation(Mutation::SetRelProp{rel, p.key, std::move(p.value)})));
    }
  }
  return out.pass();
}

Result<> Dumps::dump_schema(const MutationSink& sink) const {
  // Index definitions stand before and after the constraints as each kind
  // ranks them (restored images keep the order).
  std::vector<IndexDescription> indexes = c_->index_kinds_.describe();
  const auto after = std::find_if(indexes.begin(), indexes.end(), [&](const IndexDescription& d) {
    return c_->index_kinds_.claimant(d.create)->dump_rank() >= kConstraintsDumpRank;
  });
  std::vector<Mutation> out;
  for (auto it = indexes.begin(); it != after; ++it) out.push_back(std::move(it->create));
  for (const LabelPropKey& k : c_->constraints_.unique()) {
    out.push_back(Mutation(Mutation::CreateUniqueConstraint{k.label, k.prop}));
  }
  for (const LabelPropKey& k : c_->constraints_.existence()) {
    out.push_back(Mutation(Mutation::CreateExistenceConstraint{k.label, k.prop}));
  }
  for (const CompositeIndexKey& k : c_->constraints_.node_key()) {
    out.push_back(Mutation(Mutation::CreateNodeKeyConstraint{k.label, k.props}));
  }
  for (const LabelPropKey& k : c_->constraints_.element_unique()) {
    out.push_back(Mutation(Mutation::CreateElementUniqueConstraint{k.label, k.prop}));
  }
  for (const auto& [key, labels] : c_->constraints_.group_unique()) {
    out.push_back(
        Mutation(Mutation::CreateGroupUniqueConstraint{key, std::vector<LabelId>(labels.begin(), labels.end())}));
  }
  for (const auto& [k, t] : c_->constraints_.node_property_types()) {
    out.push_back(Mutation(Mutation::CreatePropertyTypeConstraint{false, k.label.value, k.prop, property_type_name(t)}));
  }
  for (const auto& [k, t] : c_->constraints_.rel_property_types()) {
    out.push_back(Mutation(Mutation::CreatePropertyTypeConstraint{true, k.type.value, k.prop, property_type_name(t)}));
  }
  for (auto it = after; it != indexes.end(); ++it) out.push_back(std::move(it->create));
  for (Mutation& m : out) QDB_TRY(sink(std::move(m)));
  return {};
}

// The table store as the mutations that rebuild it: the schemas in number
// order, the types, then each table with its rows and its drop mark.
Result<> dump_table_store(const TableStore& tables, const MutationSink& sink) {
  const SchemaRegistry& registry = tables.registry();
  for (std::uint32_t n = 1; n <= registry.count(); ++n) {
    const std::string& bytes = registry.encoding(n);
    QDB_TRY(sink(Mutation(Mutation::DefineTableSchema{n, ByteString(bytes.begin(), bytes.end())})));
  }
  for (const auto& [id, type] : tables.types()) {
    QDB_TRY(sink(Mutation(Mutation::CreateTableType{id, type.name, type.schema})));
  }
  for (const auto& [id, record] : QDB_TRY(tables.list_tables())) {
    QDB_TRY(sink(Mutation(Mutation::CreateTable{id, record.schema, record.table_type, record.owner, record.key})));
    const SharedSchema schema = QDB_TRY(tables.effective_schema(record));
    Result<> failed;
    QDB_TRY(tables.scan_stored_rows(
        id, std::nullopt, [&](KeyView rest) { return primary_key_length(*schema, rest); },
        [&](KeyView pk, KeyView row) {
          failed = sink(Mutation(Mutation::PutRow{id, ByteString(pk.begin(), pk.end()), ByteString(row.begin(), row.end())}));
          return bool(failed);
        }));
    QDB_TRY(std::move(failed));
  }
  for (const auto& [id, version] : tables.dropped()) QDB_TRY(sink(Mutation(Mutation::DropTable{id})));
  return {};
}

Result<> Dumps::stream_all_mutations(const MutationSink& sink) {
  QDB_TRY(dump_tokens(sink));
  const DumpReadContext direct;
  QDB_TRY(dump_nodes(direct, 0, db_.node_id_bound(), sink));
  QDB_TRY(dump_rels(direct, 0, db_.rel_id_bound(), sink));
  QDB_TRY(dump_table_store(db_.table_store(), sink));
  QDB_TRY(dump_schema(sink));
  // A paged read may have failed quietly into the error slot: what this
  // stream feeds must not be published over it.
  QDB_TRY(guard_.check(c_->paged_, c_->commit_log_.get()));
  return {};
}

Result<std::vector<Mutation>> Dumps::all_mutations() {
  std::vector<Mutation> out;
  QDB_TRY(stream_all_mutations([&](Mutation m) -> Result<> {
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

}  // namespace qdb
