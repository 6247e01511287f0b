/*
 * Encodes a small hand-built SecurityCatalog, alters either the catalog or its bytes, and checks
 * what decode makes of the result. sample() feeds the golden files, the upgrade from version 1 and
 * most of the damaged inputs, so a change to it reaches all of them. Damage to the content is made
 * by editing the catalog and encoding it again. Damage to the layout patches bytes at fixed
 * offsets: the magic comes first, then the generation counter and the format byte, with the roles
 * at the end. Inputs a catalog object cannot hold, such as a repeated credential, are written
 * field by field.
 */
#include <gtest/gtest.h>

#include "golden_file.h"
#include "security/security_catalog.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

PrivilegeScope all_dbs() { return {PrivilegeScope::AllDatabases{}}; }

// A catalog touching every field and every scope form.
SecurityCatalog sample() {
  SecurityCatalog c;
  // Each user's generation must be at least 1 and below this counter: 1 and 3 pass under 4, while
  // DamageIsRefused shows 0 and 4 refused.
  c.next_generation = 4;
  c.credentials["neo"] = Credential{"neo", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", {}};
  c.credentials["ann"] = Credential{"ann", "$argon2id$v=19$m=19456,t=2,p=1$eHl6$cXdl", {0, 3}};
  c.users["neo"] = UserRecord{std::nullopt, 1, {"admin"}, false, false};
  c.users["ann"] = UserRecord{std::string("films"), 3, {"PUBLIC", "reader"}, true, true};
  c.roles["PUBLIC"] = {Grant{Privilege::Access, {PrivilegeScope::HomeDatabase{}}, false, "*"},
                       Grant{Privilege::Execute, {PrivilegeScope::Dbms{}}, false, "db.*"}};
  // Roles are encoded in name order, so reader comes last although admin and architect are added
  // later. DamageIsRefused counts back from the end of the bytes and needs the denied Write on
  // films to stay the last grant of the last role.
  c.roles["reader"] = {Grant{Privilege::Read, {PrivilegeScope::Database{"films"}}, false, "*"},
                       Grant{Privilege::Write, {PrivilegeScope::Database{"films"}}, true, "*"}};
  c.roles["admin"] = {Grant{Privilege::Access, {PrivilegeScope::Dbms{}}, false, "*"}};
  // A role without grants must survive the round trip, and it shows that the version 1 upgrade
  // goes by role name, not by grants already held.
  c.roles["architect"] = {};
  return c;
}

std::vector<std::uint8_t> with_magic(std::vector<std::uint8_t> bytes, char version) {
  // Byte 0 is the string's length, 14, so the characters fill bytes 1 to 14 and the version digit
  // is at index 14, not 13.
  bytes[14] = static_cast<std::uint8_t>(version);  // the last byte of "QDB-SECURITY-2"
  return bytes;
}

TEST(SecurityCatalogTest, RoundTripAndGoldenBytes) {
  const SecurityCatalog c = sample();
  const auto bytes = c.encode();
  EXPECT_EQ(bytes[0], 14);
  testing::expect_golden("security/catalog_v2.bin", bytes);
  auto back = SecurityCatalog::decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  // Encoding the decoded catalog must give the same bytes, so equal catalogs have one form on
  // disk.
  EXPECT_EQ(back->encode(), bytes);
  // An absent home database must come back as absent, not as an empty name.
  EXPECT_FALSE(back->users.at("neo").home_database);
}

TEST(SecurityCatalogTest, VersionOneGainsTableTypeManagement) {
  const auto v1 = with_magic(sample().encode(), '1');
  testing::expect_golden("security/catalog_v1.bin", v1);
  // Decoding starts from the stored file rather than from v1, so the bytes on disk themselves are
  // proved readable.
  auto c = SecurityCatalog::decode(testing::read_golden("security/catalog_v1.bin"));
  ASSERT_TRUE(c) << c.error().to_string();
  const Grant added{Privilege::TableTypeManagement, all_dbs(), false, "*"};
  SecurityCatalog expected = sample();
  // Only admin and architect gain the grant; PUBLIC and reader must come back unchanged, which the
  // comparison of whole catalogs checks.
  expected.roles["admin"].insert(added);
  expected.roles["architect"].insert(added);
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->encode(), expected.encode());  // written back as version 2
  EXPECT_EQ(c->encode()[14], '2');
}

