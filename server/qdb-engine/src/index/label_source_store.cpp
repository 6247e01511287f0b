/*
 * Tells whether a relationship has a stored value under a key.
 */
#include "store/property_store.h"

namespace qdb {

bool property_store_has_rel_key(const PropertyStore& props, RelId id, PropKeyId key) {
  return props.contains_key(OwnerKind::Rel, id.value, key);
}

}  // namespace qdb
