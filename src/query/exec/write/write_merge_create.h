#pragma once

// The node a bulk MERGE creates for a key nobody holds, written straight
// from the unwound element when nothing about it needs the general CREATE
// road: no binding to build for items that never read it, no schema check
// that could fire, no unique table but the key's (entered by the caller).
// It stages the record, LSN and counts the general road would.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/write/write_context.h"
#include "query/exec/write/write_values.h"
#include "query/plan/logical_plan.h"
#include "storage/record/node_record_layout.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

struct CorrelatedMergeTarget;

// Set to 1: each node draws its own id and its record is written from the
// map, as before ids came in blocks and records from a layout.
inline constexpr const char* kPlainMergeSimpleVar = "VELKDB_PLAIN_MERGE_SIMPLE";

class PlainMergeCreate {
 public:
  // None unless the pattern's only property is the target's key, every ON
  // CREATE and trailing item sets one other property of the target from
  // values that do not read it, and the labels declare nothing a created
  // node is checked against beyond the key (no other unique key, composite
  // or NOT NULL declaration, or vector index).
  static std::optional<PlainMergeCreate> plan(const plan::CreateItem::Node& spec,
                                              std::span<const plan::SetItem> on_create,
                                              std::span<const plan::SetItem> trailing, const std::string& alias,
                                              const CorrelatedMergeTarget& target, const WriterSession& session);

  // Stages a node with a generated id holding `key` (the element's key
  // text) and the items' values, as the general road would; returns its id.
  ExecResult<NodeId> stage(std::string_view key, const RuntimeValue& element, WriterSession& session,
                           const Params& params, WriteContext& ctx);

 private:
  struct Item {
    const ast::Expr* value = nullptr;
    Value* slot = nullptr;         // in properties_
    std::string_view alias_field;  // non-empty: the value is `alias.<field>`
  };

  PlainMergeCreate() = default;
  // The items point into properties_: a move keeps its entries in place, a
  // copy would not.
 public:
  PlainMergeCreate(PlainMergeCreate&&) = default;
  PlainMergeCreate& operator=(PlainMergeCreate&&) = default;
  PlainMergeCreate(const PlainMergeCreate&) = delete;
  PlainMergeCreate& operator=(const PlainMergeCreate&) = delete;

 private:

  std::string alias_;
  std::vector<std::string> labels_;  // sorted, distinct
  std::optional<std::vector<uint32_t>> label_ids_;  // interned at the first node
  std::optional<NodeRecordLayout> layout_;          // made with them
  bool simple_ = false;
  // Ids drawn ahead, taken from `next_id_` on; each block twice the last.
  std::vector<Uuid> ids_;
  size_t next_id_ = 0;
  // The key and every item's property, in name order; each node overwrites
  // the values, so every node holds the same names.
  PropertyMap properties_;
  Value* key_slot_ = nullptr;
  std::vector<Item> items_;
  std::string record_;
};

}  // namespace velk::writer
