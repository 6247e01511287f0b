/*
 * Checks that the preferences survive the way from record to text and back, and that a text which
 * breaks the notation is refused as a whole. Golden files pin the exact bytes, a table covers the
 * odd cases of the reader, and random records go through both directions. The later tests add the
 * ShellStore, which keeps the text under a key in shell.json, and open new stores on one directory
 * to stand for separate runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "app_fixtures.h"
#include "files/prefs.h"
#include "files/shell_store.h"
#include "text/unicode.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// Loaded before the tests run and used both as expected output and as input. The comparison is
// byte for byte, so even a newline added by an editor would break it.
const std::string kDefaultLine = test::read_bytes(QDB_APP_TEST_DIR "/golden/prefs_default.txt");

TEST(Prefs, TheDefaultRecordHasItsLine) {
  EXPECT_EQ(Prefs{}.to_text(), kDefaultLine);
  auto back = Prefs::from_text(kDefaultLine);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same_prefs(*back, Prefs{}));
}

TEST(Prefs, ALabelsColourAndCaptionAreWrittenInsideGraph) {
  Prefs p;
  p.look = Look::Classic;
  p.theme = ThemeChoice::Dark;
  p.view = View::Server;
  p.panel = Panel::History;
  p.layout = {false, true, true, 250.5f, 300.0f};
  p.graph.dimension = Dimension::Three;
  // 0.1f has no exact binary form. The text must hold few digits and still read back to the same
  // float, which the comparison with p below confirms.
  p.graph.depth = 0.1f;
  p.graph.colours["Person"] = Rgba{197, 240, 58, 255};
  p.graph.captions["Person"] = "name";
  const std::string golden = test::read_bytes(QDB_APP_TEST_DIR "/golden/prefs_person.txt");
  EXPECT_EQ(p.to_text(), golden);
  auto back = Prefs::from_text(golden);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(same_prefs(*back, p));
  // Keys in byte order: "Zeta" before "alpha".
  p.graph.captions["alpha"] = "a";
  p.graph.captions["Zeta"] = "z";
  // Sorting by bytes puts capital letters before small ones. The fixed order makes the text depend
  // on the contents alone and not on the order in which captions were added.
  EXPECT_NE(p.to_text().find(R"(captions:{"Person":"name","Zeta":"z","alpha":"a"})"), std::string::npos);
}

TEST(Prefs, FloatsAreWrittenShortAndPlain) {
  // Whole numbers keep a ".0", and no exponent is used: 1e20f is written with all its 21 digits.
  // Zero keeps its sign, and the infinities and NaN are written as words.
  const std::pair<float, std::string_view> cases[] = {
      {250.5f, "250.5"}, {300.0f, "300.0"}, {0.1f, "0.1"}, {-2.0f, "-2.0"}, {1e20f, "100000000000000000000.0"},
      {1e-7f, "0.0000001"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {NAN, "NaN"}, {-0.0f, "-0.0"},
  };
  // The texts are compared and not the floats, so the NaN and negative zero rows need no special
  // case.
  for (const auto& [v, text] : cases) EXPECT_EQ(prefs_float_text(v), text);
}

TEST(Prefs, ReaderTakesTheNotationAndRefusesTheRestWhole) {
  struct Case {
    std::string text;
    bool readable;
    // Stays null in rows where being readable or not is the whole point. It is a plain function
    // pointer, so the lambdas in the table may not capture anything.
    void (*check)(const Prefs&) = nullptr;
  };
  // Fields left out take their defaults and unknown fields are skipped, but a repeated field, an
  // unknown choice or a wrong type refuses the text. A record's name may be omitted; if written,
  // it must be the right one. A colour has exactly four parts up to 255, with a trailing comma
  // allowed. The word inf is a valid float, while 1e999, which overflows, is not.
  const Case cases[] = {
      {"()", true, [](const Prefs& p) { EXPECT_TRUE(same_prefs(p, Prefs{})); }},
      {"(theme:Dark)", true, [](const Prefs& p) { EXPECT_EQ(p.theme, ThemeChoice::Dark); }},
      {"(layout:(log_open:true))", true,
       [](const Prefs& p) {
         // Just log_open is written, so the other fields of the inner record must come from its
         // defaults: a partial record is filled up, not zeroed.
         EXPECT_TRUE(p.layout.log_open);
         EXPECT_EQ(p.layout.log_height, 200.0f);
         EXPECT_EQ(p.layout.editor_height, 140.0f);
         EXPECT_TRUE(p.layout.sidebar_open && p.layout.info_open);
       }},
      {"(look:Classic,look:Quarvel)", false},
      {"(look:Neon)", false},
      {"(look:Classic,zoom:2.0)", true, [](const Prefs& p) { EXPECT_EQ(p.look, Look::Classic); }},
      {"Prefs(view:Mcp)", true, [](const Prefs& p) { EXPECT_EQ(p.view, View::Mcp); }},
      {"Settings(view:Mcp)", false},
      {"(graph:GraphPrefs(depth:9.0),layout:LayoutPrefs(log_height:5000.0))", true,
       [](const Prefs& p) {
         EXPECT_EQ(p.graph.depth, 9.0f);  // not corrected when read
         EXPECT_EQ(p.layout.log_height, 5000.0f);
       }},
      {"(graph:LayoutPrefs(depth:1.0))", false},  // the wrong record's name
      {R"((graph:(colours:{"A":(1,2,3,256)})))", false},
      {R"((graph:(colours:{"A":(1,2,3,255,)})))", true,
       [](const Prefs& p) { EXPECT_EQ(p.graph.colours.at("A"), (Rgba{1, 2, 3, 255})); }},
      {R"((graph:(colours:{"A":(1,2,3)})))", false},
      {R"((graph:(captions:{"A":"x","A":"y"})))", false},
      {"(theme:Dark)x", false},
      {"(theme:Dark)  // trailing\n  /* and /* nested */ too */ ", true},
      {"  /* a /* nested */ comment */ (theme:Light)", true,
       [](const Prefs& p) { EXPECT_EQ(p.theme, ThemeChoice::Light); }},
      {"(theme:Dark) /* unclosed", false},
      {"", false},
      {"   // only a comment", false},
      {"(theme:Dark", false},
      {"(theme:Dark))", false},
      {"(layout:(log_open:1))", false},
      {"(layout:5)", false},
      {"(look:\"Quarvel\")", false},
      {"(layout:(log_height:inf,editor_height:-inf),graph:(depth:NaN))", true,
       [](const Prefs& p) {
         EXPECT_EQ(p.layout.log_height, INFINITY);
         EXPECT_EQ(p.layout.editor_height, -INFINITY);
         EXPECT_TRUE(std::isnan(p.graph.depth));
       }},
      {"(layout:(log_height:250))", true, [](const Prefs& p) { EXPECT_EQ(p.layout.log_height, 250.0f); }},
      {"(layout:(log_height:1e999))", false},
      // Unknown fields are skipped whatever their (well-formed) value...
      {R"((zoom:Some((a:[1,2,{"k":'c'}],b:Named(x:-1.5e3))),theme:Dark,))", true,
       [](const Prefs& p) { EXPECT_EQ(p.theme, ThemeChoice::Dark); }},
      // ...but not a malformed one.
      {"(zoom:[1,2,theme:Dark)", false},
      {R"((graph:(captions:{"A":"\u{1F600}\t\"\\\'\0"})))", true,
       [](const Prefs& p) { EXPECT_EQ(p.graph.captions.at("A"), std::string("\xF0\x9F\x98\x80\t\"\\'\0", 9)); }},
      {R"((graph:(captions:{"A":"\u{D800}"})))", false},   // a surrogate
      {R"((graph:(captions:{"A":"\u{110000}"})))", false}, // past the last code point
      {"(graph:(captions:{\"A\":\"\xff\"}))", false},      // not UTF-8
  };
  for (const auto& c : cases) {
    auto p = Prefs::from_text(c.text);
    EXPECT_EQ(p.has_value(), c.readable) << c.text;
    // Runs only on a record that was read, so a row that wrongly fails is reported above and does
    // not dereference an empty result.
    if (p && c.check) c.check(*p);
  }
}

