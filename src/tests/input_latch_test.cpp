// The latch between the window system's key and button events and the
// toolkit's once-a-frame levels: event sequences, batch by batch, against
// the levels each frame reads.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "ui/input_latch.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// An upper-case letter is the key of that code, c is the left Ctrl, m and
// n are the first two mouse buttons; after "'" a typed character.
InputDevice device_of(char name) { return name == 'm' || name == 'n' ? InputDevice::Mouse : InputDevice::Key; }
int code_of(char name) {
  if (name == 'c') return 341;
  if (name == 'm' || name == 'n') return name - 'm';
  return name;
}

struct Played {
  // The keys and buttons down as each frame read them, '.' for none, then
  // '/' and the characters it took, if any.
  std::string frames;
  int repeats = 0;     // repeats passed on at once
};

// Events "+F" press, "-F" release, "*F" repeat; '|' ends a batch, which
// a frame then reads. Frames go on while edges wait, as the window's
// loop does, and every edge the latch hands out must change a level.
Played play(std::string_view script) {
  InputLatch latch;
  std::map<char, bool> toolkit;
  std::string typed;  // the characters given since the last frame
  Played run;
  auto give = [&](char name, bool down) {
    EXPECT_NE(toolkit[name], down) << "an edge that changes nothing: " << name;
    toolkit[name] = down;
  };
  auto frame = [&] {
    std::string levels;
    for (const auto& [name, down] : toolkit) {
      if (down) levels += name;
      EXPECT_EQ(latch.down(device_of(name), code_of(name)), down) << name;
    }
    if (!run.frames.empty()) run.frames += '|';
    run.frames += levels.empty() ? "." : levels;
    if (!typed.empty()) run.frames += "/" + std::exchange(typed, {});
    bool gave = false;
    for (const InputEdge& e : latch.frame_drawn()) {
      if (e.device == InputDevice::Character) {
        typed += static_cast<char>(e.code);
        gave = true;
        continue;
      }
      const char name = e.device == InputDevice::Mouse ? static_cast<char>('m' + e.code)
                        : e.code == 341                ? 'c'
                                                       : static_cast<char>(e.code);
      give(name, e.down);
      gave = true;
    }
    return gave;
  };
  std::istringstream in{std::string(script)};
  std::string word;
  bool gave = false;
  while (in >> word) {
    if (word == "|") {
      gave = frame();
      continue;
    }
    const char name = word[1];
    if (word[0] == '\'') {
      if (latch.arrive(InputDevice::Character, name, InputAction::Press)) typed += name;
      continue;
    }
    const InputAction action = word[0] == '+' ? InputAction::Press : word[0] == '-' ? InputAction::Release : InputAction::Repeat;
    if (latch.arrive(device_of(name), code_of(name), action)) {
      if (action == InputAction::Repeat) {
        ++run.repeats;
      } else {
        give(name, action == InputAction::Press);
      }
    }
  }
  gave = frame();
  for (int guard = 0; (gave || latch.holding()) && guard < 40; ++guard) gave = frame();
  EXPECT_FALSE(latch.holding());
  return run;
}

std::string taps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "+F -F ";
  return s;
}

TEST(InputLatch, EachFrameSeesAtMostOneEdgePerInputInOrder) {
  struct Case {
    std::string script;
    std::string frames;
    int repeats = 0;
  };
  const Case kCases[] = {
      {"+F -F", "F|."},                          // a tap within one frame
      {"+F | -F", "F|."},                        // a tap across frames
      {"+F | | -F", "F|F|."},                    // held over a frame
      {"+F -F +F -F", "F|.|F|."},                // a double tap within one frame
      {"+F -F | +F -F", "F|.|F|."},              // the second tap behind the first's release
      {"+F *F *F | *F -F", "F|.", 3},            // repeats pass while nothing waits
      {"+F -F +F *F -F", "F|.|F|.", 0},          // and wait with their key
      {"+m -m", "m|."},                          // a click within one frame
      {"+m -m +m -m", "m|.|m|."},                // a double click within one frame
      {"+m +n -m -n", "mn|."},                   // two buttons at once
      {"+c +F -F -c", "Fc|."},                   // Ctrl+F tapped
      {"+c | +F -F -c", "c|Fc|."},               // F tapped with Ctrl held, Ctrl let go at once
      {"+c -c +F -F", "c|F|."},                  // Ctrl let go before F: never Ctrl+F
      {"+A -A +B -B", "A|B|."},                  // a key never overtakes one before it
      {"-F", "."},                               // a release of a press the shortcuts took
      {"+F +F -F -F", "F|."},                    // a doubled edge changes nothing
      {taps(12), "F|.|F|.|F|.|F|."},             // the cap drops the oldest taps
      {taps(4), "F|.|F|.|F|.|F|."},              // within it, every tap is seen
      {"'x 'y", "./xy"},                         // typing with nothing held
      {"+A 'a -A +B 'b -B", "A/a|B/b|."},        // each character with its key
      {"+c +A -A -c 'q 'u", "Ac|./qu"},          // typed after Ctrl+A: read with Ctrl up
  };
  for (const auto& c : kCases) {
    const Played run = play(c.script);
    EXPECT_EQ(run.frames, c.frames) << c.script;
    EXPECT_EQ(run.repeats, c.repeats) << c.script;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
