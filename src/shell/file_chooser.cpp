/*
 * Moves the chooser's state forward and ends it with an answer. apply_chooser only changes fields;
 * a message that needs the disk leaves a Work value, which run_chooser_work later takes and
 * carries out. Clicked and typed folders both go through open_folder, which asks for a new
 * listing, and set_chooser_entries turns that listing into rows. From either function nullopt
 * keeps the chooser up, while a FileDialogAnswer ends the request.
 */
#include "shell/file_chooser.h"

#include <algorithm>

#include <fmt/format.h>

#include "files/files.h"

namespace qdb::app {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_no_case(std::string_view text, std::string_view tail) {
  if (tail.size() > text.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) { return lower(a) == lower(b); });
}

// "/a/./b/../c" as "/a/c"; ".." above the root stays at the root.
std::string folded(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound takes in i == size, so an empty path or one ending in '/' gives one last empty part,
  // which is skipped; i = j + 1 then passes the end.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void open_folder(FileChooser& c, std::string path) {
  c.folder = folded(path);
  c.error.reset();
  c.replace.reset();
  // A save keeps the name it is saving under; an open starts afresh.
  if (!c.spec.save) c.path.clear();
  c.work = FileChooser::Work::List;
}

}  // namespace

FileChooser open_chooser(FileDialogSpec spec, std::string home) {
  FileChooser c;
  c.home = home.empty() ? std::string("/") : folded(home);
  c.folder = spec.folder && !spec.folder->empty() ? folded(*spec.folder) : c.home;
  if (spec.save) c.path = spec.file_name.value_or("");
  c.spec = std::move(spec);
  c.work = FileChooser::Work::List;
  return c;
}

bool chooser_filter_takes(const FileDialogSpec& spec, std::string_view name) {
  if (spec.extensions.empty()) return true;
  return std::any_of(spec.extensions.begin(), spec.extensions.end(),
                     [&](const std::string& ext) { return ends_with_no_case(name, "." + ext); });
}

std::string chooser_path(const FileChooser& c, std::string_view text) {
  if (text.starts_with('/')) return folded(text);
  if (text == "~") return c.home;
  if (text.starts_with("~/")) return folded(path_join(c.home, text.substr(2)));
  return folded(path_join(c.folder, text));
}

void set_chooser_entries(FileChooser& c, std::vector<ListedName> names) {
  // Folders skip the filter so that the user can still walk into them. This hides rows only: a
  // hidden or filtered-out file can be typed into the field, as Accept does not consult the
  // filter.
  std::erase_if(names, [&](const ListedName& n) {
    return n.name.empty() || n.name.starts_with('.') || (!n.folder && !chooser_filter_takes(c.spec, n.name));
  });
  // Sorted before the cut below, so that it drops from the end, files before folders. Names
  // compare by bytes, which puts "B" before "a".
  std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  // Sizes are unsigned, hence the comparison before subtracting: 5003 names give 3 left out, 4000
  // give 0.
  c.left_out = names.size() > kChooserEntryLimit ? names.size() - kChooserEntryLimit : 0;
  if (c.left_out > 0) names.resize(kChooserEntryLimit);
  c.entries.clear();
  c.entries.reserve(names.size());
  for (auto& n : names) c.entries.push_back(ChooserEntry{std::move(n.name), n.folder});
}

ChooserOutcome apply_chooser(FileChooser& c, ChooserMsg m) {
  return std::visit(
      [&](auto&& v) -> ChooserOutcome {
        using M = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<M, chooser_msg::SetPath>) {
          c.path = std::move(v.text);
          c.error.reset();
          c.replace.reset();
        } else if constexpr (std::is_same_v<M, chooser_msg::OpenFolder>) {
          open_folder(c, std::move(v.path));
        } else if constexpr (std::is_same_v<M, chooser_msg::Pick>) {
          c.path = std::move(v.name);
          c.error.reset();
          c.replace.reset();
        } else if constexpr (std::is_same_v<M, chooser_msg::Accept>) {
          // Enter again while the replace prompt is up is its Replace.
          if (c.replace) return FileDialogAnswer{std::exchange(c.replace, std::nullopt), std::nullopt};
          c.work = FileChooser::Work::Accept;
        } else if constexpr (std::is_same_v<M, chooser_msg::Cancel>) {
          return FileDialogAnswer{};
        } else if constexpr (std::is_same_v<M, chooser_msg::ConfirmReplace>) {
          if (c.replace) return FileDialogAnswer{std::exchange(c.replace, std::nullopt), std::nullopt};
        } else if constexpr (std::is_same_v<M, chooser_msg::KeepFile>) {
          c.replace.reset();
        }
        return std::nullopt;
      },
      std::move(m));
}

