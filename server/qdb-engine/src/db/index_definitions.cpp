// Index definitions: each declaration becomes one schema mutation, recorded
// in the caller's unit or an implicit one; applying it builds or removes the
// index through its kind. Creates define the tokens they name; drops only
// look names up, so a drop of something never named records nothing.
#include "db/contents.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/unit_frame.h"

namespace qdb {
namespace {

// Records the create of an index on a label and one property key, defining
// both names; `extra` are the create's further fields.
template <class Create, class... Extra>
Result<> record_label_key_create(Database& db, std::string_view label, std::string_view property, Extra&&... extra) {
  // Both names become ids before the mutation is built, since it holds ids and not text. If either
  // step fails, QDB_TRY returns its error from here and no create is recorded.
  const LabelId l = QDB_TRY(db.label_or_define(label));
  const PropKeyId k = QDB_TRY(db.prop_key_or_define(property));
  // The extras follow the label and key inside Create's braces, so a caller must pass them in the
  // order Create takes them.
  return db.record_mutation(Mutation(Create{l, k, std::forward<Extra>(extra)...}));
}

// The same for a named index: name, label, property key, further fields.
template <class Create, class... Extra>
Result<> record_named_create(Database& db, std::string_view name, std::string_view label, std::string_view property,
                             Extra&&... extra) {
  // All three names are string views, so a swapped pair would still compile: the order is index
  // name, label, property.
  const LabelId l = QDB_TRY(db.label_or_define(label));
  const PropKeyId k = QDB_TRY(db.prop_key_or_define(property));
  // The index name is copied into a string the mutation owns, as the view only borrows the
  // caller's text.
  return db.record_mutation(Mutation(Create{std::string(name), l, k, std::forward<Extra>(extra)...}));
}

// The drop of an index on a label and a property key; none when either name
// was never defined.
template <class Drop>
std::optional<Mutation> label_key_drop(const Database& db, std::string_view label, std::string_view property) {
  const auto l = db.label_id(label);
  const auto k = db.prop_key_id(property);
  // Creates define both names before they record anything, so a name without an id cannot belong
  // to an index, and the callers turn this empty result into false.
  if (!l || !k) return std::nullopt;
  return Mutation(Drop{*l, *k});
}

// The drop of an index on a label and a list of property keys, shared by the composite and the
// composite range index. None when the label has no id or the key lookup gives no list.
template <class Drop>
std::optional<Mutation> label_keys_drop(const Database& db, std::string_view label,
                                        const std::vector<std::string>& properties) {
  const auto l = db.label_id(label);
  if (!l) return std::nullopt;
  auto keys = db.prop_key_ids(properties);
  if (!keys) return std::nullopt;
  return Mutation(Drop{*l, std::move(*keys)});
}

}  // namespace

std::vector<IndexDescription> Schema::indexes() const { return c_->index_kinds_.describe(); }

// Uses the drop itself as the question: the index kinds say whether they define what it names.
// False means nothing was recorded and is not an error; true means the drop was recorded; a
// failure to record comes back as the error. Callers run it inside in_unit.
Result<bool> Schema::record_drop_if_defined(Mutation drop) {
  if (!c_->index_kinds_.defines(drop)) return false;
  QDB_TRY(db_.record_mutation(std::move(drop)));
  return true;
}

Result<> Schema::create_index(std::string_view label, std::string_view property) {
  // The unit spans the name definitions as well as the create, so all of them are recorded in the
  // same one.
  return db_.in_unit<void>([&] { return record_label_key_create<Mutation::CreateIndex>(db_, label, property); });
}

// Has three outcomes: false when there is no such index, an error when a constraint relies on it,
// true once the drop is recorded.
Result<bool> Schema::drop_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto drop = label_key_drop<Mutation::DropIndex>(db_, label, property);
    // Asked before the constraints, so that dropping an index that does not exist gives false and
    // never the constraint error.
    if (!drop || !c_->index_kinds_.defines(*drop)) return false;
    const auto& d = drop->as<Mutation::DropIndex>();
    // Two kinds of constraint can rely on this index: a uniqueness constraint on exactly this
    // label and key, and a group one that takes in the label.
    if (c_->constraints_.has_unique(d.label, d.key) || c_->constraints_.label_in_group_unique(d.label, d.key)) {
      return Unexpected(constraint_error(
          "cannot drop index on :{}({}): it backs a uniqueness constraint; drop the constraint first", label, property));
    }
    // The drop is const because `d` refers into it, so a copy is passed on. The check inside
    // repeats the one above with the same answer, as nothing is recorded in between.
    return record_drop_if_defined(*drop);
  });
}

Result<> Schema::create_range_index(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&] { return record_label_key_create<Mutation::CreateRangeIndex>(db_, label, property); });
}

Result<bool> Schema::drop_range_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    auto drop = label_key_drop<Mutation::DropRangeIndex>(db_, label, property);
    // The plain false becomes a successful result holding false, the same answer an undefined
    // index gives.
    return drop ? record_drop_if_defined(std::move(*drop)) : false;
  });
}

