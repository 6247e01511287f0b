// secrets.h: passwords in the desktop credential store (the Secret Service
// over D-Bus): the store interface, the entry names, the texts of its
// failures, the password generator and read_password.
//
// Items are found by the service "quarvel-corvane" and the entry name as the
// account (secret-tool lookup service quarvel-corvane account connection:c1).
// A missing item is never a failure. Every call may block while the service
// answers or asks the user to unlock the keyring, so the GUI thread reaches
// the store only through SecretCache (secret_cache.h). DesktopSecretStore is
// safe to call from several threads; read_password is serialised process-wide
// so two callers never generate two passwords for one entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/json.h"

namespace qdb::app {

inline constexpr std::string_view kSecretService = "quarvel-corvane";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The password; nothing when no item exists; or a failure text.
  virtual Fallible<std::optional<std::string>> get(const std::string& entry) = 0;
  // Stores the password, replacing an existing item.
  virtual Fallible<> set(const std::string& entry, const std::string& password) = 0;
  // Removes the item; success also when there was none.
  virtual Fallible<> delete_(const std::string& entry) = 0;
};

// The store of the desktop session. Holds no state; each call connects
// through libsecret's shared service proxy.
std::shared_ptr<SecretStore> desktop_secret_store();

// The failure texts of a store, as the user reads them inside the
// application's messages.
std::string platform_failure_text(std::string_view description);    // the service answered with an error
std::string no_storage_access_text(std::string_view description);   // it cannot be reached or opened
inline constexpr std::string_view kNotUtf8Text = "Data is not UTF-8 encoded";
std::string too_long_text(std::string_view attribute, std::size_t limit);
std::string invalid_attribute_text(std::string_view attribute, std::string_view reason);
std::string ambiguous_text(std::size_t count, std::string_view description);

// Entry names.
std::string connection_entry(std::string_view connection_id);                   // "connection:{}"
std::string instance_entry(std::string_view instance, std::string_view user);   // "instance:{}:{}"
std::string instance_mcp_entry(std::string_view instance);                      // "instance:{}:mcp"

// The operating system's random bytes (getrandom), behind an interface so
// tests can script them.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Fallible<> fill(std::span<std::uint8_t> out) = 0;
  static RandomSource& os();
};

inline constexpr std::size_t kPasswordLength = 20;
// 56 symbols without l, o, I, O, 0 and 1.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A new 20-symbol password. Bytes are taken from the last to the first of
// each 20-byte draw; a byte of 224 or more is skipped, so every symbol is
// equally likely. A failing random source is an error, never a weaker
// generator.
Fallible<std::string> generate_password(RandomSource& random = RandomSource::os());

// The entry's password, generated and stored first when there is none. A
// store failure is returned as its text (a generated password that could not
// be stored is dropped).
Fallible<std::string> read_password(SecretStore& store, const std::string& entry,
                                    RandomSource& random = RandomSource::os());

// The secret this process's own server and MCP endpoint share
// (QDB_FORWARDED_SIGN_IN_KEY), so the server's sign-in back-off sees each of
// the endpoint's callers at its own address. Made once per process; empty
// when the system gave no random bytes (the endpoint then names no caller).
const std::string& forwarded_sign_in_key();

}  // namespace qdb::app
