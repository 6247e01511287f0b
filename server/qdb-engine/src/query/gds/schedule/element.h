// element.h: ScheduleElement, what a task or timeline of a scheduling call
// stands for (a node of the database, or any other value the caller gave),
// and the identity texts by which two namings of one element are matched.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <string>
#include <variant>

#include "value/ids.h"
#include "value/value.h"

namespace qdb {

struct ScheduleElement {
  // A node by its id, or a copy of any other value.
  std::variant<NodeId, Value> item;

  bool is_node() const { return item.index() == 0; }
  NodeId node() const { return std::get<0>(item); }
  const Value& value() const { return std::get<1>(item); }
};

// A node map (`_labels`, no `_type`, a non-negative Int `_id`) becomes that
// node; every other value is kept as itself.
ScheduleElement normalise_element(const Value& v);

// "n<id>" for a node, "v<debug text>" for a value.
std::string element_identity_key(const ScheduleElement& e);

// How a rule's member list names an element: a bare Int names the node with
// that id; anything else as normalise_element gives it.
std::string value_identity_key(const Value& v);

}  // namespace qdb
