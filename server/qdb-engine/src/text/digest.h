// digest.h: message digests of bytes as lower-case hexadecimal text, two
// digits per digest byte in the standard output order. Thin calls of
// OpenSSL's EVP digests. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qdb {

std::string md5_digest(std::string_view bytes);
std::string sha1_digest(std::string_view bytes);
std::string sha256_digest(std::string_view bytes);
std::string sha384_digest(std::string_view bytes);
std::string sha512_digest(std::string_view bytes);

}  // namespace qdb
