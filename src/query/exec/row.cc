#include "query/exec/row.h"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace velk::exec {

void encode_row_key(std::string& out, const Row& row) {
  for (const auto& [name, value] : row) {
    out += name;
    out.push_back('=');
    value.encode_key(out);
    out.push_back(';');
  }
}

std::vector<Row> dedup_rows(std::vector<Row> rows) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  std::string key;
  for (size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    encode_row_key(key, rows[i]);
    if (!seen.insert(key).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return rows;
}

ExecResult<uint64_t> map_get_required(std::string_view param, const Params& params, std::string_view label) {
  const RuntimeValue* v = params.get(param);
  if (!v) return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` not provided", label, param)));
  if (auto* i = v->as_integer()) {
    if (*i < 0) {
      return std::unexpected(ExecError::runtime(fmt::format("{} parameter `${}` must be non-negative", label, param)));
    }
    return static_cast<uint64_t>(*i);
  }
  return std::unexpected(ExecError::runtime(
      fmt::format("{} parameter `${}` must be an integer, got {}", label, param, v->type_name())));
}

ExecResult<uint32_t> resolve_var_length_bound(std::string_view param, const Params& params) {
  const RuntimeValue* v = params.get(param);
  if (!v) return std::unexpected(ExecError::runtime(fmt::format("variable-length bound parameter `${}` not provided", param)));
  if (auto* i = v->as_integer()) {
    if (*i < 0) {
      return std::unexpected(ExecError::runtime(fmt::format("variable-length bound `${}` must be non-negative", param)));
    }
    // A bound past 32 bits is refused rather than cut to its low bits.
    if (*i > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(ExecError::runtime(
          fmt::format("variable-length bound `${}` must be at most {}", param, std::numeric_limits<uint32_t>::max())));
    }
    return static_cast<uint32_t>(*i);
  }
  return std::unexpected(ExecError::runtime(
      fmt::format("variable-length bound `${}` must be an integer, got {}", param, v->type_name())));
}

ExecResult<VarLengthBounds> resolve_var_length_range(const std::optional<std::string>& min_param, uint32_t min,
                                                     const std::optional<std::string>& max_param, uint32_t max,
                                                     const Params& params) {
  VarLengthBounds b{min, max};
  if (min_param) b.min = VELK_TRY(resolve_var_length_bound(*min_param, params));
  if (max_param) b.max = VELK_TRY(resolve_var_length_bound(*max_param, params));
  if (b.max < b.min) {
    return std::unexpected(
        ExecError::runtime(fmt::format("variable-length range resolves to *{}..{} (max < min)", b.min, b.max)));
  }
  return b;
}

ExecResult<NodeId> node_id_from_value(const RuntimeValue& value, Span span) {
  if (auto* n = value.as_node()) return n->id;
  if (auto* s = value.as_string()) {
    auto parsed = Uuid::parse(*s);
    if (!parsed) return std::unexpected(ExecError(EvalError{fmt::format("invalid NodeId `{}`: {}", *s, parsed.error()), span}));
    return NodeId(*parsed);
  }
  return std::unexpected(
      ExecError(EvalError{fmt::format("NodeId must be a UUID string or Node, got {}", value.type_name()), span}));
}

namespace walker {

namespace {
constexpr size_t kGatherItems = 16;
}  // namespace

ExecResult<Row> eval_row(const Row& row, const std::vector<Projection>& items, bool replace) {
  // Inserting one by one into the sorted row moves its tail every time: a
  // long projection gathers its values and sorts them once, later items
  // winning as they would by insertion.
  if (items.size() > kGatherItems) {
    std::vector<Row::Entry> entries;
    entries.reserve(items.size() + (replace ? 0 : row.size()));
    if (!replace) entries.insert(entries.end(), row.begin(), row.end());
    for (const auto& item : items) {
      auto v = item.eval(row);
      if (!v) return std::unexpected(std::move(v).error());
      entries.emplace_back(item.alias, std::move(*v));
    }
    return Row::from_entries(std::move(entries));
  }
  Row next = replace ? Row() : row;
  next.reserve(next.size() + items.size());
  for (const auto& item : items) {
    auto v = item.eval(row);
    if (!v) return std::unexpected(std::move(v).error());
    next.insert(item.alias, std::move(*v));
  }
  return next;
}

ExecResult<std::vector<Row>> eval_row_expressions(const std::vector<Row>& rows, const std::vector<Projection>& items,
                                                  bool replace) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto next = eval_row(row, items, replace);
    if (!next) return std::unexpected(std::move(next).error());
    out.push_back(std::move(*next));
  }
  return out;
}

std::vector<Row> cross_product_rows(std::vector<Row> left, std::vector<Row> right) {
  std::vector<Row> out;
  if (left.empty() || right.empty()) return out;
  out.reserve(left.size() * right.size());
  for (const auto& l : left) {
    for (const auto& r : right) {
      Row combined = l;
      for (const auto& [name, value] : r) combined.insert(name, value);
      out.push_back(std::move(combined));
    }
  }
  return out;
}

void extend_rows(std::vector<Row>& target, std::vector<Row> appended) {
  target.reserve(target.size() + appended.size());
  for (auto& r : appended) target.push_back(std::move(r));
}

}  // namespace walker

FactorizedResult FactorizedResult::unit() {
  FactorizedResult r;
  r.tuples.push_back(FactorTuple{});
  r.leaves.push_back(0);
  return r;
}

FactorizedResult FactorizedResult::from_rows(std::vector<Row> rows) {
  FactorizedResult r;
  r.tuples.reserve(rows.size() + 1);
  r.tuples.push_back(FactorTuple{});
  r.leaves.reserve(rows.size());
  // Rows share their names: one handle per distinct name.
  std::vector<std::shared_ptr<const std::string>> names;
  auto handle = [&](const std::string& name) {
    for (const auto& n : names) {
      if (*n == name) return n;
    }
    names.push_back(std::make_shared<const std::string>(name));
    return names.back();
  };
  for (auto& row : rows) {
    FactorTuple t;
    t.parent = 0;
    t.bindings.reserve(row.size());
    for (auto& [name, value] : row) t.bindings.push_back(FactorBinding{std::move(value), handle(name)});
    r.leaves.push_back(static_cast<uint32_t>(r.tuples.size()));
    r.tuples.push_back(std::move(t));
  }
  return r;
}

std::pair<uint32_t, uint32_t> FactorizedResult::push_child_of_root(std::vector<FactorBinding> bindings) {
  VELK_ASSERT(!tuples.empty(), "factorised result without a root");
  uint32_t idx = static_cast<uint32_t>(tuples.size());
  tuples.push_back(FactorTuple{std::move(bindings), 0});
  return {idx, static_cast<uint32_t>(tuples.size())};
}

uint32_t FactorizedResult::push(std::vector<FactorBinding> bindings, uint32_t parent) {
  VELK_ASSERT(parent < tuples.size(), "factorised parent index out of range");
  VELK_ASSERT(tuples.size() < UINT32_MAX, "factorised result holds too many tuples");
  const uint32_t idx = static_cast<uint32_t>(tuples.size());
  tuples.push_back(FactorTuple{std::move(bindings), parent});
  return idx;
}

const RuntimeValue* FactorizedResult::lookup(const std::vector<FactorTuple>& tuples, uint32_t leaf,
                                             std::string_view name) {
  std::optional<uint32_t> cur = leaf;
  while (cur) {
    VELK_ASSERT(*cur < tuples.size(), "factorised tuple index out of range");
    const FactorTuple& t = tuples[*cur];
    for (const auto& b : t.bindings) {
      if (*b.name == name) return &b.value;
    }
    cur = t.parent;
  }
  return nullptr;
}

Row FactorizedResult::row_of(const std::vector<FactorTuple>& tuples, uint32_t leaf,
                             const std::set<std::string>& names) {
  Row row;
  for (const auto& name : names) {
    if (const RuntimeValue* v = lookup(tuples, leaf, name)) row.insert(name, *v);
  }
  return row;
}

void FactorizedResult::compact() {
  std::vector<uint8_t> reached(tuples.size(), 0);
  reached[0] = 1;
  for (uint32_t leaf : leaves) {
    std::optional<uint32_t> cur = leaf;
    while (cur && !reached[*cur]) {
      reached[*cur] = 1;
      cur = tuples[*cur].parent;
    }
  }
  std::vector<uint32_t> moved(tuples.size(), 0);
  uint32_t next = 0;
  for (uint32_t i = 0; i < tuples.size(); ++i) {
    if (!reached[i]) continue;
    moved[i] = next;
    if (tuples[i].parent) tuples[i].parent = moved[*tuples[i].parent];
    if (next != i) tuples[next] = std::move(tuples[i]);
    ++next;
  }
  tuples.resize(next);
  tuples.shrink_to_fit();
  for (uint32_t& leaf : leaves) leaf = moved[leaf];
}

Row FactorizedResult::row_at(const std::vector<FactorTuple>& tuples, uint32_t leaf) {
  Row row;
  std::optional<uint32_t> cur = leaf;
  while (cur) {
    VELK_ASSERT(*cur < tuples.size(), "factorised tuple index out of range");
    const FactorTuple& t = tuples[*cur];
    VELK_ASSERT(!t.parent || *t.parent < *cur, "factorised parent must precede its child");
    for (const auto& b : t.bindings) {
      if (!row.contains(*b.name)) row.insert(*b.name, b.value);
    }
    cur = t.parent;
  }
  return row;
}

std::vector<Row> FactorizedResult::to_rows() const {
  std::vector<Row> out;
  out.reserve(leaves.size());
  for (uint32_t leaf : leaves) out.push_back(row_at(tuples, leaf));
  return out;
}

}  // namespace velk::exec
