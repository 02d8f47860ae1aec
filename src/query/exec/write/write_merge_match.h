#pragma once

// Evaluation of MERGE and CREATE pattern properties, and the search for the
// existing nodes a MERGE node pattern matches.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "query/exec/write/write_checks.h"
#include "query/plan/logical_plan.h"

namespace velk::writer {

// A node pattern's properties evaluated for one row.
struct MergeNodeKey {
  PropertyMap stored;
  ValueMap runtime;
  std::optional<NodeId> id;  // from `_id`
};

// Adds the entries of the map `expr` yields; `_id` fails with `refusal` when
// one is given and otherwise becomes the id.
ExecResult<void> eval_properties_spread(const ast::Expr& expr, const Row& row, const Params& params, MergeNodeKey& out,
                                        std::optional<std::string_view> refusal);
// The spread first, then the entries in the order written; a later key
// replaces an earlier one.
ExecResult<MergeNodeKey> eval_pattern_properties(const plan::PropertyInits& entries,
                                                 const std::optional<ast::Expr>& spread, const Row& row,
                                                 const Params& params);
// Relationship properties: `_id` is refused with `refusal` (before its
// expression is evaluated).
ExecResult<MergeNodeKey> eval_relationship_properties(const plan::PropertyInits& entries,
                                                      const std::optional<ast::Expr>& spread, const Row& row,
                                                      const Params& params, std::string_view refusal);

struct CoveredKey {
  std::string label;
  KeyPairs pairs;
};
// The unique keys the pattern fixes, the most selective first.
std::vector<CoveredKey> covered_unique_keys(const Schema& schema, std::span<const std::string> labels,
                                            const PropertyMap& stored);

struct ResolvedCandidates {
  std::string label;
  std::set<NodeId> ids;
};
// The owners of the first covered key the unique index decides; nothing
// when no key is decided.
ExecResult<std::optional<ResolvedCandidates>> resolve_unique_candidates(const WriterSession& session,
                                                                        std::span<const std::string> labels,
                                                                        const PropertyMap& stored);

// (label, property, text) of the first indexed, non-unique property the
// pattern gives a string for.
std::optional<std::tuple<std::string, std::string, std::string>> pick_indexed_string_property(
    const Schema& schema, std::span<const std::string> labels, const ValueMap& runtime);

// The existing nodes carrying every label and matching every property.
ExecResult<std::vector<NodeValue>> find_merge_candidates(const WriterSession& session,
                                                         std::span<const std::string> labels, const MergeNodeKey& key);
ExecResult<std::vector<NodeValue>> merge_match_node(const plan::CreateItem::Node& node, const Row& row,
                                                    const Params& params, const WriterSession& session);

}  // namespace velk::writer
