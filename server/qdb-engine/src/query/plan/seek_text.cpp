/*
 * Renders a NodeAccess as one line of text by visiting its variant, with one branch per kind of
 * access. Label and key ids are looked up in the token tables by two small helpers, and
 * format_key_list serves the kinds that hold several keys.
 */
#include "query/plan/seek_text.h"

#include <fmt/format.h>

namespace qdb {
namespace {

std::string_view label_text(const DatabaseTokens& t, LabelId id) { return t.label_name(id).value_or("?"); }
std::string_view key_text(const DatabaseTokens& t, PropKeyId id) { return t.prop_key_name(id).value_or("?"); }

}  // namespace

// Keys stay in the order given, and an empty span gives "()".
std::string format_key_list(std::span<const PropKeyId> keys, const DatabaseTokens& tokens) {
  std::string out = "(";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += key_text(tokens, keys[i]);
  }
  out += ')';
  return out;
}

std::string format_seek_operator(const NodeAccess& access, const DatabaseTokens& t) {
  using A = NodeAccess;
  return std::visit(
      [&](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::NodeByIdSeek>) {
          return "NodeByIdSeek";
        } else if constexpr (std::is_same_v<T, A::NodeIndexSeek>) {
          return fmt::format("NodeIndexSeek(:{} .{})", label_text(t, a.label), key_text(t, a.key));
        } else if constexpr (std::is_same_v<T, A::NodeCompositeIndexSeek>) {
          // Composite seeks share the operator name of the single-key seek; the bracketed key list
          // tells them apart, as in NodeIndexSeek(:Person (first, last)) against
          // NodeIndexSeek(:Person .email).
          return fmt::format("NodeIndexSeek(:{} {})", label_text(t, a.label), format_key_list(a.keys, t));
        } else if constexpr (std::is_same_v<T, A::NodeIndexMultiSeek>) {
          return fmt::format("NodeIndexMultiSeek(:{} .{})", label_text(t, a.label), key_text(t, a.key));
        } else if constexpr (std::is_same_v<T, A::NodeIndexSeekByRange>) {
          return fmt::format("NodeIndexSeekByRange(:{} .{})", label_text(t, a.label), key_text(t, a.key));
        } else if constexpr (std::is_same_v<T, A::NodeCompositeIndexSeekByRange>) {
          return fmt::format("NodeIndexSeekByRange(:{} {})", label_text(t, a.label), format_key_list(a.keys, t));
        } else if constexpr (std::is_same_v<T, A::NodeElementIndexSeek>) {
          return fmt::format("NodeElementIndexSeek(:{} .{})", label_text(t, a.label), key_text(t, a.key));
        } else if constexpr (std::is_same_v<T, A::NodeElementIndexPositionSeek>) {
          // The position goes in brackets after the key, so position 3 of key v on label Doc reads
          // NodeElementIndexSeek(:Doc .v[3]).
          return fmt::format("NodeElementIndexSeek(:{} .{}[{}])", label_text(t, a.label), key_text(t, a.key),
                             a.position);
        } else if constexpr (std::is_same_v<T, A::NodeElementIndexSeekByRange>) {
          return fmt::format("NodeElementIndexSeekByRange(:{} .{})", label_text(t, a.label), key_text(t, a.key));
        } else if constexpr (std::is_same_v<T, A::NodeByLabelScan>) {
          return fmt::format("NodeByLabelScan(:{})", label_text(t, a.label));
        } else if constexpr (std::is_same_v<T, A::AllNodesScan>) {
          return "AllNodesScan";
        } else {
          // Stops the build when NodeAccess gains a kind without a branch above, which would
          // otherwise be shown as EmptyResult.
          static_assert(std::is_same_v<T, A::EmptyResult>);
          return "EmptyResult";
        }
      },
      access.v);
}

}  // namespace qdb
