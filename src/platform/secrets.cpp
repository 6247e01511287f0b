/*
 * Keeps passwords as items of the desktop's Secret Service through libsecret and makes new ones
 * from the system's random bytes. Each store call first goes through prepare(), which checks the
 * entry name, connects to the service and builds the attribute table that the search, store or
 * clear works with. GLib errors become text for the user in failure_text() or, when connecting
 * fails, in prepare() itself. read_password() joins the two halves: it looks an entry up and, if
 * there is none, generates and stores a password under one process-wide lock.
 */
#include "platform/secrets.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libsecret/secret.h>

#include "text/unicode.h"

namespace qdb::app {

std::string platform_failure_text(std::string_view description) {
  return fmt::format("Platform secure storage failure: {}", description);
}
std::string no_storage_access_text(std::string_view description) {
  return fmt::format("Couldn't access platform secure storage: {}", description);
}
std::string too_long_text(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}
std::string invalid_attribute_text(std::string_view attribute, std::string_view reason) {
  return fmt::format("Attribute {} is invalid: {}", attribute, reason);
}
std::string ambiguous_text(std::size_t count, std::string_view description) {
  return fmt::format("Entry is matched by {} credentials: {}", count, description);
}

// These names are the account attribute that items are filed under, so changing a format would
// leave passwords stored under the old one unfound.
std::string connection_entry(std::string_view connection_id) { return fmt::format("connection:{}", connection_id); }
std::string instance_entry(std::string_view instance, std::string_view user) {
  return fmt::format("instance:{}:{}", instance, user);
}
std::string instance_mcp_entry(std::string_view instance) { return fmt::format("instance:{}:mcp", instance); }

namespace {

class OsRandom final : public RandomSource {
 public:
  Fallible<> fill(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      // getrandom may deliver fewer bytes than asked for, so got counts what has arrived and the
      // loop asks for the rest. With flags 0 it blocks only until the kernel's random pool is
      // ready.
      const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
      if (r < 0) {
        // A signal arrived before any byte was delivered; got is unchanged and the same request is
        // repeated.
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("Could not generate a password: {}", std::strerror(errno)));
      }
      got += static_cast<std::size_t>(r);
    }
    return {};
  }
};

// Two callers of read_password for one entry must not both find it missing
// and store different passwords; the GUI's keyring thread and the MCP
// endpoint's threads share this lock.
std::mutex& read_password_lock() {
  static std::mutex m;
  return m;
}

// --- the Secret Service through libsecret ---

