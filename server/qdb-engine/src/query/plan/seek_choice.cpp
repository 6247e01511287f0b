/*
 * Chooses how to find the nodes a pattern describes: by id, through an index, by scanning a label
 * or by scanning everything. plan_node_seek resolves the labels, gathers conditions from the
 * inline properties and the predicate, and offers the index kinds in a fixed order, so the order
 * of its steps decides ties. Sizes come from index estimates and need literal values; otherwise
 * the size is unknown, which is kept apart from zero throughout. Once an equality seek has not
 * settled the matter, candidates compete through consider_seek_candidate, which carries the best
 * one so far in a BestSeek.
 */
#include "query/plan/seek_choice.h"

#include <algorithm>
#include <unordered_set>

#include "value/value_order.h"
#include "query/plan/seek_predicates.h"

namespace qdb {
namespace {

using A = NodeAccess;
using Estimate = std::optional<std::uint64_t>;

// Only a literal written in the expression counts; a parameter gives null even if its value would
// be fixed for the statement. The pointer refers into e and lives no longer than it.
const Value* literal_of(const Expr& e) {
  const auto* lit = std::get_if<Expr::Literal>(&e.v);
  return lit == nullptr ? nullptr : &lit->value;
}

// On overflow the builtin leaves the wrapped, far too small sum behind, which would make a huge
// seek look cheap, so it is replaced with kNoCap.
void add_saturating(std::uint64_t& sum, std::uint64_t n) {
  if (__builtin_add_overflow(sum, n, &sum)) sum = kNoCap;
}

// A bound as an index estimate takes it: none for a non-literal bound (the
// size is then unknown), an absent bound for an absent or null one.
bool literal_bound(const std::optional<SeekBound>& b, std::optional<Bound>& out) {
  // Callers must tell the two empty outcomes apart: true with an empty out means that side is
  // open, false means that nothing can be said about the size.
  out.reset();
  if (!b) return true;
  const Value* v = literal_of(b->value);
  if (v == nullptr) return false;
  if (!v->is_null()) out = Bound{*v, b->inclusive};
  return true;
}

// One value can map to several index keys, and the seek's size is the sum over them. If any key
// has no estimate the whole is unknown, since a partial sum would understate the seek.
Estimate hash_equality_estimate(const PlanView& view, LabelId label, PropKeyId key, const Expr& value) {
  const Value* v = literal_of(value);
  if (v == nullptr) return std::nullopt;
  auto keys = v->numeric_key();
  if (!keys) return std::nullopt;
  std::uint64_t sum = 0;
  for (const Value& k : *keys) {
    auto n = view.indexes().hash.hash_seek_estimate(label, key, k);
    if (!n) return std::nullopt;
    add_saturating(sum, *n);
  }
  return sum;
}

// The same sum for several keys at once: the values are expanded into tuples by
// composite_seek_keys and each tuple is estimated. One non-literal value is enough to make the
// size unknown.
Estimate composite_equality_estimate(const PlanView& view, LabelId label, std::span<const PropKeyId> keys,
                                     std::span<const Expr* const> values) {
  std::vector<Value> literals;
  literals.reserve(values.size());
  for (const Expr* e : values) {
    const Value* v = literal_of(*e);
    if (v == nullptr) return std::nullopt;
    literals.push_back(*v);
  }
  auto tuples = composite_seek_keys(literals);
  if (!tuples) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& t : *tuples) {
    auto n = view.indexes().composite.composite_seek_estimate(label, keys, t);
    if (!n) return std::nullopt;
    add_saturating(sum, *n);
  }
  return sum;
}

// The list may be a single literal value or a list expression whose items are all literals; [1,
// $p] has no estimate. A null list counts as 0 nodes, while a literal that is no list is unknown.
Estimate multi_seek_estimate(const PlanView& view, const A::NodeIndexMultiSeek& s) {
  std::vector<const Value*> items;
  if (const Value* v = literal_of(s.list)) {
    if (v->is_null()) return 0;
    if (!v->is(Value::Kind::List)) return std::nullopt;
    for (const Value& item : v->as_list()) items.push_back(&item);
  } else if (const auto* list = std::get_if<Expr::List>(&s.list.v)) {
    for (const Expr& item : list->items) {
      const Value* iv = literal_of(item);
      if (iv == nullptr) return std::nullopt;
      items.push_back(iv);
    }
  } else {
    return std::nullopt;
  }
  std::unordered_set<Value, ValueHash, ValueEq> seen;
  std::uint64_t sum = 0;
  for (const Value* item : items) {
    auto keys = item->numeric_key();
    if (!keys) return std::nullopt;
    for (Value& k : *keys) {
      // Repeated keys are counted once. For IN [5, 5, 7] with two nodes at 5 and one at 7 the sum
      // is 3, not 5.
      if (!seen.insert(k).second) continue;
      auto n = view.indexes().hash.hash_seek_estimate(s.label, s.key, k);
      if (!n) return std::nullopt;
      add_saturating(sum, *n);
    }
  }
  return sum;
}

// One condition on a key, as bound combining reads it.
struct BoundRef {
  bool is_upper;
  bool inclusive;
  // Borrowed from the collected condition, which must outlive this; combine_bounds copies the
  // expression into the side it keeps.
  const Expr* value;
};

struct CombinedBounds {
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
  bool any() const { return lower || upper; }
};

// Narrows each side to the tightest literal bound. A side takes its first
// condition whatever it is; a later one counts only when both it and the kept
// one are literals and the new one is not null (a kept null gives way).
CombinedBounds combine_bounds(std::span<const BoundRef> conds) {
  CombinedBounds out;
  // For x > 3, x >= 5 and x < 9 the lower side starts as 3 exclusive and becomes 5 inclusive, and
  // the upper side is 9 exclusive. With x > $p followed by x > 5, the lower side stays $p, because
  // the two cannot be compared while planning.
  for (const BoundRef& c : conds) {
    std::optional<SeekBound>& side = c.is_upper ? out.upper : out.lower;
    if (!side) {
      side = SeekBound{*c.value, c.inclusive};
      continue;
    }
    const Value* kept = literal_of(side->value);
    const Value* next = literal_of(*c.value);
    if (kept == nullptr || next == nullptr || next->is_null()) continue;
    if (kept->is_null()) {
      side = SeekBound{*c.value, c.inclusive};
      continue;
    }
    // The order is that of the new value relative to the kept one: a lower bound tightens by
    // growing, an upper bound by shrinking.
    const auto order = compare_values(*next, *kept);
    if (order == 0) {
      // At equal values the strict form is the tighter one, so x >= 5 with x > 5 ends up
      // exclusive.
      side->inclusive = side->inclusive && c.inclusive;
    } else if (c.is_upper ? order < 0 : order > 0) {
      side = SeekBound{*c.value, c.inclusive};
    }
  }
  return out;
}

// Keeps the order of conds, which matters because combine_bounds treats the first condition on a
// side specially. The result points into conds.
std::vector<BoundRef> bounds_on(std::span<const RangeCondition> conds, std::string_view key) {
  std::vector<BoundRef> out;
  for (const RangeCondition& c : conds) {
    if (c.key == key) out.push_back({c.is_upper, c.inclusive, &c.value});
  }
  return out;
}

// Every node of the label holds the key: an existence constraint, or a node
// key of the label that includes it.
bool key_always_present(const ConstraintRegistry& reg, LabelId label, PropKeyId key) {
  if (reg.has_existence(label, key)) return true;
  for (const CompositeIndexKey& nk : reg.node_key()) {
    if (nk.label == label && std::find(nk.props.begin(), nk.props.end(), key) != nk.props.end()) return true;
  }
  return false;
}

// An equality the planner may seek on: the key as written and its value.
struct EqRef {
  // Both members refer to the pattern or to the collected equalities, so those must stay alive and
  // unmoved while an EqRef is in use.
  std::string_view key;
  const Expr* value;
};

// The catalog's map has no stable order: ties between equally good indexes
// go to the smaller key, so a plan does not change between runs.
bool key_before(const CompositeIndexKey& a, const CompositeIndexKey& b) {
  if (a.label != b.label) return a.label < b.label;
  return a.props < b.props;
}

// With several equalities on one key the earliest wins. plan_node_seek lists inline properties
// first, so they take precedence over the predicate.
const EqRef* first_equality(std::span<const EqRef> eqs, std::string_view key) {
  for (const EqRef& e : eqs) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace

// Builds every combination of the values' index keys, starting from one empty tuple. Values with
// 2, 1 and 2 keys grow the list from 1 to 2, 2 and 4 tuples. No values at all gives one empty
// tuple, and a value with an empty key set gives no tuples; none is returned only when a value has
// no key set or the count passes the limit.
std::optional<std::vector<std::vector<Value>>> composite_seek_keys(std::span<const Value> values) {
  std::vector<std::vector<Value>> tuples(1);
  for (const Value& v : values) {
    auto keys = v.numeric_key();
    if (!keys) return std::nullopt;
    std::size_t n = 0;
    // Checked before anything is reserved or copied, so a product of many multi-key values cannot
    // use up memory. The overflow test comes first because a wrapped n could slip under the limit.
    if (__builtin_mul_overflow(tuples.size(), keys->size(), &n) || n > kMaxCompositeSeekTuples) return std::nullopt;
    std::vector<std::vector<Value>> next;
    next.reserve(n);
    for (const auto& t : tuples) {
      for (const Value& k : *keys) {
        auto& grown = next.emplace_back();
        grown.reserve(t.size() + 1);
        grown = t;
        grown.push_back(k);
      }
    }
    tuples = std::move(next);
  }
  return tuples;
}

// Handles the two equality seeks; any other access gives none, which callers read as an unknown
// size.
std::optional<std::uint64_t> estimate_equality_seek(const PlanView& view, const NodeAccess& access) {
  if (const auto* s = std::get_if<A::NodeIndexSeek>(&access.v)) {
    return hash_equality_estimate(view, s->label, s->key, s->value);
  }
  if (const auto* s = std::get_if<A::NodeCompositeIndexSeek>(&access.v)) {
    std::vector<const Expr*> values;
    for (const Expr& e : s->values) values.push_back(&e);
    return composite_equality_estimate(view, s->label, s->keys, values);
  }
  return std::nullopt;
}

// cap is handed only to the range, element-range and composite-range estimates; equality, list and
// element-value seeks are sized without it.
std::optional<std::uint64_t> estimate_seek_size(const PlanView& view, const NodeAccess& access, std::uint64_t cap) {
  const SeekIndexSets& ix = view.indexes();
  return std::visit(
      [&](const auto& a) -> Estimate {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::NodeIndexSeek> || std::is_same_v<T, A::NodeCompositeIndexSeek>) {
          return estimate_equality_seek(view, access);
        } else if constexpr (std::is_same_v<T, A::NodeIndexMultiSeek>) {
          return multi_seek_estimate(view, a);
        } else if constexpr (std::is_same_v<T, A::NodeIndexSeekByRange> ||
                             std::is_same_v<T, A::NodeElementIndexSeekByRange>) {
          std::optional<Bound> lo;
          std::optional<Bound> hi;
          // An open side is accepted, but one non-literal side makes the whole range unknown, even
          // when the other is a literal.
          if (!literal_bound(a.lower, lo) || !literal_bound(a.upper, hi)) return std::nullopt;
          if constexpr (std::is_same_v<T, A::NodeIndexSeekByRange>) {
            return ix.range.range_seek_estimate(a.label, a.key, lo, hi, cap);
          } else {
            return ix.element.element_seek_estimate(a.label, a.key, lo, hi, cap);
          }
        } else if constexpr (std::is_same_v<T, A::NodeElementIndexSeek> ||
                             std::is_same_v<T, A::NodeElementIndexPositionSeek>) {
          const Value* v = literal_of(a.value);
          if (v == nullptr) return std::nullopt;
          // The position is not part of the probe, so a position seek is sized the same as a plain
          // element seek for that value.
          return ix.element.element_probe(a.label, a.key, *v);
        } else if constexpr (std::is_same_v<T, A::NodeCompositeIndexSeekByRange>) {
          std::vector<Value> prefix;
          prefix.reserve(a.prefix.size());
          for (const Expr& e : a.prefix) {
            const Value* v = literal_of(e);
            // The prefix values must all be literals too; estimating with a shorter prefix would
            // size a wider seek than the one planned.
            if (v == nullptr) return std::nullopt;
            prefix.push_back(*v);
          }
          std::optional<Bound> lo;
          std::optional<Bound> hi;
          if (!literal_bound(a.lower, lo) || !literal_bound(a.upper, hi)) return std::nullopt;
          return ix.composite_range.composite_range_estimate(a.label, a.keys, prefix, lo, hi, cap);
        } else {
          return std::nullopt;
        }
      },
      access.v);
}

// The first candidate is taken without an estimate, and it is measured only when a second one
// turns up, so a lone candidate costs no index lookups here. After that the state is Known or
// Unknown and later calls reuse it.
void consider_seek_candidate(const PlanView& view, BestSeek& best, NodeAccess candidate) {
  if (!best.access) {
    best.access = std::move(candidate);
    best.state = BestSeek::State::NotEstimated;
    return;
  }
  if (best.state == BestSeek::State::NotEstimated) {
    // No cap applies, because this size is the mark that later candidates are measured against.
    const Estimate e = estimate_seek_size(view, *best.access, kNoCap);
    best.state = e ? BestSeek::State::Known : BestSeek::State::Unknown;
    best.size = e.value_or(0);
  }
  // An unknown best is never replaced: its seek may be tiny.
  if (best.state == BestSeek::State::Unknown || best.size < 2) return;
  // Counting past the current best is pointless, so its size serves as the cap. Against a best of
  // 10, a candidate of 9 replaces it, while one of 10 or of unknown size does not; ties therefore
  // stay with the earlier step.
  const Estimate e = estimate_seek_size(view, candidate, best.size);
  if (e && *e < best.size) {
    best.access = std::move(candidate);
    best.size = *e;
  }
}

// Returns early for a label never seen, for an id seek and for an equality seek of unknown or tiny
// size; otherwise it runs through to step 16. predicate may be null, and then only inline
// properties feed the seeks. The expressions in the result are copied or moved out of the inputs,
// since the collected conditions die with this call.
NodeAccess plan_node_seek(const PlanView& view, const NodePattern& pattern, const Expr* predicate,
                          SeekValueTest seekable) {
  const DatabaseTokens& tokens = view.tokens();
  const SeekIndexSets& ix = view.indexes();

  // 1. Labels: one the database has never seen matches nothing.
  std::vector<LabelId> labels;
  labels.reserve(pattern.labels.size());
  for (const std::string& name : pattern.labels) {
    auto id = tokens.label_id(name);
    if (!id) return A::EmptyResult{};
    labels.push_back(*id);
  }
  const auto has_label = [&](LabelId l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  // Conditions in the predicate can be tied to this node only through its variable. Each collect
  // call below is guarded by this flag, so the empty var is never searched for.
  const bool var_pred = pattern.var.has_value() && predicate != nullptr;
  const std::string_view var = pattern.var ? std::string_view(*pattern.var) : std::string_view();

  // 2. Ids beat every index.
  if (var_pred) {
    auto ids = collect_id_seeks(*predicate, var, seekable);
    // This applies without any label as well. The access is built from the ids alone, so the
    // pattern's labels and properties are not carried in it.
    if (!ids.empty()) return A::NodeByIdSeek{std::move(ids)};
  }

  // 3. Equalities: inline ones first, then the predicate's.
  std::vector<SeekEquality> collected;
  if (var_pred) collected = collect_equalities(*predicate, var, seekable);
  std::vector<EqRef> eqs;
  eqs.reserve(pattern.props.size() + collected.size());
  for (const auto& [key, value] : pattern.props) {
    if (expr_is_seek_value(*value, pattern.var)) eqs.push_back({key, &*value});
  }
  // eqs now points into collected, so collected must not be changed or moved from here on.
  for (const SeekEquality& e : collected) eqs.push_back({e.key, &e.value});

  std::optional<NodeAccess> best;
  Estimate best_est;

  // 4. Composite equality seeks: known beats unknown, then smaller, then
  // more keys; a full tie goes to the smaller key.
  if (!labels.empty() && !eqs.empty() && ix.composite.index_count() > 0) {
    const CompositeIndexKey* chosen = nullptr;
    std::vector<const Expr*> chosen_values;
    Estimate chosen_est;
    std::vector<const Expr*> values;
    // More keys ranks first because each further equality narrows the match; key_before then makes
    // the order total over label and keys.
    const auto more_keys = [](const CompositeIndexKey& a, const CompositeIndexKey& b) {
      if (a.props.size() != b.props.size()) return a.props.size() > b.props.size();
      return key_before(a, b);
    };
    // An index qualifies only if each of its keys has an equality. With only a = 1 given, an index
    // on (a, b) is passed over here; partly covered indexes are dealt with in step 13, from the
    // composite-range set.
    ix.composite.for_each_index_key([&](const CompositeIndexKey& k) {
      if (!has_label(k.label)) return;
      values.clear();
      for (PropKeyId key : k.props) {
        auto name = tokens.prop_key_name(key);
        if (!name) return;
        const EqRef* eq = first_equality(eqs, *name);
        if (eq == nullptr) return;
        values.push_back(eq->value);
      }
      const Estimate est = composite_equality_estimate(view, k.label, k.props, values);
      bool take = chosen == nullptr;
      if (!take) {
        if (est && !chosen_est) {
          take = true;
        } else if (est && chosen_est) {
          // With equal estimates of 4, an index on (a, b, c) is taken over one on (a, b).
          take = *est < *chosen_est || (*est == *chosen_est && more_keys(k, *chosen));
        } else if (!est && !chosen_est) {
          take = more_keys(k, *chosen);
        }
      }
      if (take) {
        // This address is used after the walk ends, so for_each_index_key must pass references to
        // keys that stay in place, not temporaries. The values are copied because the shared
        // buffer is cleared for the next index.
        chosen = &k;
        chosen_values = values;
        chosen_est = est;
      }
    });
    if (chosen != nullptr) {
      std::vector<Expr> cloned;
      cloned.reserve(chosen_values.size());
      for (const Expr* e : chosen_values) cloned.push_back(*e);
      best = A::NodeCompositeIndexSeek{chosen->props, std::move(cloned), chosen->label};
      best_est = chosen_est;
    }
  }

  // 5. Hash equality seeks: a known size beats an unknown or larger one.
  if (!labels.empty() && ix.hash.index_count() > 0) {
    for (const EqRef& eq : eqs) {
      auto key = tokens.prop_key_id(eq.key);
      if (!key) continue;
      for (LabelId label : labels) {
        if (!ix.hash.has_hash_index(label, *key)) continue;
        const Estimate est = hash_equality_estimate(view, label, *key, *eq.value);
        // Also competes with the composite seek from step 4. If that one has no estimate, a hash
        // seek estimated at 40 replaces it; a second hash seek at 40 does not, as the comparison
        // is strict.
        if (!best || (est && (!best_est || *est < *best_est))) {
          best = A::NodeIndexSeek{*eq.value, label, *key};
          best_est = est;
        }
      }
    }
  }

  // 6. An equality seek of unknown size, or of at most one node, settles it.
  if (best && (!best_est || *best_est < 2)) return std::move(*best);

  // 7. From here on candidates compete through consider_seek_candidate.
  BestSeek bs;
  if (best) {
    bs.access = std::move(best);
    bs.state = BestSeek::State::Known;
    // Reading best_est is valid because step 6 has already returned for a best without an
    // estimate. Entering as Known also spares a second estimate.
    bs.size = *best_est;
  }

  // 8. An equality answered by a range index, only without a better seek.
  if (!bs.access && !labels.empty() && ix.range.index_count() > 0) {
    bool offered = false;
    for (const EqRef& eq : eqs) {
      auto key = tokens.prop_key_id(eq.key);
      if (!key) continue;
      for (LabelId label : labels) {
        if (!ix.range.has_range_index(label, *key)) continue;
        // An equality becomes a range with the same value as both inclusive ends. Only the first
        // equality that has a range index on a pattern label is offered.
        consider_seek_candidate(
            view, bs, A::NodeIndexSeekByRange{SeekBound{*eq.value, true}, SeekBound{*eq.value, true}, label, *key});
        offered = true;
        break;
      }
      if (offered) break;
    }
  }

  // 9. IN lists on a hash index: the first usable one.
  if (var_pred && !labels.empty() && ix.hash.index_count() > 0) {
    bool offered = false;
    for (InListEntry& in : collect_in_lists(*predicate, var, seekable)) {
      auto key = tokens.prop_key_id(in.key);
      if (!key) continue;
      for (LabelId label : labels) {
        if (!ix.hash.has_hash_index(label, *key)) continue;
        // The list can be moved out because both loops end right after this, so the entry is not
        // read again.
        consider_seek_candidate(view, bs, A::NodeIndexMultiSeek{std::move(in.list), label, *key});
        offered = true;
        break;
      }
      if (offered) break;
    }
  }

  // 10. The rest needs a range, composite-range or element index.
  const bool any_ordered = ix.range.index_count() > 0 || ix.composite_range.index_count() > 0 ||
                           ix.element.index_count() > 0;
  if (any_ordered && !labels.empty()) {
    const bool element_seeks = var_pred && ix.element.index_count() > 0;
    // The first entry whose key has an element index on a pattern label.
    const auto element_target = [&](std::string_view name) -> std::optional<std::pair<LabelId, PropKeyId>> {
      auto key = tokens.prop_key_id(name);
      if (!key) return std::nullopt;
      // With several suitable labels, the first one in pattern order is used.
      for (LabelId label : labels) {
        if (ix.element.has_element_index(label, *key)) return std::pair{label, *key};
      }
      return std::nullopt;
    };

    // 11. Element equalities.
    if (element_seeks) {
      for (ElementEquality& e : collect_element_equalities(*predicate, var, seekable)) {
        if (auto t = element_target(e.key)) {
          consider_seek_candidate(view, bs, A::NodeElementIndexSeek{std::move(e.element), t->first, t->second});
          // One element equality is enough; later entries are not offered, even if they might be
          // smaller.
          break;
        }
      }
    }
    // 12. Element position equalities.
    if (element_seeks) {
      for (ElementPositionEquality& e : collect_element_position_equalities(*predicate, var, seekable)) {
        if (auto t = element_target(e.key)) {
          consider_seek_candidate(
              view, bs, A::NodeElementIndexPositionSeek{std::move(e.element), t->first, t->second, e.position});
          break;
        }
      }
    }

    std::vector<RangeCondition> ranges;
    if (var_pred && (ix.composite_range.index_count() > 0 || ix.range.index_count() > 0)) {
      // Collected once for steps 13 and 14, whose bounds and key views refer into this vector, so
      // it is left unchanged until both are done.
      ranges = collect_range_conditions(*predicate, var, seekable);
    }

    // 13. Composite-range seeks: the one covering the most keys.
    if (ix.composite_range.index_count() > 0) {
      std::optional<A::NodeCompositeIndexSeekByRange> kept;
      std::size_t kept_covered = 0;
      const CompositeIndexKey* kept_key = nullptr;
      ix.composite_range.for_each_index_key([&](const CompositeIndexKey& k) {
        if (!has_label(k.label)) return;
        std::vector<const Expr*> prefix;
        // The usable prefix stops at the first key without an equality. On an index (a, b, c), a =
        // 1 and c = 2 give the prefix a alone.
        for (PropKeyId key : k.props) {
          auto name = tokens.prop_key_name(key);
          if (!name) break;
          const EqRef* eq = first_equality(eqs, *name);
          if (eq == nullptr) break;
          prefix.push_back(eq->value);
        }
        CombinedBounds bounds;
        // Only the key right after the prefix can take a range, since entries are contiguous in
        // index order only that far. On (a, b, c), a = 1 with b > 5 covers two keys, and c must
        // then pass the presence check below.
        if (prefix.size() < k.props.size()) {
          if (auto name = tokens.prop_key_name(k.props[prefix.size()])) {
            bounds = combine_bounds(bounds_on(ranges, *name));
          }
        }
        const std::size_t covered = prefix.size() + (bounds.any() ? 1 : 0);
        if (covered == 0 || covered < kept_covered) return;
        // kept_key is set whenever this comparison is reached with equal counts, because a covered
        // count of 0 has already returned. Ties go to the smaller key, whatever order the indexes
        // are walked in.
        if (covered == kept_covered && !key_before(k, *kept_key)) return;
        // A seek over a prefix would miss the nodes lacking a trailing key.
        for (std::size_t i = covered; i < k.props.size(); ++i) {
          // Leaving here happens before anything is stored, so an index that fails the check does
          // not displace the one kept earlier.
          if (!key_always_present(ix.constraints, k.label, k.props[i])) return;
        }
        std::vector<Expr> values;
        values.reserve(prefix.size());
        for (const Expr* e : prefix) values.push_back(*e);
        kept = A::NodeCompositeIndexSeekByRange{k.props, std::move(values), std::move(bounds.lower),
                                                std::move(bounds.upper), k.label};
        kept_covered = covered;
        kept_key = &k;
      });
      // Coverage alone picked this index; its size is looked at only now, against the other kinds
      // of seek.
      if (kept) consider_seek_candidate(view, bs, std::move(*kept));
    }

    // 14. Range seeks, one per distinct key in the order first met.
    if (var_pred && ix.range.index_count() > 0) {
      std::vector<std::string_view> seen;
      for (const RangeCondition& c : ranges) {
        if (std::find(seen.begin(), seen.end(), c.key) != seen.end()) continue;
        seen.push_back(c.key);
        auto key = tokens.prop_key_id(c.key);
        if (!key) continue;
        for (LabelId label : labels) {
          if (!ix.range.has_range_index(label, *key)) continue;
          // All conditions on the key are merged, not just c, so x > 3 and x < 9 become one seek
          // with both ends. That is why a key already seen is skipped.
          CombinedBounds b = combine_bounds(bounds_on(ranges, c.key));
          consider_seek_candidate(view, bs,
                                  A::NodeIndexSeekByRange{std::move(b.lower), std::move(b.upper), label, *key});
          break;
        }
      }
    }

    // 15. Element ranges: the first entry with a bound.
    if (element_seeks) {
      for (const ElementRange& r : collect_element_ranges(*predicate, var)) {
        auto t = element_target(r.key);
        if (!t) continue;
        std::vector<BoundRef> refs;
        for (const SidedBound& sb : r.bounds) refs.push_back({sb.is_upper, sb.bound.inclusive, &sb.bound.value});
        CombinedBounds b = combine_bounds(refs);
        // An entry without bounds would read the whole index, so the search moves on to the next
        // entry instead of stopping.
        if (!b.any()) continue;
        consider_seek_candidate(view, bs,
                                A::NodeElementIndexSeekByRange{std::move(b.lower), std::move(b.upper), t->first,
                                                               t->second});
        break;
      }
    }
  }

  // 16. The best seek, else the smallest label, else every node.
  if (bs.access) return std::move(*bs.access);
  if (labels.empty()) return A::AllNodesScan{};
  LabelId pick = labels[0];
  if (labels.size() > 1) {
    // A match must carry all the labels, so scanning any one of them finds it, and the smallest
    // costs least. With counts 900, 40 and 40 the second label is picked, as ties keep the earlier
    // one. A single label is used without asking for its count.
    std::uint64_t least = view.label_count(pick);
    for (std::size_t i = 1; i < labels.size(); ++i) {
      const std::uint64_t n = view.label_count(labels[i]);
      if (n < least) {
        least = n;
        pick = labels[i];
      }
    }
  }
  return A::NodeByLabelScan{pick};
}

}  // namespace qdb
