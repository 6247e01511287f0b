// capture.h: what a committed unit hands the change stream beside its
// mutations: the facts the change events need that the mutations alone do
// not say (labels after the commit, relationship ends, old values, rows of
// deleted elements, after-rows of captured labels and types).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "value/ids.h"
#include "value/value.h"

namespace qdb {

// Which labels and relationship types the change stream captures as full
// rows.
struct CaptureSettings {
  std::set<std::string> captured_labels;
  std::set<std::string> captured_rel_types;
  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

using CapturedProps = std::vector<std::pair<PropKeyId, Value>>;

struct CommitCapture {
  struct NodeLabels {
    NodeId node;
    std::uint32_t first = 0;  // into label_pool; saturates at 0xFFFFFFFF
    std::uint32_t count = 0;  // saturates at 0xFFFFFFFF
  };
  struct RelEnds {
    RelId rel;
    NodeId start;
    RelTypeId type;
    NodeId end;
  };
  struct BeforeValue {
    OwnerKind owner_kind = OwnerKind::Node;
    PropKeyId key;
    std::uint64_t id = 0;
    std::optional<Value> old_value;
  };
  struct NodeRow {
    std::vector<LabelId> labels;
    NodeId node;
    CapturedProps props;
  };
  struct DeletedRel {
    RelId rel;
    NodeId start;
    NodeId end;
    RelTypeId type;
    CapturedProps props;
  };
  struct RelRow {
    RelId rel;
    CapturedProps props;
  };
  struct TableRowBefore {
    std::uint64_t table = 0;
    ByteString pk;
    std::optional<ByteString> row;
  };

  std::vector<NodeLabels> node_labels;
  std::vector<LabelId> label_pool;
  std::vector<RelEnds> rel_records;
  std::vector<BeforeValue> before_values;
  std::vector<NodeRow> deleted_node_rows;
  std::vector<DeletedRel> deleted_rel_rows;
  std::vector<NodeRow> node_rows;
  std::vector<RelRow> rel_rows;
  std::vector<TableRowBefore> table_rows_before;
  // Set by the commit path before the stream gets the record: milliseconds
  // since 1970 (at least 1; 0 marks a commit recovered from the log), the
  // committing user and the transaction's metadata.
  std::uint64_t commit_ms = 0;
  std::optional<std::string> commit_user;
  std::optional<Value> commit_metadata;
};

}  // namespace qdb
