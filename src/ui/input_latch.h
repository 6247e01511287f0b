// input_latch.h: the key and mouse-button edges the window hands to Dear
// ImGui, held back so that every frame sees at most one edge of each.
// Dear ImGui 1.86 reads keys and buttons as levels once per frame, so a
// press released before any frame read it (a quick tap on a slow frame) is
// never seen. The window gives each edge to arrive() as it comes; one that
// would undo an edge no frame has read yet waits, with every edge after it,
// and frame_drawn() hands out the next ones due once a frame has read the
// levels. Edges keep their order across inputs, so a modifier released
// after a held key stays down with it (Ctrl+F tapped stays Ctrl+F). Typed
// characters keep their place among the edges too: one typed after Ctrl
// was let go reaches a frame that reads Ctrl up, where a field takes it (a
// field drops characters that come with Ctrl down).
// Not thread-safe: the window's thread only.

#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace qdb::app {

// A Character's code is the typed code point; it has no level.
enum class InputDevice { Key, Mouse, Character };
enum class InputAction { Press, Release, Repeat };

struct InputEdge {
  InputDevice device = InputDevice::Key;
  int code = 0;  // the window system's key or button number
  bool down = false;
  friend bool operator==(const InputEdge&, const InputEdge&) = default;
};

class InputLatch {
 public:
  // Edges held for one input beyond this lose their oldest press and
  // release: a key hammered on a stalled window cannot grow the queue.
  static constexpr std::size_t kMaxHeld = 8;
  // Characters typed while edges wait, beyond which the newest are dropped.
  static constexpr std::size_t kMaxHeldCharacters = 256;

  // An event from the window system, in the order it came. True when it
  // goes to the toolkit now; false when it is held for a later frame or
  // changes nothing (a release of a key the toolkit never had down, which
  // the shortcut layer took). A repeat never changes a level: it goes on
  // unless edges of its input are waiting. A character (its action is
  // Press) goes on unless edges wait.
  bool arrive(InputDevice device, int code, InputAction action);
  // A frame has read the levels: the held edges now due, in the order they
  // came, at most one per input (characters between them all that are due),
  // to be given to the toolkit before the next frame.
  std::vector<InputEdge> frame_drawn();
  // Whether edges wait: the window must draw frames, not sleep, until none do.
  bool holding() const { return !held_.empty(); }
  // The level the toolkit has been given.
  bool down(InputDevice device, int code) const;

 private:
  struct Input {
    bool down = false;          // as given to the toolkit
    bool changed = false;       // given an edge since the last frame read the levels
    std::size_t held = 0;       // edges of this input in held_
    bool last_held = false;     // the level the newest of them leaves
  };
  using Id = std::pair<InputDevice, int>;
  void drop_oldest_tap(const Id& id, Input& in);

  std::map<Id, Input> inputs_;
  std::deque<InputEdge> held_;
  std::size_t held_characters_ = 0;
};

}  // namespace qdb::app