const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their two attributes alone, so an item
  // stored by another tool (secret-tool) under them is found too.
  static const SecretSchema s = {
      "org.quarvel.Corvane.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// unique_ptr calls its deleter only for a non-null pointer, so an ErrorPtr around an unset error
// is fine.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct UnrefObject {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, UnrefObject>;

struct UnrefTable {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, UnrefTable>;

std::string describe(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// A D-Bus or connection failure means the service was never reached;
// anything else is the service's own answer.
std::string failure_text(const GError* e) {
  // A null error is allowed: it skips this branch and reads "unknown error" in the text below.
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR)) return no_storage_access_text(describe(e));
  return platform_failure_text(describe(e));
}

Fallible<> check_attribute(std::string_view name, const std::string& value) {
  // The name is handed on as a C string, which a NUL would cut short: "connection:c1" followed by
  // a NUL and more text would address the item of connection:c1.
  if (value.find('\0') != std::string::npos) return std::unexpected(invalid_attribute_text(name, "it holds a NUL character"));
  if (!utf8_valid(value)) return std::unexpected(invalid_attribute_text(name, "it is not valid UTF-8"));
  return {};
}

class DesktopSecretStore final : public SecretStore {
 public:
  Fallible<std::optional<std::string>> get(const std::string& entry) override {
    auto prepared = prepare(entry);
    if (!prepared) return std::unexpected(prepared.error());
    auto& [service, attrs] = *prepared;
    GError* raw = nullptr;
    // SECRET_SEARCH_ALL is what lets duplicates show up, as the search would otherwise stop at one
    // match. UNLOCK may prompt the user, and LOAD_SECRETS fetches the values in the same call.
    GList* items = secret_service_search_sync(
        service.get(), schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(failure_text(err.get()));
    const auto count = g_list_length(items);
    // With an empty list neither branch below runs, and this success without a value is the answer
    // for a missing item.
    Fallible<std::optional<std::string>> out = std::optional<std::string>{};
    // Several items match, so none is picked; the failure lists their labels to let the user tell
    // them apart.
    if (count > 1) {
      std::vector<std::string> labels;
      for (GList* l = items; l; l = l->next) {
        gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
        labels.push_back(label ? label : "");
        g_free(label);
      }
      out = std::unexpected(ambiguous_text(count, fmt::format("{}", fmt::join(labels, ", "))));
    } else if (count == 1) {
      // Returns a reference of our own, or null when the secret was not loaded.
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data));
      if (!value) {
        out = std::unexpected(platform_failure_text("the item is locked"));
      } else {
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        // Copied by length before the unref below, since data points into the value.
        std::string secret(data, len);
        secret_value_unref(value);
        if (!utf8_valid(secret)) {
          out = std::unexpected(std::string(kNotUtf8Text));
        } else {
          out = std::optional<std::string>(std::move(secret));
        }
      }
    }
    // Releases the items and the list; the branches above set out instead of returning, so that
    // they all pass here.
    g_list_free_full(items, g_object_unref);
    return out;
  }

  Fallible<> set(const std::string& entry, const std::string& password) override {
    auto prepared = prepare(entry);
    if (!prepared) return std::unexpected(prepared.error());
    auto& [service, attrs] = *prepared;
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    // The name keyring managers show, such as "Quarvel Corvane password (connection:c1)"; lookups
    // do not use it.
    const std::string label = fmt::format("Quarvel Corvane password ({})", entry);
    GError* raw = nullptr;
    const gboolean ok = secret_service_store_sync(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value, nullptr, &raw);
    secret_value_unref(value);
    ErrorPtr err(raw);
    // Either sign of failure counts; without an error object the text says "unknown error".
    if (!ok || err) return std::unexpected(failure_text(err.get()));
    return {};
  }

  Fallible<> delete_(const std::string& entry) override {
    auto prepared = prepare(entry);
    if (!prepared) return std::unexpected(prepared.error());
    auto& [service, attrs] = *prepared;
    GError* raw = nullptr;
    // FALSE without an error means nothing matched, which is no failure.
    secret_service_clear_sync(service.get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(failure_text(err.get()));
    return {};
  }

 private:
  struct Prepared {
    ServicePtr service;
    TablePtr attrs;
  };

  static Fallible<Prepared> prepare(const std::string& entry) {
    if (auto ok = check_attribute("account", entry); !ok) return std::unexpected(ok.error());
    GError* raw = nullptr;
    // Gives a reference to libsecret's shared proxy, with the session for transferring secrets
    // already opened. A failure here is reported as no access, whatever its error domain.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr err(raw);
    if (!service) return std::unexpected(no_storage_access_text(describe(err.get())));
    // The table is made without free functions, so releasing it leaves the strings alone.
    Prepared p{ServicePtr(service), TablePtr(g_hash_table_new(g_str_hash, g_str_equal))};
    // Static because the table keeps only the pointer and is used after this function has
    // returned.
    static const std::string service_name(kSecretService);
    // The table borrows the strings: `entry` outlives every call that uses it.
    g_hash_table_insert(p.attrs.get(), const_cast<char*>("service"), const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(p.attrs.get(), const_cast<char*>("account"), const_cast<char*>(entry.c_str()));
    return p;
  }
};

}  // namespace

RandomSource& RandomSource::os() {
  static OsRandom r;
  return r;
}

std::shared_ptr<SecretStore> desktop_secret_store() { return std::make_shared<DesktopSecretStore>(); }

Fallible<std::string> generate_password(RandomSource& random) {
  constexpr std::size_t kDraw = 20;
  // 224 is the largest multiple of 56 in a byte: bytes below it map evenly.
  constexpr unsigned kCut = 224;
  static_assert(kPasswordAlphabet.size() == 56 && kCut % 56 == 0);
  std::string out;
  out.reserve(kPasswordLength);
  std::uint8_t buf[kDraw];
  // About one byte in eight is rejected, so a draw yields 20 * 224 / 256 = 17.5 symbols on average
  // and a second draw is often needed. Bytes left over once the password is full are discarded.
  while (out.size() < kPasswordLength) {
    if (auto ok = random.fill(buf); !ok) return std::unexpected(ok.error());
    for (std::size_t i = kDraw; i-- > 0 && out.size() < kPasswordLength;) {
      // Each symbol has 224 / 56 = 4 byte values. Byte 57 gives index 1, 'b'; byte 223 gives index
      // 55, '9'; byte 224 is skipped. Taking the remainder of all 256 values would favour the
      // first 32 symbols.
      if (buf[i] < kCut) out.push_back(kPasswordAlphabet[buf[i] % kPasswordAlphabet.size()]);
    }
  }
  return out;
}

Fallible<std::string> read_password(SecretStore& store, const std::string& entry, RandomSource& random) {
  // Held from the lookup to the store, so other callers wait even while the keyring prompts.
  std::lock_guard lock(read_password_lock());
  auto found = store.get(entry);
  // A failed lookup ends here: generating a password now could replace one that exists but could
  // not be read.
  if (!found) return std::unexpected(found.error());
  // Tests whether an item exists, not its content, so a stored empty password is returned as it
  // is.
  if (*found) return std::move(**found);
  auto fresh = generate_password(random);
  if (!fresh) return std::unexpected(fresh.error());
  // The new password is returned only after it has been stored, so no caller uses one that the
  // next lookup would not find.
  if (auto stored = store.set(entry, *fresh); !stored) return std::unexpected(stored.error());
  return fresh;
}

const std::string& forwarded_sign_in_key() {
  // Two passwords' worth of symbols: 233 bits. Never stored anywhere.
  static const std::string key = [] {
    auto a = generate_password();
    auto b = generate_password();
    return a && b ? *a + *b : std::string();
  }();
  return key;
}

}  // namespace qdb::app
