// commit_events.h: the change events of one committed unit, built from its
// net mutations and the capture the commit took beside them, and the map
// vocabulary they share with element snapshots.
//
// An event map is a Map value with a "type" ("node.created",
// "node.property.set", "rel.deleted", "schema", ...) and the keys of its
// type; elements are named by the decimal text of their id, tokens by name
// ("?" for an id the tables do not name). The commit map ("commitTimeMs",
// "user", "txMetadata", "recovered") is shared by every event of the commit.
//
// Pure functions; the name tables must not change during a call (the caller
// holds the database).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/capture.h"
#include "paged/token_dictionary.h"
#include "storage/mutation.h"
#include "value/value.h"

namespace qdb {

// The database's token name tables as events read them.
struct EventNames {
  const TokenTable* labels = nullptr;
  const TokenTable* rel_types = nullptr;
  const TokenTable* prop_keys = nullptr;

  std::string label(LabelId id) const { return name_in(labels, id.value); }
  std::string rel_type(RelTypeId id) const { return name_in(rel_types, id.value); }
  std::string prop_key(PropKeyId id) const { return name_in(prop_keys, id.value); }

 private:
  static std::string name_in(const TokenTable* t, std::uint64_t id) {
    return t != nullptr && id < t->size() ? t->name(static_cast<std::uint32_t>(id)) : std::string("?");
  }
};

struct CommitEvents {
  Value commit;  // the commit map
  std::vector<Value> events;
};

// Never fails: what the capture did not record is Null in the maps.
CommitEvents build_commit_events(const EventNames& names, const std::vector<Mutation>& mutations,
                                 const CommitCapture& capture);

// The pieces of the maps, shared with element snapshots.
Value id_text(std::uint64_t id);
Value label_name_list(const EventNames& names, std::span<const LabelId> labels);
// Later pairs win over earlier ones of the same name.
Value property_map(const EventNames& names, const CapturedProps& props);

}  // namespace qdb
