#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/cost/planner_statistics.h"
#include "query/plan/logical_plan.h"

// Replacing an ordered top-k similarity scan by a vector index search.
namespace velk::plan::optimize {

struct SimilarityMatch {
  std::string property;
  std::string variable;
  uint8_t metric = 0;
  Expr query;
};

struct VectorScanMatch {
  std::optional<Expr> filter;
  std::string label;
  std::string variable;
};

std::optional<SimilarityMatch> match_vector_similarity(const Expr& e);
std::optional<VectorScanMatch> match_vector_scan(const LogicalPlan& plan);
std::optional<std::string> find_score_alias(const std::vector<ProjectionItem>& items, uint8_t metric,
                                            const std::string& variable, const std::string& property);
const VectorIndexDescriptor* find_vector_index(const std::vector<VectorIndexDescriptor>& indexes,
                                               const std::string& label, const std::string& property, uint8_t metric);
Expr property_equality_expr(const std::string& variable, const std::string& property, const Expr& value);

// The VectorSearch (with a non-distinct Project kept above it when that
// Project computes anything besides the node and the score) replacing the
// TopN, or nothing.
std::optional<LogicalPlan> vector_search_from_top_n(const TopN& top_n, const std::vector<VectorIndexDescriptor>& indexes,
                                                    const std::optional<std::string>& score_alias);

// Offers a TopN, a Filter over a TopN or a Project over a TopN.
LogicalPlan rewrite_vector_search_node(LogicalPlan node, const std::vector<VectorIndexDescriptor>& indexes);
LogicalPlan rewrite_vector_searches(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace velk::plan::optimize
