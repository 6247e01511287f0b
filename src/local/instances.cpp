/*
 * Reads, checks and writes the list of local instances. Loading runs from the JSON file through
 * read_instances and read_instance, which refuse the whole document at the first error, and then
 * repairs an empty list or a dangling selection. Loading checks an instance's name but not its
 * database, user or port rules; those wait for validate, before a start. Saving uses the same name
 * tables as reading, so both directions agree on the enum spellings.
 */
#include "local/instances.h"

#include <algorithm>

#include <fmt/format.h>

#include "files/files.h"
#include "manager/database_names.h"

namespace qdb::app {
namespace {

namespace jr = json_read;
using Json = nlohmann::json;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// The position of the matching name becomes the enum value, so the table must follow the
// enumerators' order and they must count up from 0.
template <class E, std::size_t N>
Fallible<E> read_variant(const Json& v, const std::array<std::string_view, N>& names, std::string_view what) {
  auto s = jr::string(v);
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (*s == names[i]) return static_cast<E>(i);
  }
  std::string expected;
  // Three names are joined as `Buffered`, `Group` or `Sync`: nothing before the first, " or "
  // before the last and a comma before the others.
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), names[i]);
  return std::unexpected(fmt::format("unknown variant `{}` of {}, expected {}", *s, what, expected));
}

// Both tables are indexed by enum value, for reading and for writing. A new enumerator needs its
// name at the same position here.
constexpr std::array<std::string_view, 3> kAccessNames = {"ThisComputer", "ThisComputerAndDocker", "Network"};
constexpr std::array<std::string_view, 3> kDurabilityNames = {"Buffered", "Group", "Sync"};

Fallible<std::uint16_t> read_port(const Json& v) {
  auto n = jr::uint64(v);
  if (!n) return std::unexpected(n.error());
  // The range is checked before the cast, which would otherwise wrap 65536 to 0. Port 0 itself is
  // accepted here and refused by validate.
  if (*n > 65535) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16", *n));
  return static_cast<std::uint16_t>(*n);
}

// Reads a field when present; its error names the field.
template <class T, class Read>
Fallible<> field(const Json& o, std::string_view key, T& out, Read&& read) {
  const Json* v = jr::member(o, key);
  // An absent key is not an error: the target keeps its value, which for an instance is the
  // default from the struct.
  if (!v) return {};
  auto got = read(*v);
  if (!got) return std::unexpected(fmt::format("field `{}`: {}", key, got.error()));
  out = std::move(*got);
  return {};
}

Fallible<Instance> read_instance(const Json& v) {
  if (auto ok = jr::expect_object(v, "struct Instance"); !ok) return std::unexpected(ok.error());
  Instance in;
  // The braced list is evaluated from first to last, so every field is read before the loop below
  // looks at the results. With several bad fields, the one listed first is reported.
  Fallible<> steps[] = {
      field(v, "name", in.name, jr::string),
      field(v, "database", in.database, jr::string),
      field(v, "user", in.user, jr::string),
      field(v, "bolt_port", in.bolt_port, read_port),
      field(v, "access", in.access,
            [](const Json& j) { return read_variant<InstanceAccess>(j, kAccessNames, "InstanceAccess"); }),
      field(v, "durability", in.durability,
            [](const Json& j) { return read_variant<InstanceDurability>(j, kDurabilityNames, "InstanceDurability"); }),
      field(v, "data_dir", in.data_dir,
            [](const Json& j) -> Fallible<std::optional<std::string>> {
              // Null means no folder of its own, the form instances_to_json writes for an empty
              // data_dir.
              if (j.is_null()) return std::optional<std::string>{};
              auto s = jr::string(j);
              if (!s) return std::unexpected(s.error());
              return std::optional<std::string>(std::move(*s));
            }),
      field(v, "mcp_port", in.mcp_port, read_port),
      field(v, "mcp_with_server", in.mcp_with_server, jr::boolean),
      field(v, "mcp_writes", in.mcp_writes, jr::boolean),
  };
  for (auto& s : steps) {
    if (!s) return std::unexpected(std::move(s.error()));
  }
  // The name becomes a folder name and a credential-store key.
  if (auto ok = check_instance_name(in.name); !ok) {
    return std::unexpected(fmt::format("instance name `{}`: {}", in.name, ok.error()));
  }
  return in;
}

Fallible<Instances> read_instances(const Json& doc) {
  Instances out;
  // A null document gives an empty list, which load_instances then fills with the default
  // instance.
  if (doc.is_null()) return out;
  if (auto ok = jr::expect_object(doc, "struct Instances"); !ok) return std::unexpected(ok.error());
  if (const Json* list = jr::member(doc, "list")) {
    auto items = jr::each(*list, read_instance);
    if (!items) return std::unexpected(fmt::format("field `list`: {}", items.error()));
    out.list = std::move(*items);
  }
  if (auto ok = field(doc, "selected", out.selected, jr::string); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < out.list.size(); ++i) {
    // Each name is compared with those before it, so a pair is tested once and the error names the
    // earlier entry first. "Local" after "local" is refused, although find would tell them apart.
    for (std::size_t j = 0; j < i; ++j) {
      if (same_ignoring_case(out.list[i].name, out.list[j].name)) {
        return std::unexpected(
            fmt::format("instance names `{}` and `{}` are the same", out.list[j].name, out.list[i].name));
      }
    }
  }
  return out;
}

}  // namespace

