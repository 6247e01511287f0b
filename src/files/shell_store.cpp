/*
 * Holds string settings in a map that the constructor fills once and save() writes back whole.
 * set() changes only memory, so a new value reaches the file with the next save(); save_prefs
 * makes both calls, while load_prefs reads just the map.
 */
#include "files/shell_store.h"

#include "files/files.h"

namespace qdb::app {

ShellStore::ShellStore(std::shared_ptr<FileSystem> fs, std::string folder) : fs_(std::move(fs)), folder_(std::move(folder)) {
  auto doc = read_json_file(*fs_, folder_, kShellStoreName);
  if (!doc || !doc->is_object()) return;
  for (const auto& [key, value] : doc->items()) {
    // Members that are not strings are skipped here, so the next save() leaves them out of the
    // file.
    if (value.is_string()) values_.emplace(key, value.get<std::string>());
  }
}

std::optional<std::string> ShellStore::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ShellStore::set(std::string_view key, std::string text) { values_.insert_or_assign(std::string(key), std::move(text)); }

Fallible<> ShellStore::save() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, value] : values_) doc[key] = value;
  return write_json_atomically(*fs_, folder_, kShellStoreName, doc);
}

Prefs load_prefs(const ShellStore* store) {
  if (!store) return Prefs{};
  auto text = store->get(kPrefsKey);
  if (!text) return Prefs{};
  return Prefs::from_text(*text).value_or(Prefs{});
}

Fallible<> save_prefs(ShellStore& store, const Prefs& prefs) {
  store.set(kPrefsKey, prefs.to_text());
  return store.save();
}

}  // namespace qdb::app
