/*
 * Checks how passwords are hashed into Argon2 PHC strings, how stored strings are parsed and
 * verified, and how a SecurityCatalog answers a login. Parsing is tested apart from verifying,
 * since a string within the bounds may still fail to verify. Expected answers come from fixed
 * strings and, for verify_phc, from libargon2 itself. Each test makes its own catalog or strings,
 * so the tests need no order among themselves; the threaded ones count right answers in an atomic
 * and check the count after joining.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "security/auth.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// A fixed salt, bytes 0 to 15, so that the same password gives the same string every time.
std::vector<std::uint8_t> counting_salt() {
  std::vector<std::uint8_t> s(16);
  for (std::uint8_t i = 0; i < 16; ++i) s[i] = i;
  return s;
}

TEST(PasswordHashTest, PhcGolden) {
  auto phc = hash_password_with_salt("password", counting_salt());
  ASSERT_TRUE(phc) << phc.error().to_string();
  // The whole string is pinned, so a change to the costs used for new hashes (19456 KiB, 2 passes,
  // 1 lane), to the variant or to the encoding fails here.
  EXPECT_EQ(*phc,
            "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$OZA6NM05OHZDbmcc1pDf6Kuc57E0WafgTsDk8GlN2w0");
  EXPECT_TRUE(verify_phc(*phc, "password"));
  EXPECT_FALSE(verify_phc(*phc, "Password"));
}

TEST(PasswordHashTest, FreshSaltsDiffer) {
  SecurityCatalog c;
  ASSERT_TRUE(hash_password(c, "a", "same words", {}));
  // Copied out, because the second call replaces the hash held in the same catalog entry.
  const std::string first = c.credentials.at("a").password_hash;
  ASSERT_TRUE(hash_password(c, "a", "same words", {2}));
  EXPECT_NE(c.credentials.at("a").password_hash, first);
  EXPECT_EQ(c.credentials.at("a").legacy_roles, std::vector<std::uint8_t>{2});
  EXPECT_TRUE(verify_phc(c.credentials.at("a").password_hash, "same words"));
}

TEST(PasswordHashTest, OtherParametersAndVariantsVerify) {
  struct Case {
    const char* phc;
    Argon2Variant variant;
  };
  // Besides variant and costs, the cases vary the lengths: salts of 16 and 8 bytes, hashes of 32,
  // 16 and 64.
  const Case cases[] = {
      {"$argon2id$v=19$m=65536,t=3,p=4$oKGio6SlpqeoqaqrrK2urw$B47lifnODnEh1+Ep8GDlZbbZqjvjeqjj8KlfFlWyRGI",
       Argon2Variant::Id},
      {"$argon2i$v=19$m=4096,t=2,p=1$oKGio6Slpqc$APtlmzUzHD2hkci02jap5g", Argon2Variant::I},
      {"$argon2d$v=19$m=64,t=1,p=2$oKGio6SlpqeoqaqrrK2urw$NiBi8TpPilrGTF/KVQ6smX3TscIfckULm4frRjM7kjR3byiRdVbQAiMGaMZ"
       "VJknrf41x06Cx//hQkOhswOwGHQ",
       Argon2Variant::D},
  };
  for (const Case& c : cases) {
    const auto p = parse_phc(c.phc);
    ASSERT_TRUE(p) << c.phc;
    EXPECT_EQ(p->variant, c.variant) << c.phc;
    EXPECT_TRUE(verify_phc(c.phc, "correct horse")) << c.phc;
    EXPECT_FALSE(verify_phc(c.phc, "correct horsE")) << c.phc;
  }
  // The variant comes from the prefix: the same string under another name
  // does not verify.
  std::string renamed = cases[1].phc;
  // Both prefixes are 9 characters long, so the costs, salt and hash stay as they were.
  renamed.replace(0, 9, "$argon2d$");
  EXPECT_FALSE(verify_phc(renamed, "correct horse"));
}

// verify_phc decodes the string itself so that it can hand libargon2 kept
// memory; every string it accepts must verify as argon2_verify has it.
TEST(PasswordHashTest, VerifiesAsLibargon2Does) {
  // Has libargon2 itself hash "correct horse" (13 bytes) in one pass and returns the encoded
  // string. The library ends its text with a NUL inside the 256-byte buffer, so the string is cut
  // there.
  const auto encoded = [](argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t lanes,
                          std::size_t hash_bytes) {
    const std::vector<std::uint8_t> salt = counting_salt();
    std::string out(256, '\0');
    EXPECT_EQ(argon2_hash(1, m, lanes, "correct horse", 13, salt.data(), salt.size(), nullptr, hash_bytes,
                          out.data(), out.size(), type, version),
              ARGON2_OK);
    out.resize(out.find('\0'));
    return out;
  };
  const std::string v16 = encoded(Argon2_id, ARGON2_VERSION_10, 64, 1, 32);
  std::string unversioned = v16;
  // Leaves "$argon2id$m=64,t=1,p=1$...". A string without a version is read as v=16, so it must
  // still verify.
  unversioned.erase(unversioned.find("v=16$"), 5);
  const std::string golden =
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$OZA6NM05OHZDbmcc1pDf6Kuc57E0WafgTsDk8GlN2w0";
  // The salt's last character, then the hash's, with bits set past the
  // last byte: the same bytes, but not canonical base64.
  std::string loose_salt = golden;
  // 22 characters carry 132 bits for a 16-byte salt, leaving 4 spare: 'w' is 110000 and 'x'
  // 110001, so only a spare bit changes. The hash's 43 characters leave 2 spare bits, and '0'
  // (110100) becomes '1' (110101) in the same way.
  loose_salt[loose_salt.rfind('$') - 1] = 'x';
  std::string loose_hash = golden;
  loose_hash.back() = '1';
  struct Case {
    std::string phc;
    argon2_type type;
  };
  // The fourth and fifth strings are the third with a spare bit set, first in the salt and then in
  // the hash.
  const Case cases[] = {
      {golden, Argon2_id},
      {encoded(Argon2_id, ARGON2_VERSION_13, 20480, 1, 32), Argon2_id},  // more than the kept memory
      {"$argon2i$v=19$m=4096,t=2,p=1$oKGio6Slpqc$APtlmzUzHD2hkci02jap5g", Argon2_i},
      {"$argon2i$v=19$m=4096,t=2,p=1$oKGio6Slpqd$APtlmzUzHD2hkci02jap5g", Argon2_i},
      {"$argon2i$v=19$m=4096,t=2,p=1$oKGio6Slpqc$APtlmzUzHD2hkci02jap5h", Argon2_i},
      {encoded(Argon2_d, ARGON2_VERSION_13, 64, 2, 64), Argon2_d},
      {encoded(Argon2_i, ARGON2_VERSION_13, 32, 1, 16), Argon2_i},
      {v16, Argon2_id},
      {unversioned, Argon2_id},
      {loose_salt, Argon2_id},
      {loose_hash, Argon2_id},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse_phc(c.phc)) << c.phc;
    for (const char* password : {"correct horse", "password", ""}) {
      EXPECT_EQ(verify_phc(c.phc, password), argon2_verify(c.phc.c_str(), password, std::strlen(password), c.type) == ARGON2_OK)
          << c.phc << " " << password;
    }
  }
  // Agreeing with the library would also hold if both refused everything, so some answers are
  // fixed here. The last string passes parse_phc and yet must not verify.
  EXPECT_TRUE(verify_phc(golden, "password"));
  EXPECT_TRUE(verify_phc(unversioned, "correct horse"));
  EXPECT_FALSE(verify_phc(loose_hash, "password"));
}

// Verifications at once, as from the locks of several catalogs: one uses
// the kept memory, the others their own, and each gets its own answer.
TEST(PasswordHashTest, VerificationsAtOnceKeepTheirOwnMemory) {
  const std::string golden =
      "$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$OZA6NM05OHZDbmcc1pDf6Kuc57E0WafgTsDk8GlN2w0";
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const bool ok = verify_phc(golden, i % 2 == 0 ? "password" : "Password");
      // Even threads give the right password and odd ones a wrong one. An answer counts when it
      // fits its thread, so 4 means two accepted and two refused.
      if (ok == (i % 2 == 0)) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 4);
}

TEST(PasswordHashTest, StoredParametersAreBounded) {
  const std::string salt16 = "$AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  const std::string hash32 = "$OZA6NM05OHZDbmcc1pDf6Kuc57E0WafgTsDk8GlN2w0";
  struct Case {
    std::string phc;
    bool accepted;
  };
  // The bounds are tried from both sides: 262144 KiB, 16 passes and 16 lanes are taken, one more
  // of each is refused. 99999999999 does not fit 32 bits and must be refused, not wrapped to a
  // smaller number.
  const Case cases[] = {
      {"$argon2id$v=19$m=262144,t=16,p=16" + salt16 + hash32, true},
      {"$argon2id$m=19456,t=2,p=1" + salt16 + hash32, true},  // no version: v=16
      {"$argon2id$v=19$m=262145,t=2,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=4294967295,t=2,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=99999999999,t=2,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=19456,t=17,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=19456,t=0,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=19456,t=2,p=17" + salt16 + hash32, false},
      {"$argon2id$v=19$m=8,t=2,p=2" + salt16 + hash32, false},  // under 8 KiB per lane
      {"$argon2id$v=18$m=19456,t=2,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=019456,t=2,p=1" + salt16 + hash32, false},
      {"$argon2id$v=19$m=19456,t=2,p=1,keyid=x" + salt16 + hash32, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$AAECAwQFBg" + hash32, false},  // 7-byte salt
      {"$argon2id$v=19$m=19456,t=2,p=1" + salt16 + "$AAECAwQFBgcICQoLDA0O", false},  // 15-byte hash
      {"$argon2id$v=19$m=19456,t=2,p=1" + salt16 + "$" + std::string(88, 'A'), false},  // 66 bytes
      {"$argon2id$v=19$m=19456,t=2,p=1" + salt16 + hash32 + "=", false},
      {"$argon2x$v=19$m=19456,t=2,p=1" + salt16 + hash32, false},
      {"$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_phc(c.phc).has_value(), c.accepted) << c.phc;
  // A string beyond the bounds is refused before any Argon2 work: four GiB
  // of memory would not even be allocated.
  EXPECT_FALSE(verify_phc("$argon2id$v=19$m=4294967295,t=4294967295,p=16" + salt16 + hash32, "password"));
}

// All ten logins run against one catalog and all must succeed: a login that finds others being
// verified may be delayed, but not refused.
TEST(PasswordHashTest, SimultaneousLoginsShareTheVerifySlots) {
  auto catalog = SecurityCatalog::bootstrap("neo4j", "secret-password");
  ASSERT_TRUE(catalog);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { ok += catalog->authenticate("neo4j", "secret-password").has_value() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
}

TEST(PasswordHashTest, EveryRefusalReadsTheSame) {
  auto catalog = SecurityCatalog::bootstrap("neo4j", "secret-password");
  ASSERT_TRUE(catalog);
  // This user exists but has a hash that cannot be parsed. The login below offers that very text
  // as the password, so comparing it with the stored string directly would wrongly let it in.
  catalog->credentials["broken"] = Credential{"broken", "not a phc string", {}};
  catalog->users["broken"] = UserRecord{std::nullopt, catalog->next_generation++, {}, false, false};
  catalog->users["neo4j"].password_change_required = true;
  auto p = catalog->authenticate("neo4j", "secret-password");
  ASSERT_TRUE(p) << p.error().to_string();  // a pending password change still logs in
  EXPECT_EQ(*p, (Principal{"neo4j", 1}));
  struct Case {
    const char* user;
    const char* password;
  };
  // A wrong password, a name in another case, an unknown user and an unreadable hash must give the
  // same words, so the reply does not tell which it was.
  const Case cases[] = {{"neo4j", "wrong-password"}, {"NEO4J", "secret-password"}, {"nobody", "secret-password"},
                        {"broken", "not a phc string"}};
  for (const Case& c : cases) {
    auto r = catalog->authenticate(c.user, c.password);
    ASSERT_FALSE(r) << c.user;
    EXPECT_EQ(r.error().to_string(), "unauthorized: invalid credentials") << c.user;
  }
  // Done after the cases above: a suspended user is refused even with the right password, which
  // would hide whether the wrong one was checked.
  catalog->users["neo4j"].suspended = true;
  EXPECT_EQ(catalog->authenticate("neo4j", "secret-password").error().to_string(),
            "unauthorized: invalid credentials");
  // The unavailable catalog answers first: this login would otherwise get "invalid credentials".
  catalog->available = false;
  EXPECT_EQ(catalog->authenticate("broken", "x").error().to_string(),
            "unauthorized: security catalog unavailable; restart after repairing storage");
}

}  // namespace
}  // namespace qdb