std::string_view access_name(InstanceAccess access) { return kAccessNames[static_cast<std::size_t>(access)]; }
std::string_view durability_variant(InstanceDurability durability) {
  return kDurabilityNames[static_cast<std::size_t>(durability)];
}

// A data_dir is used as it stands. Otherwise the folder follows the name, so renaming an instance
// changes this path and the folder has to be moved along.
std::string Instance::data_folder(std::string_view app_data_folder) const {
  if (data_dir) return *data_dir;
  return path_join(path_join(std::string(app_data_folder), "instances"), name);
}

Fallible<> Instance::validate() const {
  if (auto ok = check_instance_name(name); !ok) return ok;
  if (auto ok = check_database_name(database); !ok) return ok;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // all_of is true for an empty range, so this one test refuses both an empty name and one made
  // only of blanks.
  if (std::all_of(user.begin(), user.end(), blank)) return std::unexpected(std::string("The user name cannot be empty."));
  if (bolt_port == 0 || mcp_port == 0) return std::unexpected(std::string("Ports must be between 1 and 65535."));
  // Both listeners may run at once, so they cannot share a port number.
  if (bolt_port == mcp_port) return std::unexpected(std::string("The Bolt and MCP ports must differ."));
  return {};
}

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one. Only A to Z are folded; other bytes must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Fallible<> check_instance_name(std::string_view name) {
  // The empty test has to come before front(), which is undefined on an empty view. With no dot or
  // slash allowed, a name stays a single path component under the instances folder.
  const bool ok = !name.empty() && name.size() <= 40 && ascii_alnum(name.front()) &&
                  std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
  if (!ok) return std::unexpected(std::string(kInstanceNameRule));
  return {};
}

Fallible<> check_database_name(std::string_view name) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  const bool shape = !name.empty() && name.size() <= 63 && ((name.front() >= 'a' && name.front() <= 'z') ||
                                                            (name.front() >= '0' && name.front() <= '9')) &&
                     std::all_of(name.begin(), name.end(), allowed);
  // The reserved names are "system" itself and anything beginning with "system_"; "systems" gets
  // past this line.
  if (!shape || name == "system" || name.starts_with("system_")) return std::unexpected(std::string(kDatabaseNameRule));
  // The server's own rule is stricter (a letter first, no device names); a
  // name it refuses would only fail once the server starts.
  if (!validate_database_name(name)) return std::unexpected(std::string(kDatabaseNameRule));
  return {};
}

// The match is exact, case included. The pointer goes into the vector, so adding, removing or
// moving entries can invalidate it.
const Instance* Instances::find(std::string_view name) const {
  auto it = std::find_if(list.begin(), list.end(), [&](const Instance& i) { return i.name == name; });
  return it == list.end() ? nullptr : &*it;
}

Instance* Instances::find(std::string_view name) {
  // Casting the const away is allowed because this overload is called on a non-const object.
  return const_cast<Instance*>(static_cast<const Instances*>(this)->find(name));
}

const Instance& Instances::selected_or_first() const {
  if (const Instance* s = find(selected)) return *s;
  // Needs a list with at least one entry, since front() on an empty vector is undefined.
  return list.front();
}

void Instances::ensure_default(const Instance& current) {
  if (list.empty()) {
    list.push_back(current);
    selected = current.name;
  }
  // The entry is found through the selection, not through the name in current. A selection that
  // matches nothing leaves the list unchanged.
  if (Instance* s = find(selected); s && !(*s == current)) *s = current;
}

Instances Instances::with_default() {
  Instances out;
  out.list.push_back(Instance{});
  out.selected = out.list.front().name;
  return out;
}

Fallible<Instances> load_instances(FileSystem& fs, const std::string& folder) {
  auto doc = read_json_file(fs, folder, kInstancesFile);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto read = read_instances(*doc);
  if (!read) return std::unexpected(fmt::format("{} is not valid: {}", path_join(folder, kInstancesFile), read.error()));
  Instances out = std::move(*read);
  // The list is filled before the selection is repaired, because the next line takes front().
  if (out.list.empty()) out.list.push_back(Instance{});
  if (!out.find(out.selected)) out.selected = out.list.front().name;
  return out;
}

nlohmann::ordered_json instances_to_json(const Instances& instances) {
  using OJson = nlohmann::ordered_json;
  OJson list = OJson::array();
  for (const Instance& i : instances.list) {
    OJson o = OJson::object();
    o["name"] = i.name;
    o["database"] = i.database;
    o["user"] = i.user;
    o["bolt_port"] = i.bolt_port;
    // The enums are written as names rather than numbers, the only form read_variant takes back.
    o["access"] = std::string(access_name(i.access));
    o["durability"] = std::string(durability_variant(i.durability));
    o["data_dir"] = i.data_dir ? OJson(*i.data_dir) : OJson(nullptr);
    o["mcp_port"] = i.mcp_port;
    o["mcp_with_server"] = i.mcp_with_server;
    o["mcp_writes"] = i.mcp_writes;
    list.push_back(std::move(o));
  }
  OJson out = OJson::object();
  out["list"] = std::move(list);
  out["selected"] = instances.selected;
  return out;
}

Fallible<> save_instances(FileSystem& fs, const Instances& instances, const std::string& folder) {
  return write_json_atomically(fs, folder, kInstancesFile, instances_to_json(instances));
}

}  // namespace qdb::app