TEST(Prefs, HostileNestingIsRefusedNotRecursedInto) {
  // The brackets belong to a field the reader does not know. Skipping such a value therefore needs
  // a depth limit just as reading a known one does.
  const std::string deep_value = "(zoom:" + std::string(100000, '[') + ")";
  EXPECT_FALSE(Prefs::from_text(deep_value).has_value());
  std::string deep_comment = "(theme:Dark)";
  // Comments nest, so each pair of characters opens a further level. The refusal must arrive
  // without one call per level, or the stack would run out first.
  for (int i = 0; i < 100000; ++i) deep_comment += "/*";
  EXPECT_FALSE(Prefs::from_text(deep_comment).has_value());
}

// Random records survive a write and a read, NaN and the infinities included.
TEST(Prefs, RandomRecordsRoundTrip) {
  // Each run draws new records. The seed is printed with a failure; set it here in place of the
  // random one to get the same records again.
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Gives a number from 0 to n - 1; n must be above zero, as the remainder is taken by it.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto any_float = [&]() -> float {
    switch (pick(6)) {
      case 0: return NAN;
      case 1: return pick(2) ? INFINITY : -INFINITY;
      case 2: return static_cast<float>(pick(2000)) / 4.0f;
      default: {
        // Half of the picks land here, with any 32 bits read as a float. That reaches very small
        // and very large values, and further NaNs, that a simple formula would miss. Copying the
        // bytes avoids reading an integer through a float pointer, which C++ does not allow.
        std::uint32_t bits = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
      }
    }
  };
  auto any_text = [&]() {
    // Chosen to cause trouble: quotes, the backslash and brackets that the notation uses itself,
    // control characters including a zero byte, a combining accent, invisible characters and one
    // outside the 16-bit range.
    static const char32_t pool[] = {U'a', U'Z', U' ', U'"', U'\\', U'\'', U'\0', U'\t', U'\n', U'\r', U'\x7f',
                                    U'\u00e9', U'\u0301', U'\u200b', U'\u2028', U'\uFFFD', U'\U0001F600', U'{', U')'};
    std::string s;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) {
      append_utf8(pool[pick(std::size(pool))], s);
    }
    return s;
  };
  for (int round = 0; round < 500; ++round) {
    Prefs p;
    // The number passed to pick has to match the number of choices in the enumeration. With a
    // larger one the cast would give a value that has no name to write.
    p.look = static_cast<Look>(pick(2));
    p.theme = static_cast<ThemeChoice>(pick(3));
    p.view = static_cast<View>(pick(4));
    p.panel = static_cast<Panel>(pick(3));
    p.layout = {pick(2) == 1, pick(2) == 1, pick(2) == 1, any_float(), any_float()};
    p.graph.dimension = static_cast<Dimension>(pick(2));
    p.graph.depth = any_float();
    for (int i = pick(4); i > 0; --i) {
      // A text may come up twice or be empty. An equal key overwrites the earlier entry, so a map
      // can end up with fewer entries than rounds.
      p.graph.colours[any_text()] = Rgba{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                         static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      p.graph.captions[any_text()] = any_text();
    }
    const std::string text = p.to_text();
    auto back = Prefs::from_text(text);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << text;
    // same_prefs has to treat NaN as equal to NaN, or a round with a NaN field would fail here
    // though nothing was lost.
    ASSERT_TRUE(same_prefs(*back, p)) << "seed " << seed << ": " << text;
    // Writing the record again must give the same text, so a second save does not alter what is
    // stored.
    ASSERT_EQ(back->to_text(), text) << "seed " << seed;
  }
}

