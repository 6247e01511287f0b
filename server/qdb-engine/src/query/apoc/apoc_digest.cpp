// The hashing functions: the digest of the texts of a list's elements,
// joined without a separator.
#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "text/digest.h"

namespace qdb::apoc {
namespace {

using Digest = std::string (*)(std::string_view);

Result<Value> hash_list(std::string_view name, std::vector<Value>& args, Digest digest) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto list = QDB_TRY(apoc_list_arg(name, args[0]));
  if (!list) return Value::null();
  // One element is hashed from its own text, the common case of a single
  // long String, without copying it.
  if (list->size() == 1 && (*list)[0].is(Value::Kind::String)) return Value::string(digest((*list)[0].as_string()));
  std::string joined;
  for (const Value& v : *list) {
    if (v.is(Value::Kind::String)) {
      joined += v.as_string();
    } else {
      joined += QDB_TRY(apoc_value_text(v));
    }
  }
  return Value::string(digest(joined));
}

}  // namespace

Result<Value> util_md5(std::string_view name, std::vector<Value>& args) { return hash_list(name, args, md5_digest); }
Result<Value> util_sha1(std::string_view name, std::vector<Value>& args) { return hash_list(name, args, sha1_digest); }
Result<Value> util_sha256(std::string_view name, std::vector<Value>& args) {
  return hash_list(name, args, sha256_digest);
}
Result<Value> util_sha384(std::string_view name, std::vector<Value>& args) {
  return hash_list(name, args, sha384_digest);
}
Result<Value> util_sha512(std::string_view name, std::vector<Value>& args) {
  return hash_list(name, args, sha512_digest);
}

}  // namespace qdb::apoc
