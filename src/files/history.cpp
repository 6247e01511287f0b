/*
 * Keeps a list of run queries in which two entries count as the same when their trimmed texts are
 * equal, and converts it from and to JSON. Loading passes the text through parse_json_document,
 * then each element through read_entry, and the first refusal ends it. Loading neither merges
 * duplicates nor applies kHistoryLimit, so dedupe() has to follow it where one entry per text is
 * needed. The indexes that remove, toggle_favourite and put_back take are positions in `entries`,
 * which display_order hands out beside each entry.
 */
#include "files/history.h"

#include <algorithm>
#include <unordered_map>

#include "text/unicode.h"

namespace qdb::app {
namespace {

std::string_view trimmed(std::string_view s) { return trim_white_space(s); }

Fallible<HistoryEntry> read_entry(const nlohmann::json& v) {
  namespace jr = json_read;
  if (auto ok = jr::expect_object(v, "struct HistoryEntry"); !ok) return std::unexpected(ok.error());
  HistoryEntry e;
  // All three required members are looked up before any is converted, so {"query": 5} is reported
  // as missing `database`, not as a wrong type for `query`.
  const auto* query = jr::member(v, "query");
  if (!query) return std::unexpected(jr::missing("query"));
  const auto* database = jr::member(v, "database");
  if (!database) return std::unexpected(jr::missing("database"));
  const auto* at_ms = jr::member(v, "at_ms");
  if (!at_ms) return std::unexpected(jr::missing("at_ms"));
  auto q = jr::string(*query);
  if (!q) return std::unexpected(q.error());
  auto d = jr::string(*database);
  if (!d) return std::unexpected(d.error());
  auto t = jr::int64(*at_ms);
  if (!t) return std::unexpected(t.error());
  e.query = std::move(*q);
  e.database = std::move(*d);
  e.at_ms = *t;
  // Absent leaves the mark false, but a present null is refused as not a boolean.
  if (const auto* fav = jr::member(v, "favourite")) {
    auto f = jr::boolean(*fav);
    if (!f) return std::unexpected(f.error());
    e.favourite = *f;
  }
  return e;
}

}  // namespace

void History::record(std::string_view query, std::string database, std::int64_t at_ms) {
  const std::string_view text = trimmed(query);
  if (text.empty()) return;
  bool favourite = false;
  // The mark is gathered while the matches are erased, as it would be lost with them. Stored texts
  // are trimmed again because read_entry keeps them as the file has them.
  std::erase_if(entries, [&](const HistoryEntry& e) {
    if (trimmed(e.query) != text) return false;
    favourite = favourite || e.favourite;
    return true;
  });
  entries.insert(entries.begin(), HistoryEntry{std::string(text), std::move(database), at_ms, favourite});
  while (entries.size() > kHistoryLimit) {
    // The search runs from the oldest end. When 30 favourites are already stored, a new plain
    // query is itself the only candidate and is dropped again.
    auto last_plain = std::find_if(entries.rbegin(), entries.rend(), [](const HistoryEntry& e) { return !e.favourite; });
    if (last_plain == entries.rend()) break;
    // A reverse iterator's base() lies one past its element: for index 29, base() is 30, so
    // stepping on once first gives 29, the entry to erase.
    entries.erase(std::next(last_plain).base());
  }
}

void History::dedupe() {
  std::unordered_map<std::string_view, std::size_t> kept;  // trimmed text -> index in `out`
  std::vector<HistoryEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // Good for the lookup only: moving the entry below can leave this view without its text, hence
    // the second trim for the map.
    const std::string_view key = trimmed(e.query);
    if (auto it = kept.find(key); it != kept.end()) {
      if (e.favourite) out[it->second].favourite = true;
      continue;
    }
    out.push_back(std::move(e));
    // The key views the kept entry's own text; `out` was reserved whole, so
    // it never moves while the map lives.
    kept.emplace(trimmed(out.back().query), out.size() - 1);
  }
  entries = std::move(out);
}

void History::put_back(std::size_t index, HistoryEntry entry) {
  const std::string_view text = trimmed(entry.query);
  for (const auto& e : entries) {
    if (trimmed(e.query) == text) return;
  }
  // Inserting past the end would be undefined; with 3 entries, index 7 appends. The limit is not
  // applied here, so the list can hold 31 until the next record().
  index = std::min(index, entries.size());
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
}

void History::remove(std::size_t index) {
  if (index < entries.size()) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
}

void History::toggle_favourite(std::size_t index) {
  if (index < entries.size()) entries[index].favourite = !entries[index].favourite;
}

Fallible<History> History::from_json_text(std::string_view text) {
  namespace jr = json_read;
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(doc.error());
  History h;
  if (doc->is_null()) return h;
  if (auto ok = jr::expect_object(*doc, "struct History"); !ok) return std::unexpected(ok.error());
  const auto* list = jr::member(*doc, "entries");
  if (!list) return h;
  auto entries = jr::each(*list, read_entry);
  if (!entries) return std::unexpected(std::move(entries.error()));
  h.entries = std::move(*entries);
  return h;
}

nlohmann::ordered_json History::to_json() const {
  // Made an array explicitly so that an empty history writes [] and not null, which from_json_text
  // would refuse.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["query"] = e.query;
    o["database"] = e.database;
    o["at_ms"] = e.at_ms;
    o["favourite"] = e.favourite;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["entries"] = std::move(list);
  return root;
}

bool history_display_order(const std::pair<std::size_t, const HistoryEntry*>& a,
                           const std::pair<std::size_t, const HistoryEntry*>& b) {
  if (a.second->favourite != b.second->favourite) return a.second->favourite;
  return a.first < b.first;
}

// The pointers lead into `entries`, so the result must be used before anything inserts, erases or
// replaces entries.
std::vector<std::pair<std::size_t, const HistoryEntry*>> History::display_order() const {
  std::vector<std::pair<std::size_t, const HistoryEntry*>> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) out.emplace_back(i, &entries[i]);
  // Favourites to the front, each part keeping the stored order: a stable
  // partition gives exactly the stable sort on the two keys.
  std::stable_partition(out.begin(), out.end(), [](const auto& p) { return p.second->favourite; });
  return out;
}

}  // namespace qdb::app
