/*
 * Reduces a stream of input edges to levels that change at most once between two frame reads.
 * arrive() passes an edge through or queues it in held_, and frame_drawn() replays the queue from
 * its front. The counts in inputs_ mirror the queue, so both must change together.
 */
#include "ui/input_latch.h"

#include <algorithm>

namespace qdb::app {

bool InputLatch::arrive(InputDevice device, int code, InputAction action) {
  if (device == InputDevice::Character) {
    if (held_.empty()) return true;
    if (held_characters_ >= kMaxHeldCharacters) return false;
    held_.push_back({device, code, true});
    ++held_characters_;
    return false;
  }
  const Id id{device, code};
  Input& in = inputs_[id];
  if (action == InputAction::Repeat) return in.held == 0;
  const bool down = action == InputAction::Press;
  // The comparison is with the level the newest queued edge will leave, if there is one: with a
  // release queued for a key still down, a new press is a change, not a duplicate.
  if (down == (in.held ? in.last_held : in.down)) return false;
  if (held_.empty() && !in.changed) {
    in.down = down;
    in.changed = true;
    return true;
  }
  // Held edges alternate, so dropping a press with its release keeps the
  // level each later edge leaves.
  if (in.held >= kMaxHeld) drop_oldest_tap(id, in);
  held_.push_back({device, code, down});
  ++in.held;
  in.last_held = down;
  return false;
}

void InputLatch::drop_oldest_tap(const Id& id, Input& in) {
  int dropped = 0;
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [&](const InputEdge& e) {
                               if (dropped == 2 || e.device != id.first || e.code != id.second) return false;
                               ++dropped;
                               return true;
                             }),
              held_.end());
  // Two edges leave from the front, so last_held still describes the newest: 8 held become 6, and
  // arrive() then adds its own for 7.
  in.held -= static_cast<std::size_t>(dropped);
}

std::vector<InputEdge> InputLatch::frame_drawn() {
  for (auto& [id, in] : inputs_) in.changed = false;
  std::vector<InputEdge> due;
  // Stopping at the first input that already changed keeps the order: an
  // edge never overtakes one that came before it.
  while (!held_.empty()) {
    const InputEdge e = held_.front();
    if (e.device == InputDevice::Character) {
      held_.pop_front();
      --held_characters_;
      due.push_back(e);
      continue;
    }
    Input& in = inputs_[{e.device, e.code}];
    if (in.changed) break;
    held_.pop_front();
    --in.held;
    in.down = e.down;
    in.changed = true;
    due.push_back(e);
  }
  return due;
}

bool InputLatch::down(InputDevice device, int code) const {
  const auto it = inputs_.find({device, code});
  return it != inputs_.end() && it->second.down;
}

}  // namespace qdb::app