TEST(Prefs, TheShellStoreKeepsTheRecordBetweenRuns) {
  test::TempDir dir;
  auto fs = posix_file_system();
  EXPECT_TRUE(same_prefs(load_prefs(nullptr), Prefs{}));  // no store
  {
    // The block ends the first store before the next one opens the directory. What the second
    // store finds must therefore have come from the file.
    ShellStore store(fs, dir.path());
    EXPECT_TRUE(same_prefs(load_prefs(&store), Prefs{}));  // nothing stored
    Prefs p;
    p.theme = ThemeChoice::Light;
    ASSERT_TRUE(save_prefs(store, p).has_value());
  }
  ShellStore again(fs, dir.path());
  EXPECT_EQ(load_prefs(&again).theme, ThemeChoice::Light);
  // Position 0 means that the file begins with this text, which fixes the layout of the JSON as
  // well as the key.
  EXPECT_EQ(test::read_bytes(dir / "shell.json").find("{\n  \"qdbcorvane.prefs\": \"(look:Quarvel,theme:Light,"), 0u);

  // An unreadable record gives the defaults and survives until the next save.
  again.set(kPrefsKey, "(look:Neon)");
  // The text was set directly, past save_prefs, since no record could produce it. It must be saved
  // so that the next store reads it from the file.
  ASSERT_TRUE(again.save().has_value());
  ShellStore third(fs, dir.path());
  EXPECT_TRUE(same_prefs(load_prefs(&third), Prefs{}));
  EXPECT_EQ(third.get(kPrefsKey), "(look:Neon)");
  // A store file that is not JSON starts empty and is replaced whole.
  test::write_bytes(dir / "shell.json", "{broken");
  ShellStore fourth(fs, dir.path());
  EXPECT_FALSE(fourth.get(kPrefsKey).has_value());
  ASSERT_TRUE(save_prefs(fourth, Prefs{}).has_value());
  // Read through yet another store, so the check sees the file itself and not what the fourth
  // store holds in memory.
  EXPECT_EQ(ShellStore(fs, dir.path()).get(kPrefsKey), kDefaultLine);
}

TEST(Prefs, TextThatIsNotUtf8IsWrittenReadably) {
  Prefs p;
  // Neither text is valid UTF-8: the byte 0xff does not occur in it, and c0 80 is an overlong form
  // of zero. The lengths are given so that the strings hold exactly these bytes.
  p.graph.captions[std::string("bad\xff", 4)] = std::string("\xc0\x80", 2);
  auto back = Prefs::from_text(p.to_text());
  ASSERT_TRUE(back.has_value()) << p.to_text();
  // The bad byte comes back as U+FFFD, in UTF-8 the bytes EF BF BD. The record is therefore not
  // the same after the round trip, and the test compares the key with its replaced form.
  EXPECT_EQ(back->graph.captions.begin()->first, "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qdb::app
