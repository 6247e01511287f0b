// auth.h: passwords as Argon2 PHC strings, through Debian's libargon2.
//
// New passwords are hashed with Argon2id, version 19, 19456 KiB, 2 passes,
// parallelism 1, a 16-byte salt from the operating system and a 32-byte
// output. Verification takes the variant from the string's prefix and the
// parameters, salt and output length from the string itself, so hashes made
// with other parameters still verify, but only within hard bounds: a stored
// string may not make a login allocate more than 256 MiB or run more than 16
// passes. The comparison is libargon2's, in constant time.
//
// Thread-safe. Verification runs inside a slot of the catalog's verify lock
// (a bounded number of Argon2 working areas at a time); callers copy the
// credential out first and verify without holding the catalog lock. One
// working area of the default parameters (19 MiB) stays allocated after the
// first verification, for the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/security_catalog.h"
#include "util/error.h"

namespace qdb {

// Where password salts come from: the operating system, unless a test sets
// its own.
class SaltSource {
 public:
  virtual ~SaltSource() = default;
  // Fills the bytes; a source that cannot is a fatal fault of the process.
  virtual void fill(std::span<std::uint8_t> out) const = 0;
  static const SaltSource& system();
};

inline constexpr std::size_t kSaltBytes = 16;

enum class Argon2Variant : std::uint8_t { D, I, Id };

// What a PHC string says about its hash, once it passed the bounds.
struct PhcParams {
  Argon2Variant variant = Argon2Variant::Id;
  std::uint32_t version = 0x13;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::size_t salt_bytes = 0;
  std::size_t hash_bytes = 0;
};

// Bounds on a stored string's cost: beyond them it can never verify.
inline constexpr std::uint32_t kMaxMemoryKib = 262144;
inline constexpr std::uint32_t kMaxPasses = 16;
inline constexpr std::uint32_t kMaxLanes = 16;

// Reads "$argon2{d,i,id}$[v=N$]m=M,t=T,p=P$salt$hash" (unpadded standard
// base64); none for anything else or anything out of bounds: memory at most
// 262144 KiB, passes and lanes 1 to 16, salt 8 to 64 bytes, hash 16 to 64.
std::optional<PhcParams> parse_phc(std::string_view phc);

// The PHC string of the password with this salt, under the parameters above.
Result<std::string> hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt);
// A fresh salt and hash; stores Credential {user, hash, legacy codes} under
// the user, replacing the one it had.
Result<> hash_password(SecurityCatalog& catalog, std::string_view user, std::string_view password,
                       std::vector<std::uint8_t> legacy_roles, const SaltSource& salt = SaltSource::system());

// Whether the password matches the string: false for a string that does not
// parse or breaks the bounds, without running Argon2. The caller holds a
// slot of the verify lock.
bool verify_phc(std::string_view phc, std::string_view password);
// The same work against a fixed string that nothing matches, for logins of
// unknown or suspended users, so that the time taken does not tell them
// apart from a wrong password.
void verify_against_dummy(std::string_view password);

// The user's credential when the password matches its stored hash, else
// none; takes a slot of the verify lock.
std::optional<Credential> verify_password(const SecurityCatalog& catalog, std::string_view user,
                                          std::string_view password);

// A login split around the catalog lock: prepare under it (copies what the
// verification needs), verify after releasing it.
struct LoginAttempt {
  std::string user;
  std::optional<std::string> password_hash;  // none: unknown or suspended user
  std::uint64_t credential_generation = 0;
  bool catalog_available = true;
  VerifyLock verify_lock;
};
LoginAttempt prepare_login(const SecurityCatalog& catalog, std::string_view user);
// Unauthorized "security catalog unavailable; restart after repairing
// storage", or "invalid credentials" for every other refusal.
Result<Principal> finish_login(const LoginAttempt& attempt, std::string_view password);

}  // namespace qdb
