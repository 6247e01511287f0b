// prefs.h: Prefs, the user's choices kept between runs (look, theme, the view
// and panel shown, the panes and the graph drawing), and its one-line text
// form, stored in the GUI shell's store under kPrefsKey.
//
// The text form is a notation of parenthesised records of named fields, bare
// variant names, braced maps and quoted strings:
//   (look:Quarvel,theme:System,...,graph:(dimension:Two,depth:1.0,colours:{},captions:{}))
// to_text writes it without spaces; from_text also takes white space,
// comments (// and nesting /* */), type names before records (Prefs(...)),
// fields in any order, unknown fields (skipped with their value), missing
// fields (defaults) and trailing commas. It refuses, as a whole, anything
// else: a repeated field or map key, an unknown variant, a value of the wrong
// kind or out of range, text after the record, nesting past its limits.
// Pure functions; the record itself belongs to the GUI thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qdb::app {

inline constexpr std::string_view kPrefsKey = "qdbcorvane.prefs";

enum class Look : std::uint8_t { Quarvel, Classic };
enum class ThemeChoice : std::uint8_t { System, Light, Dark };
enum class View : std::uint8_t { Server, Explore, Mcp, Settings };
enum class Panel : std::uint8_t { Servers, Snippets, History };
enum class Dimension : std::uint8_t { Two, Three };

// A colour as four bytes.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct LayoutPrefs {
  bool sidebar_open = true;
  bool info_open = true;
  bool log_open = false;
  float log_height = 200.0f;     // points; the window clamps its changes to 90..600
  float editor_height = 140.0f;  // points; the window clamps its changes to 60..700
};

struct GraphPrefs {
  Dimension dimension = Dimension::Two;
  float depth = 1.0f;  // the window clamps its changes to 0.6..2.4
  // Ordered by the label's UTF-8 bytes.
  std::map<std::string, Rgba> colours;
  std::map<std::string, std::string> captions;  // label -> property key shown as caption
};

struct Prefs {
  Look look = Look::Quarvel;
  ThemeChoice theme = ThemeChoice::System;
  View view = View::Explore;
  Panel panel = Panel::Servers;
  LayoutPrefs layout;
  GraphPrefs graph;

  // The record, or nothing when the text is unreadable.
  static std::optional<Prefs> from_text(std::string_view text);
  std::string to_text() const;
};

// Field-by-field equality in which two NaNs are equal: a record read back
// from its text compares equal to the one written.
bool same_prefs(const Prefs& a, const Prefs& b);

// The notation's float form: the fewest digits that read back to the same
// value, never an exponent, ".0" when there is no fraction; inf, -inf, NaN.
std::string prefs_float_text(float v);

}  // namespace qdb::app
