// Index definitions: each declaration becomes one schema mutation, recorded
// in the caller's unit or an implicit one; applying it builds or removes the
// index. Creates define the tokens they name; drops only look names up, so a
// drop of something never named records nothing.
#include "db/database.h"
#include "db/schema.h"
#include "db/contents.h"
#include "db/unit_frame.h"

namespace qdb {

namespace {

template <class T>
Result<bool> record_drop(Database& db, T mutation) {
  QDB_TRY(db.record_mutation(Mutation(std::move(mutation))));
  return true;
}

}  // namespace

Result<> Schema::create_index(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateIndex{l, k})));
           return {};
  });
}

Result<bool> Schema::drop_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->hash_indexes_.has_hash_index(*l, *k)) return false;
    if (c_->constraints_.has_unique(*l, *k) || c_->constraints_.label_in_group_unique(*l, *k)) {
      return Unexpected(constraint_error(
          "cannot drop index on :{}({}): it backs a uniqueness constraint; drop the constraint first", label, property));
    }
    return record_drop(db_, Mutation::DropIndex{*l, *k});
  });
}

Result<> Schema::create_range_index(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateRangeIndex{l, k})));
           return {};
  });
}

Result<bool> Schema::drop_range_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->range_indexes_.has_range_index(*l, *k)) return false;
    return record_drop(db_, Mutation::DropRangeIndex{*l, *k});
  });
}

Result<> Schema::create_rel_index(std::string_view type, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const RelTypeId t = QDB_TRY(db_.rel_type_or_define(type));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           if (c_->rel_indexes_.has_rel_index(t, k)) return {};
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateRelIndex{t, k})));
           return {};
  });
}

Result<bool> Schema::drop_rel_index(std::string_view type, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto t = db_.rel_type_id(type);
    const auto k = db_.prop_key_id(property);
    if (!t || !k || !c_->rel_indexes_.has_rel_index(*t, *k)) return false;
    return record_drop(db_, Mutation::DropRelIndex{*t, *k});
  });
}

Result<> Schema::create_point_index(std::string_view name, std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreatePointIndex{std::string(name), l, k})));
           return {};
  });
}

Result<bool> Schema::drop_point_index(std::string_view name) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    if (!c_->point_indexes_.has_point_index(name)) return false;
    return record_drop(db_, Mutation::DropPointIndex{std::string(name)});
  });
}

Result<> Schema::create_spatial_index(std::string_view name, std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateSpatialIndex{std::string(name), l, k})));
           return {};
  });
}

Result<bool> Schema::drop_spatial_index(std::string_view) {
  // No spatial index can exist until the spatial index set joins; there is
  // nothing to drop.
  return db_.in_unit<bool>([&]() -> Result<bool> { return false; });
}

Result<> Schema::create_vector_index(std::string_view name, std::string_view label, std::string_view property,
                                       std::uint32_t dimensions, std::uint8_t similarity) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(
               Mutation(Mutation::CreateVectorIndex{std::string(name), l, k, dimensions, similarity})));
           return {};
  });
}

Result<bool> Schema::drop_vector_index(std::string_view name) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    if (c_->vector_indexes_.find(name) == nullptr) return false;
    return record_drop(db_, Mutation::DropVectorIndex{std::string(name)});
  });
}

Result<> Schema::create_fulltext_index(std::string_view label, std::string_view property,
                                         std::optional<std::string> language) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateFulltextIndex{l, k, language})));
           return {};
  });
}

Result<bool> Schema::drop_fulltext_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->fulltext_indexes_.has_fulltext_index(*l, *k)) return false;
    return record_drop(db_, Mutation::DropFulltextIndex{*l, *k});
  });
}


Result<std::vector<PropKeyId>> Schema::define_keys(const std::vector<std::string>& names) {
  std::vector<PropKeyId> ids;
  ids.reserve(names.size());
  for (const std::string& n : names) ids.push_back(QDB_TRY(db_.prop_key_or_define(n)));
  return ids;
}

Result<> Schema::create_composite_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateCompositeIndex{l, keys})));
           return {};
  });
}

Result<bool> Schema::drop_composite_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    if (!l) return false;
    const auto keys = db_.prop_key_ids(properties);
    if (!keys || !c_->composite_indexes_.has_composite_index(*l, *keys)) return false;
    return record_drop(db_, Mutation::DropCompositeIndex{*l, *keys});
  });
}

Result<> Schema::create_composite_range_index(std::string_view label, const std::vector<std::string>& properties) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const std::vector<PropKeyId> keys = QDB_TRY(define_keys(properties));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateCompositeRangeIndex{l, keys})));
           return {};
  });
}

Result<bool> Schema::drop_composite_range_index(std::string_view label,
                                                  const std::vector<std::string>& properties) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    if (!l) return false;
    const auto keys = db_.prop_key_ids(properties);
    if (!keys || !c_->composite_range_indexes_.has_composite_range_index(*l, *keys)) return false;
    return record_drop(db_, Mutation::DropCompositeRangeIndex{*l, *keys});
  });
}

Result<> Schema::create_element_index(std::string_view label, std::string_view property) {
  return db_.in_unit<void>([&]() -> Result<> {
           const LabelId l = QDB_TRY(db_.label_or_define(label));
           const PropKeyId k = QDB_TRY(db_.prop_key_or_define(property));
           QDB_TRY(db_.record_mutation(Mutation(Mutation::CreateElementIndex{l, k})));
           return {};
  });
}

Result<bool> Schema::drop_element_index(std::string_view label, std::string_view property) {
  return db_.in_unit<bool>([&]() -> Result<bool> {
    const auto l = db_.label_id(label);
    const auto k = db_.prop_key_id(property);
    if (!l || !k || !c_->element_indexes_.has_element_index(*l, *k)) return false;
    if (c_->constraints_.has_element_unique(*l, *k)) {
      return Unexpected(constraint_error(
          "cannot drop element index on :{}({}): it backs an element uniqueness constraint; drop the constraint first",
          label, property));
    }
    return record_drop(db_, Mutation::DropElementIndex{*l, *k});
  });
}

}  // namespace qdb