ChooserOutcome run_chooser_work(FileChooser& c, FileSystem& fs) {
  // Taken out at the start, so that no return below leaves the same work to be done again next
  // frame. Accepting a folder sets List anew through open_folder, and the next call does that
  // listing.
  const FileChooser::Work work = std::exchange(c.work, FileChooser::Work::None);
  // A symbolic link counts as what it points at, as in any file chooser.
  auto kind_of = [&](const std::string& path) -> Result<EntryKind> {
    auto kind = fs.entry_kind(path);
    // Only Other needs a second look, since a link is reported as Other; errors and plain kinds go
    // back as they are.
    if (!kind || *kind != EntryKind::Other) return kind;
    auto target = fs.canonical(path);
    if (!target) return EntryKind::Missing;  // a dangling link is no file to open
    if (*target == path) return kind;        // a device or a socket, not a link
    return fs.entry_kind(*target);
  };
  if (work == FileChooser::Work::List) {
    auto names = fs.list(c.folder);
    if (!names) {
      // Rows of the folder shown before must not stay under the new folder's name.
      c.entries.clear();
      c.left_out = 0;
      c.error = fmt::format("Could not list {}: {}", c.folder, os_error_text(names.error()));
      return std::nullopt;
    }
    std::vector<ListedName> listed;
    listed.reserve(names->size());
    for (auto& name : *names) {
      auto kind = kind_of(path_join(c.folder, name));
      // An entry that cannot be looked at is left out instead of failing the whole listing;
      // dangling links go the same way.
      if (!kind || *kind == EntryKind::Missing) continue;  // gone since the listing
      listed.push_back(ListedName{std::move(name), *kind == EntryKind::Directory});
    }
    set_chooser_entries(c, std::move(listed));
    return std::nullopt;
  }
  if (work != FileChooser::Work::Accept) return std::nullopt;
  // An empty field would otherwise resolve to the shown folder and just open it again.
  if (c.path.empty()) {
    c.error = c.spec.save ? "Type a name for the file." : "Choose a file.";
    return std::nullopt;
  }
  const std::string path = chooser_path(c, c.path);
  auto kind = kind_of(path);
  if (!kind) {
    c.error = fmt::format("Could not look at {}: {}", path, os_error_text(kind.error()));
    return std::nullopt;
  }
  if (*kind == EntryKind::Directory) {
    open_folder(c, path);
    // open_folder keeps a save's field, but text with a slash was the way to the folder, not a
    // file name. Kept, "docs/" typed in /home/u would next mean /home/u/docs/docs.
    if (c.spec.save && c.path.find('/') != std::string::npos) c.path = c.spec.file_name.value_or("");
    return std::nullopt;
  }
  if (c.spec.save) {
    if (*kind == EntryKind::Regular) {
      // No answer yet: the resolved path waits here until Accept or ConfirmReplace hands it out,
      // or KeepFile or an edit drops it.
      c.replace = path;
      return std::nullopt;
    }
    if (*kind != EntryKind::Missing) {
      c.error = fmt::format("{} is not a regular file.", path);
      return std::nullopt;
    }
    // The file is new, so only its folder has to exist. kind_of lets a link to a folder count, and
    // a failed lookup reads as no folder.
    auto parent = kind_of(parent_path(path));
    if (!parent || *parent != EntryKind::Directory) {
      c.error = fmt::format("There is no folder {}.", parent_path(path));
      return std::nullopt;
    }
    return FileDialogAnswer{path, std::nullopt};
  }
  if (*kind == EntryKind::Missing) {
    c.error = fmt::format("{} does not exist.", base_name(path));
    return std::nullopt;
  }
  if (*kind != EntryKind::Regular) {
    c.error = fmt::format("{} is not a regular file.", path);
    return std::nullopt;
  }
  return FileDialogAnswer{path, std::nullopt};
}

}  // namespace qdb::app
