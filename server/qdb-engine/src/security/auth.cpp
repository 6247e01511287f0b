#include "security/auth.h"

#include <argon2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <algorithm>

namespace qdb {
namespace {

constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kHashBytes = 32;

constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kMinHashBytes = 16;
constexpr std::size_t kMaxHashBytes = 64;

// A hash of 32 random bytes that were thrown away: nothing verifies against
// it, and verifying costs what a default hash costs.
constexpr std::string_view kDummyHash =
    "$argon2id$v=19$m=19456,t=2,p=1$rPvVTYocWrM1j00JoYsZAQ$8t/rBqLbe5xw2Ggt/2z4XQvnv0z+xB4wF0r47E90Egg";

class SystemSalt final : public SaltSource {
 public:
  void fill(std::span<std::uint8_t> out) const override {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // A password stored with a predictable salt would be worse than
        // stopping: there is no error path that keeps the promise.
        std::fprintf(stderr, "qdb: the operating system's random source failed: errno %d\n", errno);
        std::abort();
      }
      got += static_cast<std::size_t>(r);
    }
  }
};

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The byte length of an unpadded standard base64 text; none when it is not one.
std::optional<std::size_t> b64_decoded_size(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (!is_b64(c)) return std::nullopt;
  }
  return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> read_decimal(std::string_view& s) {
  std::size_t n = 0;
  std::uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[n] - '0');
    if (++n > 10 || v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  s.remove_prefix(n);
  return static_cast<std::uint32_t>(v);
}

// Decodes a text b64_decoded_size accepted into out, which holds its bytes.
// False when the bits past the last byte are not zero, which libargon2
// refuses too.
bool b64_decode(std::string_view text, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return (acc & ((1u << bits) - 1)) == 0;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

argon2_type to_type(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::D: return Argon2_d;
    case Argon2Variant::I: return Argon2_i;
    case Argon2Variant::Id: return Argon2_id;
  }
  return Argon2_id;
}

// The working memory of a verification at the default parameters, kept for
// the next one. Allocated afresh, its 19 MiB came back from the allocator as
// new pages each time, and faulting them in cost a login half as much again
// as the hashing. Argon2 wipes it before it is handed back. One verification
// at a time uses it; one that finds it in use (verifications run side by
// side up to the verify lock's bound) or needs more allocates its own.
constexpr std::size_t kKeptMemoryBytes = std::size_t{kMemoryKib} * 1024;
std::mutex g_kept_memory_lock;
std::unique_ptr<std::uint8_t[]> g_kept_memory;  // guarded by g_kept_memory_lock

// libargon2's callbacks take no context: the memory to hand out goes in
// through this thread's slot.
thread_local std::uint8_t* t_kept_memory = nullptr;

int take_kept_memory(std::uint8_t** memory, std::size_t bytes) {
  if (bytes > kKeptMemoryBytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = t_kept_memory;
  return ARGON2_OK;
}

void return_kept_memory(std::uint8_t*, std::size_t) {}

}  // namespace

const SaltSource& SaltSource::system() {
  static const SystemSalt source;
  return source;
}

std::optional<PhcParams> parse_phc(std::string_view s) {
  PhcParams p;
  // Longest prefix first: "$argon2i" is a prefix of "$argon2id".
  if (take(s, "$argon2id$")) {
    p.variant = Argon2Variant::Id;
  } else if (take(s, "$argon2i$")) {
    p.variant = Argon2Variant::I;
  } else if (take(s, "$argon2d$")) {
    p.variant = Argon2Variant::D;
  } else {
    return std::nullopt;
  }
  p.version = ARGON2_VERSION_10;
  if (take(s, "v=")) {
    const auto v = read_decimal(s);
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13) || !take(s, "$")) return std::nullopt;
    p.version = *v;
  }
  std::optional<std::uint32_t> m, t, lanes;
  if (!take(s, "m=") || !(m = read_decimal(s)) || !take(s, ",t=") || !(t = read_decimal(s)) || !take(s, ",p=") ||
      !(lanes = read_decimal(s)) || !take(s, "$")) {
    return std::nullopt;
  }
  if (*m > kMaxMemoryKib || *t < 1 || *t > kMaxPasses || *lanes < 1 || *lanes > kMaxLanes ||
      *m < ARGON2_SYNC_POINTS * 2 * *lanes) {
    return std::nullopt;
  }
  p.memory_kib = *m;
  p.passes = *t;
  p.lanes = *lanes;
  const std::size_t dollar = s.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  const auto salt = b64_decoded_size(s.substr(0, dollar));
  const auto hash = b64_decoded_size(s.substr(dollar + 1));
  if (!salt || !hash || *salt < kMinSaltBytes || *salt > kMaxSaltBytes || *hash < kMinHashBytes ||
      *hash > kMaxHashBytes) {
    return std::nullopt;
  }
  p.salt_bytes = *salt;
  p.hash_bytes = *hash;
  return p;
}

