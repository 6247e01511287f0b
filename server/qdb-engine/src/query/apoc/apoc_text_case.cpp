// Text case and form functions. They work on characters, never bytes, with
// the engine's own Unicode tables (full case mappings, Final_Sigma when a
// whole text is lower-cased); no locale and no normalisation, so a text in
// decomposed form stays decomposed.
#include <string>

#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "text/unicode.h"

namespace qdb::apoc {
namespace {

using Transform = void (*)(std::string_view text, std::string& out);

// One argument, read as a string (numbers and booleans by their text); NULL
// gives NULL.
Result<Value> string_transform(std::string_view name, std::vector<Value>& args, Transform f) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  std::string out;
  out.reserve(text->size());
  f(*text, out);
  return Value::string(out);
}

bool is_numeric(char32_t c) {
  const GeneralCategory gc = general_category(c);
  return gc == GeneralCategory::Nd || gc == GeneralCategory::Nl || gc == GeneralCategory::No;
}

// The first character through `map`, the rest byte for byte.
void map_first(std::string_view t, std::string& out, void (*map)(char32_t, std::string&)) {
  if (t.empty()) return;
  std::size_t pos = 0;
  map(decode_utf8(t, pos), out);
  out.append(t.substr(pos));
}

void capitalize(std::string_view t, std::string& out) { map_first(t, out, append_full_uppercase); }
void decapitalize(std::string_view t, std::string& out) { map_first(t, out, append_full_lowercase); }

// `f` over every maximal run of non-white-space; white space kept in place.
void per_run(std::string_view t, std::string& out, Transform f) {
  std::size_t pos = 0;
  std::size_t run = 0;
  while (pos < t.size()) {
    const std::size_t at = pos;
    if (is_white_space(decode_utf8(t, pos))) {
      if (at > run) f(t.substr(run, at - run), out);
      out.append(t.substr(at, pos - at));
      run = pos;
    }
  }
  if (t.size() > run) f(t.substr(run), out);
}

// Words are runs of letters and digits; a capital after a lower-case letter
// or a digit starts a new one, so runs of capitals hold together
// ("XMLParserTest" is "XMLParser" and "Test").
std::vector<std::string_view> word_split(std::string_view t) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  char32_t prev = 0;
  while (pos < t.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(t, pos);
    if (!is_alphanumeric(c)) {
      if (in_word) words.push_back(t.substr(start, at - start));
      in_word = false;
      continue;
    }
    if (in_word && (is_lowercase(prev) || is_numeric(prev)) && is_uppercase(c)) {
      words.push_back(t.substr(start, at - start));
      start = at;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
    prev = c;
  }
  if (in_word) words.push_back(t.substr(start));
  return words;
}

void camel(std::string_view t, std::string& out, bool upper_first) {
  bool first = true;
  for (std::string_view w : word_split(t)) {
    std::string lower;
    append_lowercase_text(w, lower);
    if (first && !upper_first) {
      out += lower;
    } else {
      capitalize(lower, out);
    }
    first = false;
  }
}

}  // namespace

Result<Value> text_uppercase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, append_uppercase_text);
}

Result<Value> text_lowercase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, append_lowercase_text);
}

Result<Value> text_capitalize(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, capitalize);
}

Result<Value> text_decapitalize(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, decapitalize);
}

Result<Value> text_capitalize_all(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) { per_run(t, out, capitalize); });
}

Result<Value> text_decapitalize_all(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) { per_run(t, out, decapitalize); });
}

Result<Value> text_swapcase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) {
    std::size_t pos = 0;
    while (pos < t.size()) {
      const std::size_t at = pos;
      const char32_t c = decode_utf8(t, pos);
      if (is_uppercase(c)) {
        append_full_lowercase(c, out);
      } else if (is_lowercase(c)) {
        append_full_uppercase(c, out);
      } else {
        out.append(t.substr(at, pos - at));
      }
    }
  });
}

Result<Value> text_camelcase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) { camel(t, out, false); });
}

Result<Value> text_upper_camelcase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) { camel(t, out, true); });
}

Result<Value> text_snakecase(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) {
    bool first = true;
    for (std::string_view w : word_split(t)) {
      if (!first) out += '_';
      first = false;
      append_lowercase_text(w, out);
    }
  });
}

Result<Value> text_trim(std::string_view name, std::vector<Value>& args) {
  return string_transform(name, args, [](std::string_view t, std::string& out) { out += trim_white_space(t); });
}

Result<Value> text_slug(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  std::string delimiter = "-";
  if (args.size() >= 2) {
    auto d = QDB_TRY(apoc_string_arg(name, args[1]));
    if (d) delimiter = std::move(*d);
  }
  const std::string_view t = trim_white_space(*text);
  std::string out;
  std::size_t pos = 0;
  bool in_space = false;
  while (pos < t.size()) {
    const std::size_t at = pos;
    if (is_white_space(decode_utf8(t, pos))) {
      in_space = true;
      continue;
    }
    // Trimmed text never ends in white space, so every run is inner.
    if (in_space) out += delimiter;
    in_space = false;
    out.append(t.substr(at, pos - at));
  }
  return Value::string(out);
}

}  // namespace qdb::apoc
