// The compiler from parse tree to program, and the facts about the program
// that let the matchers skip work (literal prefix, ASCII classes).
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "text/regex/literal.h"
#include "text/regex/program.h"
#include "text/unicode.h"

namespace qdb {
namespace {

using namespace regex_node;

bool holds(const ClassItem& item, char32_t c) {
  if (item.is_named()) return in_named_set(item.set(), c) != item.negated();
  return item.first() <= c && c <= item.last();
}

bool holds_any(const std::vector<ClassItem>& items, char32_t c) {
  for (const auto& item : items) {
    if (holds(item, c)) return true;
  }
  return false;
}

class Compiler {
 public:
  explicit Compiler(Program& prog) : prog_(prog) {}

  // False when the program would grow past its limit.
  bool emit(const RegexInst& inst) {
    if (prog_.insts.size() >= kMaxRegexProgram) return false;
    prog_.insts.push_back(inst);
    return true;
  }

  std::uint32_t here() const { return static_cast<std::uint32_t>(prog_.insts.size()); }

  bool compile(const RegexNode& node) {
    return std::visit([this](const auto& n) { return compile_node(n); }, node.v);
  }

 private:
  bool compile_node(const Empty&) { return true; }

  bool compile_node(const Literal& n) {
    if (!n.case_insensitive) return emit({.op = InstOp::Char, .a = n.c});
    return emit({.op = InstOp::Char, .flag = true, .a = simple_lowercase(n.c)});
  }

  bool compile_node(const Any& n) { return emit({.op = InstOp::Any, .flag = n.dot_matches_newline}); }