Result<std::string> hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt) {
  const std::size_t len = argon2_encodedlen(kPasses, kMemoryKib, kLanes, static_cast<std::uint32_t>(salt.size()),
                                            kHashBytes, Argon2_id);
  std::string out(len, '\0');
  const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                       salt.size(), kHashBytes, out.data(), out.size());
  if (rc != ARGON2_OK) return Unexpected(EngineError::io(fmt::format("password hashing failed: {}", argon2_error_message(rc))));
  out.resize(out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
  return out;
}

Result<> hash_password(SecurityCatalog& catalog, std::string_view user, std::string_view password,
                       std::vector<std::uint8_t> legacy_roles, const SaltSource& salt) {
  std::uint8_t bytes[kSaltBytes];
  salt.fill(bytes);
  std::string phc = QDB_TRY(hash_password_with_salt(password, bytes));
  std::string name(user);
  catalog.credentials.insert_or_assign(name, Credential{name, std::move(phc), std::move(legacy_roles)});
  return {};
}

bool verify_phc(std::string_view phc, std::string_view password) {
  const auto params = parse_phc(phc);
  if (!params || password.size() > ARGON2_MAX_PWD_LENGTH) return false;
  // What argon2_verify does, with the salt and hash decoded here so the
  // working memory can be the kept one.
  std::uint8_t salt[kMaxSaltBytes];
  std::uint8_t expected[kMaxHashBytes];
  std::uint8_t out[kMaxHashBytes];
  // A string that parsed ends "$salt$hash", neither holding a '$'.
  const std::size_t hash_at = phc.rfind('$') + 1;
  const std::size_t salt_at = phc.rfind('$', hash_at - 2) + 1;
  if (!b64_decode(phc.substr(salt_at, hash_at - 1 - salt_at), salt) || !b64_decode(phc.substr(hash_at), expected)) {
    return false;
  }
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = static_cast<std::uint32_t>(params->hash_bytes);
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt;
  ctx.saltlen = static_cast<std::uint32_t>(params->salt_bytes);
  ctx.t_cost = params->passes;
  ctx.m_cost = params->memory_kib;
  ctx.lanes = params->lanes;
  ctx.threads = params->lanes;
  ctx.version = params->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  std::unique_lock kept(g_kept_memory_lock, std::try_to_lock);
  if (kept.owns_lock() && params->memory_kib <= kMemoryKib) {
    if (!g_kept_memory) g_kept_memory.reset(new (std::nothrow) std::uint8_t[kKeptMemoryBytes]);
    if (g_kept_memory) {
      t_kept_memory = g_kept_memory.get();
      ctx.allocate_cbk = take_kept_memory;
      ctx.free_cbk = return_kept_memory;
    }
  }
  const int rc = argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(expected), to_type(params->variant));
  t_kept_memory = nullptr;
  return rc == ARGON2_OK;
}

void verify_against_dummy(std::string_view password) { (void)verify_phc(kDummyHash, password); }

std::size_t VerifyLock::default_slots() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxVerifications);
}

std::optional<Credential> verify_password(const SecurityCatalog& catalog, std::string_view user,
                                          std::string_view password) {
  const Credential* c = catalog.find_credential(user);
  if (c == nullptr) return std::nullopt;
  const auto slot = catalog.verify_lock.enter();
  if (!verify_phc(c->password_hash, password)) return std::nullopt;
  return *c;
}

LoginAttempt prepare_login(const SecurityCatalog& catalog, std::string_view user) {
  LoginAttempt a;
  a.user = std::string(user);
  a.catalog_available = catalog.available;
  a.verify_lock = catalog.verify_lock;
  const auto u = catalog.users.find(user);
  const Credential* c = catalog.find_credential(user);
  if (u != catalog.users.end() && !u->second.suspended && c != nullptr) {
    a.password_hash = c->password_hash;
    a.credential_generation = u->second.credential_generation;
  }
  return a;
}

Result<Principal> finish_login(const LoginAttempt& attempt, std::string_view password) {
  if (!attempt.catalog_available) {
    return Unexpected(EngineError::unauthorized("security catalog unavailable; restart after repairing storage"));
  }
  bool ok = false;
  {
    const auto slot = attempt.verify_lock.enter();
    if (attempt.password_hash) {
      ok = verify_phc(*attempt.password_hash, password);
    } else {
      verify_against_dummy(password);
    }
  }
  if (!ok) return Unexpected(EngineError::unauthorized("invalid credentials"));
  return Principal{attempt.user, attempt.credential_generation};
}

}  // namespace qdb
