#include "query/exec/result_table.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/env_version.h"

namespace velk::exec {

namespace {

bool result_cell_is_null(const std::vector<uint64_t>& nulls, size_t i) {
  return !nulls.empty() && ((nulls[i / 64] >> (i % 64)) & 1) != 0;
}

}  // namespace

ResultTable::Layout ResultTable::default_layout() {
  return env::per_environment([] {
    const char* v = std::getenv("VELKDB_RESULT_GENERAL_CELLS");
    return v && std::string_view(v) == "1" ? Layout::General : Layout::Typed;
  });
}

void ResultTable::to_values(Chunk& k) {
  std::vector<RuntimeValue> values;
  values.reserve(k.full_size ? kChunkRows : k.count + 1);
  for (size_t i = 0; i < k.count; ++i) values.push_back(value_of(cell_of(k, i)));
  k = Chunk{.form = Form::Values, .full_size = k.full_size, .count = k.count, .values = std::move(values)};
}

void ResultTable::put_in(Chunk& k, RuntimeValue&& v) {
  Form form = Form::Values;
  switch (v.kind()) {
    case RuntimeValue::Kind::Null:
      if (k.form == Form::Values) break;
      if (k.nulls.empty()) k.nulls.assign(kChunkRows / 64, 0);
      k.nulls[k.count / 64] |= uint64_t{1} << (k.count % 64);
      if (k.form == Form::String) {
        k.ends.push_back(static_cast<uint32_t>(k.text.size()));
      } else if (k.form != Form::Nulls) {
        k.words.push_back(0);
      }
      ++k.count;
      return;
    case RuntimeValue::Kind::Integer: form = Form::Integer; break;
    case RuntimeValue::Kind::Float: form = Form::Float; break;
    case RuntimeValue::Kind::Bool: form = Form::Bool; break;
    case RuntimeValue::Kind::String: form = Form::String; break;
    default: break;
  }
  if (k.form == Form::Nulls && form != Form::Values) {
    // The first plain cell chooses the kind; the NULLs before it take a slot.
    k.form = form;
    auto start = [&](auto& slots) {
      if (k.full_size) slots.reserve(kChunkRows);
      slots.assign(k.count, 0);
    };
    if (form == Form::String) {
      start(k.ends);
    } else {
      start(k.words);
    }
  }
  if (k.form == Form::String && form == Form::String &&
      v.as_string()->size() > std::numeric_limits<uint32_t>::max() - k.text.size()) {
    to_values(k);
  }
  if (k.form != form && k.form != Form::Values) to_values(k);
  switch (k.form) {
    case Form::Integer: k.words.push_back(std::bit_cast<uint64_t>(*v.as_integer())); break;
    case Form::Float: k.words.push_back(std::bit_cast<uint64_t>(*v.as_float())); break;
    case Form::Bool: k.words.push_back(*v.as_bool() ? 1 : 0); break;
    case Form::String:
      k.text.append(*v.as_string());
      k.ends.push_back(static_cast<uint32_t>(k.text.size()));
      break;
    default: k.values.push_back(std::move(v)); break;
  }
  ++k.count;
}

void ResultTable::put(size_t c, RuntimeValue&& v) {
  std::vector<Chunk>& chunks = columns_[c];
  if (chunks.empty() || chunks.back().count == kChunkRows) {
    if (!chunks.empty() && chunks.back().form == Form::String) chunks.back().text.shrink_to_fit();
    Chunk& k = chunks.emplace_back();
    // The first chunk grows as needed: a small result stays small.
    k.full_size = rows_ > 0;
    if (layout_ == Layout::General) {
      k.form = Form::Values;
      if (k.full_size) k.values.reserve(kChunkRows);
    }
  }
  put_in(chunks.back(), std::move(v));
}

ResultTable::Cell ResultTable::cell_of(const Chunk& k, size_t i) {
  Cell out;
  if (k.form == Form::Values) {
    out.value = &k.values[i];
    out.kind = out.value->kind();
    return out;
  }
  if (k.form == Form::Nulls || result_cell_is_null(k.nulls, i)) return out;
  switch (k.form) {
    case Form::Integer:
      out.kind = RuntimeValue::Kind::Integer;
      out.integer = std::bit_cast<int64_t>(k.words[i]);
      break;
    case Form::Float:
      out.kind = RuntimeValue::Kind::Float;
      out.real = std::bit_cast<double>(k.words[i]);
      break;
    case Form::Bool:
      out.kind = RuntimeValue::Kind::Bool;
      out.boolean = k.words[i] != 0;
      break;
    default: {
      out.kind = RuntimeValue::Kind::String;
      const size_t begin = i == 0 ? 0 : k.ends[i - 1];
      out.text = std::string_view(k.text).substr(begin, k.ends[i] - begin);
      break;
    }
  }
  return out;
}

ResultTable::Cell ResultTable::cell(size_t row, size_t column) const {
  return cell_of(columns_[column][row / kChunkRows], row % kChunkRows);
}

RuntimeValue ResultTable::value(size_t row, size_t column) const { return value_of(cell(row, column)); }

RuntimeValue ResultTable::value_of(const Cell& c) {
  if (c.value) return *c.value;
  switch (c.kind) {
    case RuntimeValue::Kind::Integer: return RuntimeValue::integer(c.integer);
    case RuntimeValue::Kind::Float: return RuntimeValue::float_(c.real);
    case RuntimeValue::Kind::Bool: return RuntimeValue::boolean(c.boolean);
    case RuntimeValue::Kind::String: return RuntimeValue::string(std::string(c.text));
    default: return RuntimeValue::null();
  }
}

ResultTable ResultTable::from_rows(std::span<const std::string> names, std::vector<Row> rows) {
  ResultTable t(names.size());
  // A name listed twice reads the same binding twice: only its last column
  // may take it.
  std::vector<bool> read_again(names.size(), false);
  std::unordered_set<std::string_view> read_later;
  for (size_t c = names.size(); c-- > 0;) read_again[c] = !read_later.insert(names[c]).second;
  for (Row& row : rows) {
    for (size_t c = 0; c < names.size(); ++c) {
      RuntimeValue* v = row.get_mut(names[c]);
      if (!v) {
        t.put(c, RuntimeValue::null());
      } else if (read_again[c]) {
        t.put(c, RuntimeValue(*v));
      } else {
        t.put(c, std::move(*v));
      }
    }
    ++t.rows_;
    // The row's storage goes as soon as its values have moved.
    row = Row();
  }
  return t;
}

void ResultTable::append(std::span<RuntimeValue> cells) {
  for (size_t c = 0; c < columns_.size(); ++c) put(c, std::move(cells[c]));
  ++rows_;
}

uint64_t ResultTable::cell_bytes() const {
  uint64_t bytes = 0;
  for (const auto& chunks : columns_) {
    for (const Chunk& k : chunks) {
      bytes += (k.nulls.capacity() + k.words.capacity()) * sizeof(uint64_t) + k.ends.capacity() * sizeof(uint32_t) +
               k.values.capacity() * sizeof(RuntimeValue);
      if (k.form == Form::String) bytes += k.text.capacity();
    }
  }
  return bytes;
}

}  // namespace velk::exec