  bool compile_node(const Class& n) {
    ClassSet set;
    set.items = n.items;
    set.negated = n.negated;
    set.case_insensitive = n.case_insensitive;
    for (char32_t c = 0; c < 0x80; ++c) {
      if (set.accepts_slow(c)) set.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    const auto index = static_cast<std::uint32_t>(prog_.classes.size());
    prog_.classes.push_back(std::move(set));
    return emit({.op = InstOp::Class, .a = index});
  }

  bool compile_node(const Concat& n) {
    for (const auto& part : n.parts) {
      if (!compile(part)) return false;
    }
    return true;
  }

  bool compile_node(const Alternation& n) {
    std::vector<std::uint32_t> jumps;
    for (std::size_t k = 0; k < n.alternatives.size(); ++k) {
      if (k + 1 == n.alternatives.size()) {
        if (!compile(n.alternatives[k])) return false;
        break;
      }
      const std::uint32_t split = here();
      if (!emit({.op = InstOp::Split}) || !compile(n.alternatives[k])) return false;
      jumps.push_back(here());
      if (!emit({.op = InstOp::Jump})) return false;
      prog_.insts[split].a = split + 1;
      prog_.insts[split].b = here();
    }
    for (auto j : jumps) prog_.insts[j].a = here();
    return true;
  }

  // The body's code is compiled once and later copies are relocated from it,
  // so nested counts cost what they emit, not what the tree walk would.
  bool compile_node(const Repeat& n) {
    bool compiled = false;
    std::uint32_t frag_start = 0, frag_len = 0;
    const auto body = [&]() {
      if (compiled) return copy(frag_start, frag_len);
      frag_start = here();
      if (!compile(*n.sub)) return false;
      frag_len = here() - frag_start;
      compiled = true;
      return true;
    };
    for (std::uint32_t k = 0; k < n.min; ++k) {
      if (!body()) return false;
    }
    if (n.max) {
      std::vector<std::uint32_t> splits;
      for (std::uint32_t k = n.min; k < *n.max; ++k) {
        splits.push_back(here());
        if (!emit({.op = InstOp::Split}) || !body()) return false;
      }
      const std::uint32_t end = here();
      for (auto s : splits) {
        prog_.insts[s].a = n.greedy ? s + 1 : end;
        prog_.insts[s].b = n.greedy ? end : s + 1;
      }
      return true;
    }
    const std::uint32_t loop = here();
    if (!emit({.op = InstOp::Split}) || !body() || !emit({.op = InstOp::Jump, .a = loop})) return false;
    const std::uint32_t end = here();
    prog_.insts[loop].a = n.greedy ? loop + 1 : end;
    prog_.insts[loop].b = n.greedy ? end : loop + 1;
    return true;
  }

  bool compile_node(const Group& n) {
    if (!n.capturing) return compile(*n.sub);
    return emit({.op = InstOp::Save, .a = 2 * n.index}) && compile(*n.sub) &&
           emit({.op = InstOp::Save, .a = 2 * n.index + 1});
  }

  bool compile_node(const Assertion& n) { return emit({.op = InstOp::Assert, .kind = n.kind}); }

  // Appends a copy of the code at [from, from + len). Its targets all lie in
  // [from, from + len], so moving them by the distance keeps them right.
  bool copy(std::uint32_t from, std::uint32_t len) {
    if (prog_.insts.size() + len > kMaxRegexProgram) return false;
    const std::uint32_t delta = here() - from;
    for (std::uint32_t k = 0; k < len; ++k) {
      RegexInst inst = prog_.insts[from + k];
      if (inst.op == InstOp::Split) inst.a += delta, inst.b += delta;
      if (inst.op == InstOp::Jump) inst.a += delta;
      prog_.insts.push_back(inst);
    }
    return true;
  }

  Program& prog_;
};

// The bytes every match starts with: the non-folded characters on the one
// path from the start, past saves and assertions (which consume nothing).
void find_prefix(Program& prog) {
  std::size_t pc = 0;
  std::size_t chars = 0;
  for (std::size_t steps = 0; steps <= prog.insts.size() && prog.prefix.size() < 255; ++steps) {
    const RegexInst& inst = prog.insts[pc];
    if (inst.op == InstOp::Save || inst.op == InstOp::Assert) {
      ++pc;
    } else if (inst.op == InstOp::Jump) {
      pc = inst.a;
    } else if (inst.op == InstOp::Char && !inst.flag) {
      append_utf8(inst.a, prog.prefix);
      ++chars;
      ++pc;
    } else {
      break;
    }
  }
  const auto& in = prog.insts;
  prog.pure_literal = !prog.has_assertions && in.size() == chars + 3 && in[0].op == InstOp::Save &&
                      in[chars + 1].op == InstOp::Save && in[chars + 2].op == InstOp::Match &&
                      prog.prefix.size() < 255;
  for (std::size_t k = 1; prog.pure_literal && k <= chars; ++k) {
    prog.pure_literal = in[k].op == InstOp::Char && !in[k].flag;
  }
  prog.prefix_rare = rarest_byte(prog.prefix);
}

// The bytes a match can begin with, when few and rare enough to skip to.
void find_start_bytes(Program& prog) {
  if (!prog.prefix.empty()) return;
  std::array<bool, 256> set{};
  const auto add_non_ascii = [&] {
    for (int b = 0xC2; b <= 0xF4; ++b) set[b] = true;
  };
  std::vector<bool> seen(prog.insts.size());
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t pc = stack.back();
    stack.pop_back();
    if (seen[pc]) continue;
    seen[pc] = true;
    const RegexInst& inst = prog.insts[pc];
    switch (inst.op) {
      case InstOp::Split:
        stack.push_back(inst.a);
        stack.push_back(inst.b);
        break;
      case InstOp::Jump: stack.push_back(inst.a); break;
      case InstOp::Save:
      case InstOp::Assert: stack.push_back(pc + 1); break;  // taken as passing: a superset
      case InstOp::Match:
      case InstOp::Any: return;  // an empty match, or any byte at all
      case InstOp::Char: {
        std::string utf8;
        append_utf8(inst.a, utf8);
        set[static_cast<unsigned char>(utf8[0])] = true;
        if (inst.flag) {
          // Folded: the ASCII forms, and (loosely) any non-ASCII character.
          if (inst.a < 0x80) set[simple_uppercase(inst.a)] = true;
          add_non_ascii();
        }
        break;
      }
      case InstOp::Class:
        for (char32_t c = 0; c < 0x80; ++c) set[c] = set[c] || prog.classes[inst.a].accepts(c);
        add_non_ascii();
        break;
    }
  }
  // Worth it only when the bytes are rare in text; a common one would stop
  // the skip every few bytes.
  int ascii = 0;
  for (int b = 0; b < 0x80; ++b) {
    if (!set[b]) continue;
    ++ascii;
    if (byte_frequency(static_cast<unsigned char>(b)) >= 150) return;
  }
  if (ascii > 16) return;
  prog.start_bytes = set;
  prog.use_start_bytes = true;
}

// The items of the shift-and form (program.h), read from the parse tree:
// each item is the set of ASCII characters it accepts, whether it repeats
// and whether it may be left out. False for anything else: alternation,
// the dot, assertions, repeated groups of more than one item, and sets that
// take a character beyond ASCII, folded ones included.
struct ShiftAndItem {
  std::array<std::uint64_t, 2> ascii{};
  bool repeat = false;
  bool optional = false;
};
constexpr std::size_t kMaxShiftAndItems = 63;  // bit 0 is the start
bool shift_and_items(const RegexNode& node, std::vector<ShiftAndItem>& out) {
  if (out.size() > kMaxShiftAndItems) return false;
  const auto folds_from_beyond = [](char32_t c) {
    return kAsciiFoldTargets.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (const auto* lit = std::get_if<Literal>(&node.v)) {
    if (lit->c >= 0x80 || (lit->case_insensitive && folds_from_beyond(lit->c))) return false;
    const char32_t stored = lit->case_insensitive ? simple_lowercase(lit->c) : lit->c;
    ShiftAndItem item{};
    for (char32_t c = 0; c < 0x80; ++c) {
      if (c == stored || (lit->case_insensitive && char_matches_folded(stored, c))) {
        item.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
      }
    }
    out.push_back(item);
    return true;
  }
  if (const auto* cls = std::get_if<Class>(&node.v)) {
    if (cls->negated) return false;
    for (const ClassItem& it : cls->items) {
      if (it.is_named()) {
        const NamedSet set = it.set();
        const bool ascii_only = set == NamedSet::AsciiDigit || set == NamedSet::AsciiWord ||
                                set == NamedSet::AsciiSpace || set == NamedSet::AsciiPunctuation ||
                                set == NamedSet::Ascii;
        if (it.negated() || !ascii_only) return false;
      } else if (it.last() >= 0x80) {
        return false;
      }
    }
    if (cls->case_insensitive) {
      for (const char c : kAsciiFoldTargets) {
        if (holds_any(cls->items, static_cast<char32_t>(c))) return false;
      }
    }
    ClassSet set;
    set.items = cls->items;
    set.case_insensitive = cls->case_insensitive;
    ShiftAndItem item{};
    for (char32_t c = 0; c < 0x80; ++c) {
      if (set.accepts_slow(c)) item.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    out.push_back(item);
    return true;
  }
  if (const auto* cat = std::get_if<Concat>(&node.v)) {
    for (const RegexNode& part : cat->parts) {
      if (!shift_and_items(part, out)) return false;
    }
    return true;
  }
  if (const auto* group = std::get_if<Group>(&node.v)) return shift_and_items(*group->sub, out);
  if (const auto* rep = std::get_if<Repeat>(&node.v)) {
    // min copies of one item, then max - min that may be left out; without
    // a maximum the last repeats (and x* is one item that may be left out).
    std::vector<ShiftAndItem> one;
    if (!shift_and_items(*rep->sub, one) || one.size() != 1) return false;
    if (rep->min > kMaxShiftAndItems || (rep->max && *rep->max > kMaxShiftAndItems)) return false;
    ShiftAndItem item = one[0];
    for (std::uint32_t k = 0; k < rep->min; ++k) out.push_back(item);
    item.optional = true;
    if (!rep->max) {
      if (rep->min == 0) out.push_back(item);
      out.back().repeat = true;
    } else {
      for (std::uint32_t k = rep->min; k < *rep->max; ++k) out.push_back(item);
    }
    return out.size() <= kMaxShiftAndItems;
  }
  return std::holds_alternative<Empty>(node.v);
}

void find_shift_and(Program& prog, const RegexNode& root) {
  std::vector<ShiftAndItem> items;
  if (prog.has_assertions || !shift_and_items(root, items) || items.size() > kMaxShiftAndItems) return;
  // A pattern whose items may all be left out matches the empty text.
  if (std::all_of(items.begin(), items.end(), [](const ShiftAndItem& it) { return it.optional; })) return;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i + 1);
    for (std::size_t c = 0; c < 0x80; ++c) {
      if ((items[i].ascii[c >> 6] >> (c & 63)) & 1) prog.shift_and_masks[c] |= bit;
    }
    if (items[i].repeat) prog.shift_and_repeat |= bit;
    if (!items[i].optional) continue;
    prog.shift_and_optional |= bit;
    if (i == 0 || !items[i - 1].optional) prog.shift_and_before |= bit >> 1;
    if (i + 1 == items.size() || !items[i + 1].optional) prog.shift_and_block_end |= bit;
  }
  prog.shift_and_last = std::uint64_t{1} << items.size();
  prog.use_shift_and = true;
}

// Partitions the ASCII characters into classes that every consuming
// instruction and every assertion treats alike.
void find_byte_classes(Program& prog) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> predicates;
  const auto add = [&](auto&& pred) {
    std::uint64_t lo = 0, hi = 0;
    for (char32_t c = 0; c < 0x80; ++c) {
      if (pred(c)) (c < 64 ? lo : hi) |= std::uint64_t{1} << (c & 63);
    }
    predicates.emplace(lo, hi);
  };
  for (const auto& inst : prog.insts) {
    if (inst.op == InstOp::Char || inst.op == InstOp::Any || inst.op == InstOp::Class) {
      add([&](char32_t c) { return inst_accepts(prog, inst, c); });
    }
  }
  if (prog.has_assertions) {
    add([](char32_t c) { return is_ascii_word(c); });
    add([](char32_t c) { return c == '\n'; });
  }
  std::array<std::uint8_t, 128> cls{};
  std::uint32_t count = 1;
  for (const auto& [lo, hi] : predicates) {
    std::array<std::array<int, 2>, 128> remap;
    for (auto& r : remap) r = {-1, -1};
    std::uint32_t next = 0;
    for (std::size_t c = 0; c < 128; ++c) {
      const int bit = static_cast<int>(((c < 64 ? lo : hi) >> (c & 63)) & 1);
      int& id = remap[cls[c]][bit];
      if (id < 0) id = static_cast<int>(next++);
      cls[c] = static_cast<std::uint8_t>(id);
    }
    count = next;
  }
  prog.byte_class = cls;
  prog.byte_class_count = count;
}

}  // namespace