TEST(SecurityCatalogTest, DamageIsRefused) {
  const std::string invalid = "corrupt data: invalid security catalog";
  // Applies one change to a fresh sample and encodes it. encode has to accept the broken catalog,
  // since the refusal is expected from decode.
  auto edit = [](auto f) {
    SecurityCatalog c = sample();
    f(c);
    return c.encode();
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  auto trailing = sample().encode();
  trailing.push_back(0);
  auto magic3 = with_magic(sample().encode(), '3');
  std::vector<Case> cases = {
      {"magic 3", magic3, invalid},
      {"trailing byte", trailing, invalid},
      {"generation at the counter", edit([](auto& c) { c.users["neo"].credential_generation = 4; }), invalid},
      {"generation 0", edit([](auto& c) { c.users["neo"].credential_generation = 0; }), invalid},
      {"user without credential", edit([](auto& c) { c.credentials.erase("ann"); }), invalid},
      {"credential without user", edit([](auto& c) { c.credentials["bob"] = {"bob", "h", {}}; }), invalid},
      {"no PUBLIC", edit([](auto& c) {
         // Ann's membership goes too, so that the missing PUBLIC role is the only fault and not
         // also a user naming an unknown role.
         c.roles.erase("PUBLIC");
         c.users["ann"].roles.erase("PUBLIC");
       }), invalid},
      {"unknown role", edit([](auto& c) { c.users["neo"].roles.insert("ghost"); }), invalid},
      {"legacy role 4", edit([](auto& c) { c.credentials["ann"].legacy_roles = {4}; }),
       "corrupt data: invalid legacy role"},
      {"empty", {}, "corrupt data: unexpected end of buffer"},
  };
  // Byte-level damage of the last grant of the last role ("reader": Write,
  // denied, "*", scope 3 "films"), found from the end of the bytes.
  const auto good = sample().encode();
  // The scope takes 7 bytes: its code, the length 5 and the five letters of films. Before it come
  // the length and the star of the pattern, then the access byte, and before that the action byte.
  const std::size_t scope = good.size() - 7;  // code 3, then string "films"
  const std::size_t access = scope - 3;       // then string "*" (2 bytes)
  const std::size_t action = access - 1;
  auto damaged = [&](std::size_t at, std::uint8_t b) {
    auto copy = good;
    copy[at] = b;
    return copy;
  };
  // These two checks guard the offsets: if the layout or the sample changes, the test stops here
  // instead of damaging some other byte.
  ASSERT_EQ(good[scope], 3);
  ASSERT_EQ(good[action], static_cast<std::uint8_t>(Privilege::Write));
  // The 31 privileges are numbered 0 to 30, so 31 is the first value out of range.
  cases.push_back({"action 31", damaged(action, 31), "corrupt data: invalid privilege"});
  cases.push_back({"access 2", damaged(access, 2), invalid});
  cases.push_back({"scope 4", damaged(scope, 4), invalid});
  auto format = good;
  // The magic takes bytes 0 to 14 and the generation counter the next 8, which puts the format
  // byte at index 23.
  format[15 + 8] = 2;  // the credential table format byte
  cases.push_back({"password format", format, "corrupt data: security catalog password format differs from this build"});
  ByteBuf count;  // more credentials than bytes
  write_string(count, "QDB-SECURITY-2");
  write_u64(count, 2);
  write_u8(count, 1);
  // No entry follows the count of 1000. The expected message is about the count, not the end of
  // the buffer, so the count must be refused before any entry is read.
  write_varint(count, 1000);
  cases.push_back({"credential count", count.to_vector(), "corrupt data: invalid user count"});
  for (const Case& c : cases) {
    auto r = SecurityCatalog::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

TEST(SecurityCatalogTest, DuplicateCredentialsAreRefused) {
  ByteBuf b;
  write_string(b, "QDB-SECURITY-2");
  write_u64(b, 2);
  write_u8(b, 1);
  write_varint(b, 2);
  // Each entry is a name, a hash and a count of zero legacy roles. The bytes end after this table,
  // so the repeated name has to be noticed while the table is read, before the missing rest is.
  for (int i = 0; i < 2; ++i) {
    write_string(b, "neo");
    write_string(b, "h");
    write_varint(b, 0);
  }
  auto r = SecurityCatalog::decode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt data: duplicate user");
}

}  // namespace
}  // namespace qdb
