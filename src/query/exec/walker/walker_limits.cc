#include "query/exec/walker/walker_limits.h"

#include <algorithm>

namespace velk::exec::walker {

bool deadline_exceeded(const ExecEnv& env) { return env.limits && env.limits->should_stop(); }

std::optional<uint64_t> current_row_cap(const ExecEnv& env) {
  return env.limits ? env.limits->row_cap : std::nullopt;
}

ExecResult<void> check_deadline(const ExecEnv& env) {
  if (deadline_exceeded(env)) return std::unexpected(ExecError::timeout());
  return {};
}

ExecResult<void> check_row_cap(const ExecEnv& env, uint64_t rows) {
  if (auto cap = current_row_cap(env); cap && rows > *cap) return std::unexpected(ExecError::row_cap(*cap));
  return {};
}

namespace {

// Every heap block also costs the allocator's header.
constexpr uint64_t kBlockOverhead = 16;
// Items of a list or map walked before the rest is estimated from them.
constexpr size_t kSampledItems = 32;

uint64_t string_bytes(const std::string& s) {
  // Short strings live inside the object.
  return s.capacity() > 15 ? s.capacity() + 1 + kBlockOverhead : 0;
}

uint64_t map_bytes(const ValueMap& m);

template <class T>
uint64_t vector_block(const std::vector<T>& items) {
  return items.capacity() ? items.capacity() * sizeof(T) + kBlockOverhead : 0;
}

uint64_t values_bytes(const std::vector<RuntimeValue>& items) {
  uint64_t inner = 0;
  const size_t n = std::min(items.size(), kSampledItems);
  for (size_t i = 0; i < n; ++i) inner += value_bytes(items[i]);
  if (n < items.size()) inner = saturating_mul(inner / n, items.size());
  return vector_block(items) + inner;
}

uint64_t map_bytes(const ValueMap& m) {
  const auto& entries = m.entries();
  uint64_t inner = 0;
  const size_t n = std::min(entries.size(), kSampledItems);
  for (size_t i = 0; i < n; ++i) inner += string_bytes(entries[i].first) + value_bytes(entries[i].second);
  if (n < entries.size()) inner = saturating_mul(inner / n, entries.size());
  return vector_block(entries) + inner;
}

}  // namespace

uint64_t value_bytes(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeValue::Kind::String: return string_bytes(*v.as_string());
    case RuntimeValue::Kind::List: return values_bytes(*v.as_list());
    case RuntimeValue::Kind::Path: return values_bytes(*v.as_path());
    case RuntimeValue::Kind::Map: return map_bytes(*v.as_map());
    case RuntimeValue::Kind::Node: {
      const NodeValue& n = *v.as_node();
      uint64_t b = sizeof(NodeValue) + kBlockOverhead + vector_block(n.labels) + map_bytes(n.properties);
      for (const auto& l : n.labels) b += string_bytes(l);
      return b;
    }
    case RuntimeValue::Kind::Rel: {
      const RelValue& r = *v.as_rel();
      return sizeof(RelValue) + kBlockOverhead + string_bytes(r.edge_type) + map_bytes(r.properties);
    }
    case RuntimeValue::Kind::Bytes: return vector_block(*v.as_bytes());
    case RuntimeValue::Kind::Vector: return vector_block(*v.as_vector());
    case RuntimeValue::Kind::Vector8: return vector_block(v.as_vector8()->codes);
    default: return 0;
  }
}

uint64_t saturating_mul(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

uint64_t row_bytes(const Row& row) { return map_bytes(row); }

uint64_t batch_bytes(const std::vector<Row>& rows) {
  const uint64_t block = rows.capacity() * sizeof(Row);
  if (rows.empty()) return block;
  return block + saturating_mul(row_bytes(rows[rows.size() / 2]), rows.size());
}

uint64_t table_bytes(const ResultTable& table) {
  uint64_t bytes = table.cell_bytes();
  if (table.empty()) return bytes;
  // Typed cells are counted with their text already; a value may hold more.
  for (size_t c = 0; c < table.width(); ++c) {
    const ResultTable::Cell cell = table.cell(table.size() / 2, c);
    if (cell.value) bytes = bytes + saturating_mul(value_bytes(*cell.value), table.size());
  }
  return bytes;
}

ExecResult<void> charge_memory(const ExecEnv& env, uint64_t bytes) {
  const runtime::QueryContext* q = env.limits;
  if (!q || !q->memory_budget) return {};
  q->memory_held = q->memory_held > UINT64_MAX - bytes ? UINT64_MAX : q->memory_held + bytes;
  if (q->memory_held > *q->memory_budget) return std::unexpected(ExecError::memory_budget(*q->memory_budget));
  return {};
}

MemoryScope::MemoryScope(const ExecEnv& env)
    : limits_(env.limits && env.limits->memory_budget ? env.limits : nullptr),
      mark_(limits_ ? limits_->memory_held : 0) {}

MemoryScope::~MemoryScope() {
  if (limits_) limits_->memory_held = std::min(limits_->memory_held, mark_);
}

HeldRows::HeldRows(const ExecEnv& env) : limits_(env.limits && env.limits->memory_budget ? env.limits : nullptr) {}

HeldRows::~HeldRows() {
  if (limits_) limits_->memory_held -= std::min(limits_->memory_held, held_);
}

ExecResult<void> HeldRows::update(uint64_t bytes) {
  if (!limits_) return {};
  uint64_t& total = limits_->memory_held;
  total -= std::min(total, held_);
  held_ = bytes;
  total = total > UINT64_MAX - bytes ? UINT64_MAX : total + bytes;
  if (total > *limits_->memory_budget) return std::unexpected(ExecError::memory_budget(*limits_->memory_budget));
  return {};
}

}  // namespace velk::exec::walker
