#include "query/procedures/procedure_output.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/exec/eval.h"

namespace velk::procedure {

ExecError argument_error(std::string message) { return ExecError(exec::EvalError{std::move(message), exec::Span{}}); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ExecResult<RuntimeValue> evaluate_argument(const ast::Expr& arg, const Params& params) {
  auto value = exec::expr::evaluate(arg, Row{}, params);
  if (!value) return std::unexpected(ExecError(std::move(value).error()));
  return std::move(*value);
}

std::optional<std::vector<std::string>> string_list_argument(const RuntimeValue& value) {
  const auto* items = value.as_list();
  if (!items || items->empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const std::string* s = item.as_string();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<std::vector<float>> vector_from_value(const RuntimeValue& value) {
  if (const auto* items = value.as_list()) {
    std::vector<float> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      if (const int64_t* i = item.as_integer()) {
        out.push_back(static_cast<float>(*i));
      } else if (const double* f = item.as_float()) {
        out.push_back(static_cast<float>(*f));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  if (const auto* v = value.as_vector()) return *v;
  if (const auto* q = value.as_vector8()) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    for (int8_t c : q->codes) out.push_back(static_cast<float>(c) * q->scale);
    return out;
  }
  return std::nullopt;
}

ExecResult<std::vector<Row>> project_yield(std::string_view procedure, const std::vector<std::string>& columns,
                                           const YieldItems& yields, std::vector<std::vector<RuntimeValue>> rows) {
  // (column position, output variable) per binding.
  std::vector<std::pair<size_t, std::string>> bindings;
  if (yields.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) bindings.emplace_back(i, columns[i]);
  } else {
    for (const auto& [column, variable] : yields) {
      size_t at = columns.size();
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == column) {
          at = i;
          break;
        }
      }
      if (at == columns.size()) {
        return std::unexpected(argument_error(fmt::format("procedure `{}` has no output column `{}` (available: {})",
                                                          procedure, column, fmt::join(columns, ", "))));
      }
      bindings.emplace_back(at, variable);
    }
  }
  // A column's value moves into its last binding and is copied only into
  // earlier ones (a column may be yielded under two names).
  std::vector<bool> last_use(bindings.size());
  for (size_t b = 0; b < bindings.size(); ++b) {
    last_use[b] = std::none_of(bindings.begin() + static_cast<ptrdiff_t>(b) + 1, bindings.end(),
                               [&](const auto& later) { return later.first == bindings[b].first; });
  }
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& values : rows) {
    Row row;
    row.reserve(bindings.size());
    for (size_t b = 0; b < bindings.size(); ++b) {
      const auto& [at, variable] = bindings[b];
      if (at >= values.size()) {
        row.insert(variable, RuntimeValue::null());
      } else {
        row.insert(variable, last_use[b] ? std::move(values[at]) : values[at]);
      }
    }
    out.push_back(std::move(row));
    values.clear();
  }
  return out;
}

}  // namespace velk::procedure
