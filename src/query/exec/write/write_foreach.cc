#include <fmt/format.h>

#include <string>
#include <vector>

#include "query/exec/eval.h"
#include "query/exec/write/writer.h"

namespace velk::writer {

namespace {

// Runs `apply` on every row of the body's input, collecting what it returns.
template <class Apply>
ExecResult<std::vector<Row>> over_input(const plan::PlanBox& input, const Row& row, WriterSession& session,
                                        const Params& params, WriteContext& ctx, Apply apply) {
  std::vector<Row> rows = VELK_TRY(execute_foreach_body(*input, row, session, params, ctx));
  std::vector<Row> out;
  out.reserve(rows.size());
  for (Row& r : rows) VELK_TRY(apply(std::move(r), out));
  return out;
}

}  // namespace

ExecResult<std::vector<Row>> execute_foreach_body(const plan::LogicalPlan& body, const Row& row,
                                                  WriterSession& session, const Params& params, WriteContext& ctx) {
  if (body.as<plan::Argument>() || body.as<plan::Empty>()) return std::vector<Row>{row};
  if (const auto* n = body.as<plan::Create>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      VELK_TRY(check_deadline(ctx));
      out.push_back(VELK_TRY(execute_create(n->items, std::move(r), session, params, ctx)));
      return {};
    });
  }
  if (const auto* n = body.as<plan::Merge>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      for (Row& m : VELK_TRY(execute_merge_clause(n->pattern, n->on_match, n->on_create, r, session, params, ctx))) {
        out.push_back(std::move(m));
      }
      return {};
    });
  }
  if (const auto* n = body.as<plan::Set>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      out.push_back(VELK_TRY(execute_set_clause(n->items, std::move(r), session, params, ctx)));
      return {};
    });
  }
  if (const auto* n = body.as<plan::Remove>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      out.push_back(VELK_TRY(execute_remove(n->items, std::move(r), session, ctx)));
      return {};
    });
  }
  if (const auto* n = body.as<plan::Delete>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      VELK_TRY(execute_delete(n->exprs, n->detach, r, session, params, ctx));
      out.push_back(std::move(r));
      return {};
    });
  }
  if (const auto* n = body.as<plan::Foreach>()) {
    return over_input(n->input, row, session, params, ctx, [&](Row r, std::vector<Row>& out) -> ExecResult<void> {
      VELK_TRY(execute_foreach(n->variable, n->list, *n->body, r, session, params, ctx));
      out.push_back(std::move(r));
      return {};
    });
  }
  return std::unexpected(
      ExecError::runtime(fmt::format("operator `{}` is not allowed in a FOREACH body", body.name())));
}

ExecResult<void> execute_foreach(const std::string& variable, const ast::Expr& list, const plan::LogicalPlan& body,
                                 const Row& row, WriterSession& session, const Params& params, WriteContext& ctx) {
  VELK_TRY(check_deadline(ctx));
  auto value = exec::expr::evaluate(list, row, params);
  if (!value) return std::unexpected(ExecError(std::move(value.error())));
  if (value->is_null()) return {};
  const std::vector<RuntimeValue>* items = value->as_list();
  if (!items) {
    return std::unexpected(ExecError::runtime(fmt::format("FOREACH requires a list; got {}", value->type_name())));
  }
  std::vector<std::string> outer;
  outer.reserve(row.size());
  for (const auto& [name, v] : row) outer.push_back(name);
  Row working = row;
  for (const RuntimeValue& item : *items) {
    VELK_TRY(check_deadline(ctx));
    Row iteration = working;
    iteration.insert(variable, item);
    std::vector<Row> produced = VELK_TRY(execute_foreach_body(body, iteration, session, params, ctx));
    if (produced.empty()) continue;
    // Carry what the body did to outer bindings on to the next element.
    const Row& last = produced.back();
    for (const std::string& name : outer) {
      if (const RuntimeValue* v = last.get(name)) working.insert(name, *v);
    }
  }
  return {};
}

}  // namespace velk::writer