Result<> Schema::create_rel_index(std::string_view type, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
    const RelTypeId t = QDB_TRY(db_.rel_type_or_define(type));
    const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
    Mutation create(Mutation::CreateRelIndex{t, k});
    // Creating the same index again succeeds without recording anything. On a second call with the
    // same type and property both names resolve to their existing ids, the index is found, and the
    // call ends here.
    if (c_->index_kinds_.defines(create)) return {};
    return db_.record_mutation(std::move(create));
  });
}

Result<bool> Schema::drop_rel_index(std::string_view type, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    // Looked up by hand because label_key_drop resolves a label, while this index is keyed by a
    // relationship type.
    const auto t = db_.rel_type_id(type);
    const auto k = db_.prop_key_id(property);
    if (!t || !k) return false;
    return record_drop_if_defined(Mutation(Mutation::DropRelIndex{*t, *k}));
  });
}

Result<> Schema::create_point_index(std::string_view name, std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&] { return record_named_create<Mutation::CreatePointIndex>(db_, name, label, property); });
}

// The name alone identifies the index, so there are no ids to look up first; an unknown name is
// caught by record_drop_if_defined and gives false.
Result<bool> Schema::drop_point_index(std::string_view name) {
  return db_.in_unit<bool>(
      [&]() -> Result<bool> { return record_drop_if_defined(Mutation(Mutation::DropPointIndex{std::string(name)})); });
}

Result<> Schema::create_spatial_index(std::string_view name, std::string_view label, std::string_view property) {
  return db_.in_unit<void>(
      [&] { return record_named_create<Mutation::CreateSpatialIndex>(db_, name, label, property); });
}

Result<bool> Schema::drop_spatial_index(std::string_view name) {
  return db_.in_unit<bool>(
      [&]() -> Result<bool> { return record_drop_if_defined(Mutation(Mutation::DropSpatialIndex{std::string(name)})); });
}

Result<> Schema::create_vector_index(std::string_view name, std::string_view label, std::string_view property,
                                     std::uint32_t dimensions, std::uint8_t similarity) {
  return db_.in_unit<void>([&] {
    // Dimensions and similarity are the extras here, and become the create's last two fields
    // unchanged.
    return record_named_create<Mutation::CreateVectorIndex>(db_, name, label, property, dimensions, similarity);
  });
}

Result<bool> Schema::drop_vector_index(std::string_view name) {
  return db_.in_unit<bool>(
      [&]() -> Result<bool> { return record_drop_if_defined(Mutation(Mutation::DropVectorIndex{std::string(name)})); });
}

Result<> Schema::create_fulltext_index(std::string_view label, std::string_view property,
                                       std::optional<std::string> language) {
  // A missing language is passed on as missing; no default is filled in here.
  return db_.in_unit<void>(
      [&] { return record_label_key_create<Mutation::CreateFulltextIndex>(db_, label, property, language); });
}

Result<bool> Schema::drop_fulltext_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    auto drop = label_key_drop<Mutation::DropFulltextIndex>(db_, label, property);
    return drop ? record_drop_if_defined(std::move(*drop)) : false;
  });
}

// Gives one id per name, in the order of the names and with repeats kept: three names give three
// ids even if two are equal. A failure part way returns the error, with the earlier names already
// defined, so callers run this inside their unit.
Result<std::vector<PropKeyId>> Schema::define_keys(const std::vector<std::string>& names) {
  std::vector<PropKeyId> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) ids.push_back(QDB_TRY(db_.prop_key_or_define(n)));
  return ids;
}

Result<> Schema::create_composite_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
    return db_.record_mutation(Mutation(Mutation::CreateCompositeIndex{l, std::move(keys)}));
  });
}

Result<bool> Schema::drop_composite_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    // The mutation type is what sets this apart from the composite range drop, which is built from
    // the same label and keys.
    auto drop = label_keys_drop<Mutation::DropCompositeIndex>(db_, label, properties);
    return drop ? record_drop_if_defined(std::move(*drop)) : false;
  });
}

Result<> Schema::create_composite_range_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
    const LabelId l = QDB_TRY(db_.label_or_define(label));
    std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
    return db_.record_mutation(Mutation(Mutation::CreateCompositeRangeIndex{l, std::move(keys)}));
  });
}

Result<bool> Schema::drop_composite_range_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    auto drop = label_keys_drop<Mutation::DropCompositeRangeIndex>(db_, label, properties);
    return drop ? record_drop_if_defined(std::move(*drop)) : false;
  });
}

Result<> Schema::create_element_index(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&] { return record_label_key_create<Mutation::CreateElementIndex>(db_, label, property); });
}

Result<bool> Schema::drop_element_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto drop = label_key_drop<Mutation::DropElementIndex>(db_, label, property);
    if (!drop || !c_->index_kinds_.defines(*drop)) return false;
    const auto& d = drop->as<Mutation::DropElementIndex>();
    // The ids come from the drop just built, so the constraint is checked for the very index that
    // would go.
    if (c_->constraints_.has_element_unique(d.label, d.key)) {
      return Unexpected(constraint_error(
          "cannot drop element index on :{}({}): it backs an element uniqueness constraint; drop the constraint first",
          label, property));
    }
    return record_drop_if_defined(*drop);
  });
}

}  // namespace qdb
