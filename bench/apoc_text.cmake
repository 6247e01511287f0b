# The digest functions against OpenSSL's EVP digest over the same bytes,
# Base64 against memcpy, and Levenshtein against a plain two-row DP.
find_package(OpenSSL 3 REQUIRED)
qdb_add_bench(apoc_text apoc_text_bench.cpp LIBS OpenSSL::Crypto)