bool in_named_set(NamedSet set, char32_t c) {
  switch (set) {
    case NamedSet::AsciiDigit: return c >= '0' && c <= '9';
    case NamedSet::AsciiWord: return is_ascii_word(c);
    case NamedSet::AsciiSpace: return c == ' ' || (c >= 0x09 && c <= 0x0D);
    case NamedSet::Alphabetic: return is_alphabetic(c);
    case NamedSet::Uppercase: return is_uppercase(c);
    case NamedSet::Lowercase: return is_lowercase(c);
    case NamedSet::Numeric: {
      if (c < 0x80) return c >= '0' && c <= '9';
      const auto gc = general_category(c);
      return gc == GeneralCategory::Nd || gc == GeneralCategory::Nl || gc == GeneralCategory::No;
    }
    case NamedSet::Alphanumeric: return in_named_set(NamedSet::Alphabetic, c) || in_named_set(NamedSet::Numeric, c);
    case NamedSet::AsciiPunctuation:
      return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
             (c >= 0x7B && c <= 0x7E);
    case NamedSet::WhiteSpace: return is_white_space(c);
    case NamedSet::Control: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    case NamedSet::Ascii: return c < 0x80;
  }
  return false;
}

bool ClassSet::accepts_slow(char32_t c) const {
  bool in = holds_any(items, c);
  if (!in && case_insensitive) in = holds_any(items, simple_lowercase(c)) || holds_any(items, simple_uppercase(c));
  return in != negated;
}

bool char_matches_folded(char32_t stored, char32_t c) {
  return simple_lowercase(c) == stored || simple_lowercase(simple_uppercase(c)) == stored;
}

std::expected<Program, std::string> compile_program(const ParsedRegex& parsed, std::string_view pattern) {
  Program prog;
  prog.group_count = parsed.group_count;
  Compiler c(prog);
  const bool ok = c.emit({.op = InstOp::Save, .a = 0}) && c.compile(parsed.root) &&
                  c.emit({.op = InstOp::Save, .a = 1}) && c.emit({.op = InstOp::Match});
  // Both slot tables of a match hold a row per instruction.
  if (!ok || prog.insts.size() * 2 * std::size_t{prog.group_count} > kMaxRegexSlotTable) {
    return std::unexpected(
        fmt::format("invalid regular expression `{}`: regular expression is too large", pattern));
  }
  for (const auto& inst : prog.insts) prog.has_assertions |= inst.op == InstOp::Assert;
  find_prefix(prog);
  find_start_bytes(prog);
  find_byte_classes(prog);
  find_shift_and(prog, parsed.root);
  return prog;
}

}  // namespace qdb
