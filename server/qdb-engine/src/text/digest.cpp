/*
 * Each public function picks an OpenSSL algorithm and hands it to one shared helper, which hashes
 * the bytes in a single call and turns the raw digest into hex.
 */
#include "text/digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "text/escape.h"

namespace qdb {
namespace {

std::string evp_digest(const EVP_MD* md, std::string_view bytes) {
  // Sized for the longest digest EVP can produce; only the first size bytes are used.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) std::abort();
  std::string hex;
  // A 32-byte SHA-256 digest makes 64 characters.
  hex.reserve(2 * size);
  append_hex_lower(std::span<const std::uint8_t>(out, size), hex);
  return hex;
}

}  // namespace

std::string md5_digest(std::string_view bytes) { return evp_digest(EVP_md5(), bytes); }
std::string sha1_digest(std::string_view bytes) { return evp_digest(EVP_sha1(), bytes); }
std::string sha256_digest(std::string_view bytes) { return evp_digest(EVP_sha256(), bytes); }
std::string sha384_digest(std::string_view bytes) { return evp_digest(EVP_sha384(), bytes); }
std::string sha512_digest(std::string_view bytes) { return evp_digest(EVP_sha512(), bytes); }

}  // namespace qdb
