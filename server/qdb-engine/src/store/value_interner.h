// value_interner.h: the database's ValueInterner. Every property value a unit
// of work writes passes through it, so that equal texts share one payload in
// memory. Sharing is on only for volatile and durable RESIDENT databases with
// the intern option on; otherwise the interner copies and keeps nothing.
//
// The set holds one reference to each payload; values that use a payload
// hold the others. Not thread-safe: the database's writer owns it.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "value/value.h"

namespace qdb {

class ValueInterner {
 public:
  explicit ValueInterner(bool enabled);

  // A copy of the value; a String shares the payload of an equal text seen
  // before (when enabled), else gets a payload of its own. Texts inside lists
  // and maps are not interned.
  Value intern_string_value(const Value& value);

  bool enabled() const { return enabled_; }
  std::size_t size() const { return strings_.size(); }
  // Drops the payloads that only the set still holds.
  void purge_unshared();
  // A value leaving the database: a String whose text only the set and this
  // value hold leaves the set; the value is then dropped.
  void release_interned_value(Value value);

 private:
  // Keyed, so that stored texts cannot be chosen to collide.
  struct Hash {
    using is_transparent = void;
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const;
    std::size_t operator()(const SharedBytes& b) const { return (*this)(b.view()); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) { return s; }
    static std::string_view view(const SharedBytes& b) { return b.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };

  std::unordered_set<SharedBytes, Hash, Eq> strings_;
  bool enabled_;
};

}  // namespace qdb
