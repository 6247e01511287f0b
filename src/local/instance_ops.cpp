// The carrying out of instance requests over the data folder and the
// credential store. Blocking: runs on the keyring thread, never on the GUI
// thread.

#include "local/instance_ops.h"

#include <utility>

#include <fmt/format.h>

#include "files/files.h"

namespace qdb::app {

std::string moved_folder_note(std::string_view path) { return fmt::format(" Its data folder was moved to {}.", path); }

// The drop position counts gaps in the list as it stood before the move, so once the item is out,
// a gap behind it sits one lower. With A B C D, from 0 and drop 2, erasing A leaves B C D, drop
// becomes 1 and the result is B A C D. A drop equal to the old size appends.
void move_item(std::vector<Instance>& list, std::size_t from, std::size_t drop) {
  if (from >= list.size() || drop > list.size()) return;
  Instance item = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  if (drop > from) --drop;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(drop), std::move(item));
}

// The user comes from the instance but the name from the caller, so a rename can ask for the keys
// under both names. The order is fixed, which lets it pair old and new keys by index.
std::array<std::string, 2> instance_entries(const Instance& in, std::string_view name) {
  return {instance_entry(name, in.user), instance_mcp_entry(name)};
}

namespace {

InstanceOutcome failed(std::string text) { return InstanceOutcome{InstanceOutcome::Failed{std::move(text)}, {}}; }

// A kind that cannot be read counts as missing.
bool exists(FileSystem& fs, const std::string& path) {
  auto kind = fs.entry_kind(path);
  return kind && *kind != EntryKind::Missing;
}

InstanceOutcome create(const Instance& in, FileSystem& fs, const std::string& app_folder) {
  const std::string folder = in.data_folder(app_folder);
  // Only a listing that succeeds and has entries refuses the name: an empty folder is accepted and
  // a failed listing passes. Nothing is created here.
  if (auto listed = fs.list(folder); listed && !listed->empty()) {
    return failed(fmt::format("{} already holds data; choose another name.", folder));
  }
  return InstanceOutcome{InstanceOutcome::Created{in}, {}};
}

// Expects new_name to differ from the old name: the old keys are deleted at the end, and equal
// keys would take the password with them.
InstanceOutcome rename(const Instance& in, const std::string& new_name, FileSystem& fs, SecretStore& store,
                       const std::string& app_folder) {
  Instance renamed = in;
  renamed.name = new_name;
  const std::string old_folder = in.data_folder(app_folder);
  const std::string new_folder = renamed.data_folder(app_folder);
  // A data_dir does not depend on the name, so such a folder is neither checked nor moved.
  const bool own_folder = in.data_dir.has_value();
  if (!own_folder && exists(fs, new_folder)) {
    return failed(fmt::format("{} already exists; choose another name.", new_folder));
  }
  const auto old_keys = instance_entries(in, in.name);
  const auto new_keys = instance_entries(in, new_name);
  // The copies made so far are removed again when a later step fails, so a
  // failed rename leaves the store as it was.
  std::vector<std::string> copied;
  auto undo_copies = [&] {
    for (const auto& k : copied) (void)store.delete_(k);
  };
  std::vector<std::string> had;  // old keys that held a password
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    auto got = store.get(old_keys[i]);
    if (!got) {
      undo_copies();
      return failed(std::move(got.error()));
    }
    // An entry without a password is no error; there is just nothing to copy.
    if (!*got) continue;
    if (auto ok = store.set(new_keys[i], **got); !ok) {
      undo_copies();
      return failed(std::move(ok.error()));
    }
    copied.push_back(new_keys[i]);
    had.push_back(old_keys[i]);
  }
  // The move is the last step that can fail the rename, so it runs while the old keys are still in
  // place. A folder that does not exist yet is skipped.
  if (!own_folder && exists(fs, old_folder)) {
    if (auto moved = fs.rename_no_replace(old_folder, new_folder); !moved) {
      undo_copies();
      return failed(fmt::format("Could not move {}: {}", old_folder, os_error_text(moved.error())));
    }
  }
  InstanceOutcome out{InstanceOutcome::Renamed{in.name, new_name}, {}};
  // The new name is in force from here on, so a key that cannot be deleted only becomes a warning.
  for (const auto& k : had) {
    if (auto ok = store.delete_(k); !ok) {
      out.warnings.push_back(fmt::format("Could not remove the old password entry {}: {}", k, ok.error()));
    }
  }
  return out;
}

InstanceOutcome remove(const Instance& in, FileSystem& fs, const std::string& app_folder, std::int64_t now_ms) {
  const std::string folder = in.data_folder(app_folder);
  // An instance with a data_dir keeps its folder where it is; nullopt tells the caller that
  // nothing was moved.
  if (in.data_dir || !exists(fs, folder)) return InstanceOutcome{InstanceOutcome::Deleted{in.name, std::nullopt}, {}};
  const std::string deleted = path_join(app_folder, "deleted");
  // 0700 like backups/: it holds whole databases.
  if (auto made = fs.create_dirs(deleted, 0700); !made) {
    return failed(fmt::format("Could not create {}: {}", deleted, os_error_text(made.error())));
  }
  // Two deletions in one millisecond still get folders of their own.
  std::string target = path_join(deleted, fmt::format("{}-{}", in.name, now_ms));
  // For "local" at 5000 the names tried are local-5000, local-5000-1, local-5000-2 and so on.
  for (int n = 1; exists(fs, target); ++n) target = path_join(deleted, fmt::format("{}-{}-{}", in.name, now_ms, n));
  if (auto moved = fs.rename_no_replace(folder, target); !moved) {
    return failed(fmt::format("Could not move {}: {}", folder, os_error_text(moved.error())));
  }
  return InstanceOutcome{InstanceOutcome::Deleted{in.name, target}, {}};
}

}  // namespace

InstanceOutcome carry_out_instance_request(const InstanceRequest& request, FileSystem& fs, SecretStore& store,
                                           const std::string& app_data_folder, std::int64_t now_ms) {
  return std::visit(
      [&](const auto& r) -> InstanceOutcome {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InstanceRequest::Create>) {
          return create(r.instance, fs, app_data_folder);
        } else if constexpr (std::is_same_v<R, InstanceRequest::Rename>) {
          return rename(r.instance, r.new_name, fs, store, app_data_folder);
        } else {
          // Delete is the alternative left over. A new request type would fall into this branch
          // too, so it needs a test of its own above.
          return remove(r.instance, fs, app_data_folder, now_ms);
        }
      },
      request.request);
}

}  // namespace qdb::app
