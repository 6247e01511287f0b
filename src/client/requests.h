// requests.h: WorkerRequest, everything the window asks of a server, one
// request per query thread, and the records requests carry: the edits of
// the drawn graph and the statements of an administration batch. The
// numbers a request carries are opaque here; they come back unchanged with
// its answer so the GUI thread can route it (to a tab, a graph, a panel).
// The answers and the bodies that run requests are the shell's
// (shell/workers.h). Plain values, moved to the thread that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bolt/packstream.h"
#include "client/bolt.h"

namespace qdb::app {

enum class ElementKind : std::uint8_t { Node, Relationship };

struct ElementRef {
  ElementKind kind = ElementKind::Node;
  std::int64_t id = 0;
  bool operator==(const ElementRef&) const = default;
};

// An edit of the drawn graph.
struct GraphEdit {
  enum class Kind : std::uint8_t { CreateNode = 0, CreateRelationship = 1, Delete = 2, AddLabel = 3, RemoveLabel = 4 };
  Kind kind = Kind::CreateNode;
  ElementRef target{};  // the element deleted, or the node whose label changes
  std::string text{};   // the relationship type, or the label
  std::vector<std::string> labels{};  // a new node's
  std::int64_t from = 0, to = 0;    // a new relationship's nodes
  bolt::BoltValue::Map properties{};  // a new element's
  std::optional<std::int64_t> near{};  // the drawn node a new node is placed beside
  bool operator==(const GraphEdit&) const = default;
};

// One statement of an administration batch, ready to run.
struct AdminAction {
  std::string statement{};  // names already quoted
  BoltParams parameters{};
  std::string database{};  // "system" for users and roles; empty: the server's default
  std::string done_message{};
  bool operator==(const AdminAction&) const = default;
};

namespace worker_request {
// A tab's text run as a script; tab_id and generation come back with its
// connection and its end.
struct RunScript {
  std::string database{};
  std::string script{};
  BoltParams params{};
  std::uint64_t tab_id = 0;
  std::uint64_t generation = 0;
  bool operator==(const RunScript&) const = default;
};
struct ListDatabases {
  bool operator==(const ListDatabases&) const = default;
};
struct ReadSchema {
  std::string database{};  // empty: the server's default
  bool operator==(const ReadSchema&) const = default;
};
struct RefreshDashboard {
  std::uint64_t generation = 0;
  bool operator==(const RefreshDashboard&) const = default;
};
struct RunAdminStatements {
  std::vector<AdminAction> actions{};
  bool operator==(const RunAdminStatements&) const = default;
};
struct RunStatement {
  std::string database{};
  std::string statement{};
  bool operator==(const RunStatement&) const = default;
};
struct CheckConnection {
  bool operator==(const CheckConnection&) const = default;
};
struct CancelQuery {
  std::string connection_id{};  // of the running script
  std::uint64_t tab_id = 0;
  bool operator==(const CancelQuery&) const = default;
};
struct ExpandNode {
  std::string database{};
  std::uint64_t graph_id = 0;
  std::int64_t node_id = 0;
  bool operator==(const ExpandNode&) const = default;
};
struct ApplyEdit {
  GraphEdit edit{};
  std::string database{};
  std::uint64_t tab_id = 0;
  bool operator==(const ApplyEdit&) const = default;
};
struct SetProperties {
  ElementKind kind = ElementKind::Node;
  std::int64_t id = 0;
  std::string database{};
  bolt::BoltValue::Map properties{};  // the whole new map, in order
  std::uint64_t tab_id = 0;
  bool operator==(const SetProperties&) const = default;
};
}  // namespace worker_request

using WorkerRequest =
    std::variant<worker_request::RunScript, worker_request::ListDatabases, worker_request::ReadSchema,
                 worker_request::RefreshDashboard, worker_request::RunAdminStatements, worker_request::RunStatement,
                 worker_request::CheckConnection, worker_request::CancelQuery, worker_request::ExpandNode,
                 worker_request::ApplyEdit, worker_request::SetProperties>;

// The most properties one element takes in a save.
inline constexpr std::size_t kMaxElementProperties = 256;

}  // namespace qdb::app
