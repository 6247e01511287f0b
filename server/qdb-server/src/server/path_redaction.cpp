#include "server/path_redaction.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace qdb::server {

namespace {

// What may stand around a path in a message: an occurrence of a directory
// between other characters is part of some longer name.
bool delimiter(char c) { return std::string_view(" \t\n'\"`:,;()=<>[]{}").find(c) != std::string_view::npos; }

}  // namespace

PathRedaction PathRedaction::from_settings(const ServerSettings& s) {
  PathRedaction r;
  if (s.data_dir) r.add(*s.data_dir, "QDB_DATA");
  if (s.import_root) r.add(*s.import_root, "QDB_IMPORT_ROOT");
  if (s.dump_root) r.add(*s.dump_root, "QDB_DUMP_ROOT");
  return r;
}

void PathRedaction::add(std::string_view dir, std::string_view name) {
  std::vector<std::string> forms;
  std::string written(dir);
  while (written.size() > 1 && written.back() == '/') written.pop_back();
  if (written.starts_with('/')) forms.push_back(written);
  std::error_code ec;
  // The engine shows paths resolved (links followed), relative ones too.
  const std::string resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec).string();
  if (!ec) {
    std::string r = resolved;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    forms.push_back(std::move(r));
  }
  for (std::string& f : forms) {
    if (f.size() <= 1) continue;
    const bool known = std::any_of(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == f; });
    if (!known) dirs_.emplace_back(std::move(f), fmt::format("<{}>", name));
  }
  std::stable_sort(dirs_.begin(), dirs_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string PathRedaction::redact(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool after_delimiter = i == 0 || delimiter(text[i - 1]);
    // A quoted run holds the client's own words (the engine quotes the paths
    // and names a statement gave it): a directory the client spelled out
    // itself is shown as it wrote it.
    if ((c == '\'' || c == '`' || c == '"') && after_delimiter) {
      std::size_t close = text.find(c, i + 1);
      while (close != std::string_view::npos && close + 1 < text.size() && !delimiter(text[close + 1])) {
        close = text.find(c, close + 1);
      }
      if (close != std::string_view::npos) {
        out.append(text.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
    }
    bool replaced = false;
    if (c == '/' && after_delimiter) {
      for (const auto& [dir, name] : dirs_) {
        if (!text.substr(i).starts_with(dir)) continue;
        const std::size_t end = i + dir.size();
        if (end < text.size() && text[end] != '/' && !delimiter(text[end])) continue;
        out += name;
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace qdb::server
