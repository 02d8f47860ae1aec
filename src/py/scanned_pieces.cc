#include "py/scanned_pieces.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/pmap/seeded_hash.h"
#include "core/text.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr size_t kMaxOffset = static_cast<size_t>(std::numeric_limits<int32_t>::max());

ArrowCell value_cell(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return ArrowCell::null();
    case Value::Kind::Bool: return ArrowCell::of_bool(*v.as_bool());
    case Value::Kind::I64: return ArrowCell::of_integer(*v.as_i64());
    case Value::Kind::F64: return ArrowCell::of_float(*v.as_f64());
    case Value::Kind::Str: return ArrowCell::of_string(*v.as_str());
    default: return ArrowCell::other();
  }
}

// Bit `i` of `bits` set.
void set_bit(std::vector<uint8_t>& bits, size_t i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
void set_bit(std::vector<char>& bits, size_t i) {
  bits[i / 8] = static_cast<char>(static_cast<uint8_t>(bits[i / 8]) | (1u << (i % 8)));
}

// Per label set of a source: its names joined, their ends in the join.
struct JoinedSet {
  std::string text;
  std::vector<uint32_t> ends;
};

std::vector<JoinedSet> joined_sets(const NodeColumns& source) {
  std::vector<JoinedSet> out(source.label_sets.size());
  for (size_t s = 0; s < out.size(); ++s) {
    for (const std::string& name : source.label_sets[s]) {
      out[s].text.append(name);
      out[s].ends.push_back(static_cast<uint32_t>(out[s].text.size()));
    }
  }
  return out;
}

std::string_view first_label(const LabelSet& set) { return set.empty() ? std::string_view() : *set.begin(); }

}  // namespace

ArrowCell stored_cell(const PropertyColumn& column, size_t row) {
  using K = PropertyColumn::Kind;
  const K kind = column.kind();
  if (kind == K::Values) return value_cell(column.values_at(row));
  if (kind == K::Empty || !column.valid(row)) return ArrowCell::null();
  switch (kind) {
    case K::Integer: return ArrowCell::of_integer(column.i64_at(row));
    case K::Float: return ArrowCell::of_float(column.f64_at(row));
    case K::Bool: return ArrowCell::of_bool(column.bool_at(row));
    default: return ArrowCell::of_string(column.str_at(row));
  }
}

PieceRows::PieceRows(const NodeColumnPieces& pieces) : pieces_(pieces) {
  starts_.reserve(pieces.runs.size());
  for (const NodeColumnsRun& run : pieces.runs) {
    starts_.push_back(rows_);
    rows_ += run.to - run.from;
  }
}

std::pair<size_t, size_t> PieceRows::locate(size_t i) const {
  const size_t r = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
  return {r, pieces_.runs[r].from + (i - starts_[r])};
}

ArrowCell PieceProperty::cell(size_t i) const {
  const auto [c, row] = at(i);
  return c ? stored_cell(*c, row) : ArrowCell::null();
}

PyObject* PieceProperty::py_cell(size_t i) const {
  const auto [c, row] = at(i);
  if (!c) Py_RETURN_NONE;
  return value_to_py(c->value_at(row));
}

std::pair<const PropertyColumn*, size_t> PieceProperty::at(size_t i) const {
  const auto [r, row] = rows_.locate(i);
  const PropertyColumn* c = column_.at[r];
  if (c == nullptr || row >= c->rows()) return {nullptr, 0};
  return {c, row};
}

PyObject* PieceLabelItems::py_cell(size_t k) const { return new_str(item(k)); }

std::string_view PieceLabelItems::item(size_t k) const {
  const size_t i =
      static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), static_cast<int32_t>(k)) - offsets_.begin()) -
      1;
  const auto [r, row] = rows_.locate(i);
  const NodeColumns& source = *rows_.pieces().runs[r].source;
  const LabelSet& set = source.label_sets[source.labels[row]];
  return *std::next(set.begin(), static_cast<std::ptrdiff_t>(k - static_cast<size_t>(offsets_[i])));
}

std::vector<PieceColumn> piece_columns(const PieceRows& rows) {
  const auto& runs = rows.pieces().runs;
  std::unordered_map<std::string_view, size_t, pmap::SeededHash, std::equal_to<>> at;
  std::vector<PieceColumn> out;
  for (size_t i = 0; i < runs.size(); ++i) {
    const NodeColumnsRun& run = runs[i];
    const PropertyColumns& source = run.source->properties;
    for (size_t k = 0; k < source.names().size(); ++k) {
      const PropertyColumn& column = source.columns()[k];
      const size_t end = std::min(run.to, column.rows());
      if (run.from >= end || !column.any_present(run.from, end)) continue;
      auto [it, fresh] = at.try_emplace(std::string_view(source.names()[k]), out.size());
      if (fresh) out.push_back({source.names()[k], std::vector<const PropertyColumn*>(runs.size(), nullptr)});
      out[it->second].at[i] = &column;
    }
  }
  std::sort(out.begin(), out.end(), [](const PieceColumn& a, const PieceColumn& b) { return a.name < b.name; });
  return out;
}

bool plain_piece_labels(const PieceRows& rows) {
  uint64_t items = 0, text = 0, first = 0;
  const NodeColumns* last = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> sizes;  // per set: names, bytes
  std::vector<uint64_t> first_sizes;
  for (const NodeColumnsRun& run : rows.pieces().runs) {
    const NodeColumns& source = *run.source;
    if (&source != last) {
      last = &source;
      sizes.assign(source.label_sets.size(), {0, 0});
      first_sizes.assign(source.label_sets.size(), 0);
      for (size_t s = 0; s < sizes.size(); ++s) {
        for (const std::string& name : source.label_sets[s]) {
          if (!text::is_valid_utf8(name)) return false;
          sizes[s].first += 1;
          sizes[s].second += name.size();
        }
        first_sizes[s] = first_label(source.label_sets[s]).size();
      }
    }
    for (size_t r = run.from; r < run.to; ++r) {
      const uint32_t s = source.labels[r];
      items += sizes[s].first;
      text += sizes[s].second;
      first += first_sizes[s];
    }
  }
  return items != 0 && items <= kMaxOffset && text <= kMaxOffset && first <= kMaxOffset;
}

std::optional<PreparedColumn> piece_id_buffers(const PieceRows& rows) {
  const size_t n = rows.rows();
  if (n == 0 || n > kMaxOffset / 36) return std::nullopt;
  return id_text_buffers(n);
}

PreparedColumn id_text_buffers(size_t n) {
  PreparedColumn col;
  col.kind = ArrowCell::Kind::String;
  col.length = n;
  // Every byte is written by the caller: no zeroing first.
  col.text.resize_and_overwrite(n * 36, [](char*, size_t size) { return size; });
  col.offsets.resize(n + 1);
  col.offsets[0] = 0;
  return col;
}

void write_piece_ids(const PieceRows& rows, PreparedColumn& col, size_t from, size_t to) {
  if (from >= to) return;
  const auto& runs = rows.pieces().runs;
  auto [r, row] = rows.locate(from);
  for (size_t i = from; i < to; ++i, ++row) {
    if (row == runs[r].to) row = runs[++r].from;
    runs[r].source->ids[row].uuid().write_chars(col.text.data() + i * 36);
    col.offsets[i + 1] = static_cast<int32_t>((i + 1) * 36);
  }
}

namespace {

// Calls `row(set)` for every row in result order, `source_changed`
// first whenever the rows' source changes (label sets are per source).
template <typename OnSource, typename OnRow>
void each_label_set(const PieceRows& rows, OnSource&& source_changed, OnRow&& row) {
  const NodeColumns* last = nullptr;
  for (const NodeColumnsRun& run : rows.pieces().runs) {
    const NodeColumns& source = *run.source;
    if (&source != last) {
      last = &source;
      source_changed(source);
    }
    const uint32_t* sets = source.labels.data();
    for (size_t r = run.from; r < run.to; ++r) row(sets[r]);
  }
}

}  // namespace

PreparedColumn piece_first_labels(const PieceRows& rows) {
  const size_t n = rows.rows();
  PreparedColumn col;
  col.kind = ArrowCell::Kind::String;
  col.length = n;
  col.offsets.resize(n + 1);
  col.offsets[0] = 0;
  // The offsets first: the text is then written once into a buffer of its
  // size instead of growing row by row.
  std::vector<std::string_view> first;
  auto firsts = [&](const NodeColumns& source) {
    first.clear();
    for (const LabelSet& set : source.label_sets) first.push_back(first_label(set));
  };
  int32_t* offsets = col.offsets.data();
  size_t i = 0;
  int32_t at = 0;
  each_label_set(rows, firsts, [&](uint32_t s) { offsets[++i] = at += static_cast<int32_t>(first[s].size()); });
  col.text.resize_and_overwrite(static_cast<size_t>(at), [](char*, size_t size) { return size; });
  char* text = col.text.data();
  i = 0;
  each_label_set(rows, firsts, [&](uint32_t s) {
    // A node without labels has an empty view, whose data may be null.
    if (!first[s].empty()) std::memcpy(text + offsets[i], first[s].data(), first[s].size());
    ++i;
  });
  return col;
}

PieceLabelLists piece_label_lists(const PieceRows& rows) {
  const size_t n = rows.rows();
  PieceLabelLists out;
  out.offsets.resize(n + 1);
  out.offsets[0] = 0;
  PreparedColumn& items = out.items;
  items.kind = ArrowCell::Kind::String;
  // Sizes first, as for the first labels: every buffer is made once.
  std::vector<JoinedSet> sets;
  auto joined = [&](const NodeColumns& source) { sets = joined_sets(source); };
  int32_t* lists = out.offsets.data();
  size_t i = 0;
  int32_t count = 0;
  size_t bytes = 0;
  each_label_set(rows, joined, [&](uint32_t s) {
    lists[++i] = count += static_cast<int32_t>(sets[s].ends.size());
    bytes += sets[s].text.size();
  });
  items.offsets.resize(static_cast<size_t>(count) + 1);
  items.offsets[0] = 0;
  items.text.resize_and_overwrite(bytes, [](char*, size_t size) { return size; });
  int32_t* ends = items.offsets.data();
  char* text = items.text.data();
  int32_t at = 0;
  size_t k = 0;
  each_label_set(rows, joined, [&](uint32_t s) {
    const JoinedSet& set = sets[s];
    std::memcpy(text + at, set.text.data(), set.text.size());
    for (uint32_t end : set.ends) ends[++k] = at + static_cast<int32_t>(end);
    at += static_cast<int32_t>(set.text.size());
  });
  items.length = static_cast<size_t>(count);
  return out;
}

std::optional<PreparedColumn> piece_unsigned(const PieceRows& rows, std::vector<uint64_t> NodeColumns::*field) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  PreparedColumn col;
  col.kind = ArrowCell::Kind::Integer;
  col.length = rows.rows();
  col.values.reserve(rows.rows() * 8);
  for (const NodeColumnsRun& run : rows.pieces().runs) {
    const std::vector<uint64_t>& from = run.source->*field;
    for (size_t r = run.from; r < run.to; ++r) {
      if (from[r] > kMax) return std::nullopt;
    }
    const char* bytes = reinterpret_cast<const char*>(from.data() + run.from);
    col.values.insert(col.values.end(), bytes, bytes + (run.to - run.from) * 8);
  }
  return col;
}

std::optional<PreparedColumn> piece_property(const PieceRows& rows, const PieceColumn& column,
                                             const ArrowColumnSource& source) {
  using K = PropertyColumn::Kind;
  const auto& runs = rows.pieces().runs;
  // One plain kind in every source that holds the name (an Empty one holds
  // only NULLs): joined, the column would be of that kind.
  std::optional<K> kind;
  for (const PropertyColumn* c : column.at) {
    if (c == nullptr || c->kind() == K::Empty) continue;
    if (c->kind() == K::Values || (kind && *kind != c->kind())) return prepare_column(source);
    kind = c->kind();
  }
  // Only NULLs: pyarrow's null type.
  if (!kind) return std::nullopt;
  const size_t n = rows.rows();
  PreparedColumn col;
  col.length = n;
  // Values counted first: a column without NULLs (the usual case) needs
  // no bitmap, and the count vectorises where setting bits does not.
  size_t valid = 0;
  size_t text = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const PropertyColumn* c = column.at[i];
    if (c == nullptr || c->kind() != *kind) continue;
    const size_t end = std::min(runs[i].to, c->rows());
    const uint8_t* states = c->states().data();
    for (size_t r = runs[i].from; r < end; ++r) valid += states[r] == PropertyColumn::kValue;
    if (*kind == K::String && runs[i].from < end) text += c->text_bytes(runs[i].from, end);
  }
  if (valid == 0) return std::nullopt;
  if (*kind == K::String && text > kMaxOffset) return prepare_column(source);
  col.nulls = n - valid;
  if (col.nulls != 0) {
    col.validity.assign((n + 7) / 8, 0);
    for (size_t i = 0; i < runs.size(); ++i) {
      const PropertyColumn* c = column.at[i];
      if (c == nullptr || c->kind() != *kind) continue;
      const size_t end = std::min(runs[i].to, c->rows());
      const uint8_t* states = c->states().data();
      for (size_t r = runs[i].from; r < end; ++r) {
        if (states[r] == PropertyColumn::kValue) set_bit(col.validity, rows.starts()[i] + (r - runs[i].from));
      }
    }
  }
  switch (*kind) {
    case K::Integer:
    case K::Float: {
      col.kind = *kind == K::Integer ? ArrowCell::Kind::Integer : ArrowCell::Kind::Float;
      col.values.reserve(n * 8);
      for (size_t i = 0; i < runs.size(); ++i) {
        const PropertyColumn* c = column.at[i];
        size_t end = runs[i].from;
        if (c != nullptr && c->kind() == *kind) {
          end = std::max(end, std::min(runs[i].to, c->rows()));
          const char* words = c->words().data();
          col.values.insert(col.values.end(), words + runs[i].from * 8, words + end * 8);
        }
        col.values.resize(col.values.size() + (runs[i].to - end) * 8, 0);
      }
      break;
    }
    case K::Bool: {
      col.kind = ArrowCell::Kind::Bool;
      col.values.assign((n + 7) / 8, 0);
      for (size_t i = 0; i < runs.size(); ++i) {
        const PropertyColumn* c = column.at[i];
        if (c == nullptr || c->kind() != K::Bool) continue;
        const size_t end = std::min(runs[i].to, c->rows());
        const uint8_t* bools = c->bools().data();
        for (size_t r = runs[i].from; r < end; ++r) {
          if (bools[r] != 0) set_bit(col.values, rows.starts()[i] + (r - runs[i].from));
        }
      }
      break;
    }
    default: {
      col.kind = ArrowCell::Kind::String;
      col.text.reserve(text);
      col.offsets.resize(n + 1);
      col.offsets[0] = 0;
      size_t at = 0;
      for (size_t i = 0; i < runs.size(); ++i) {
        const PropertyColumn* c = column.at[i];
        size_t r = runs[i].from;
        if (c != nullptr && c->kind() == K::String) {
          const size_t end = std::min(runs[i].to, c->rows());
          if (r < end) {
            const uint64_t* ends = c->ends().data();
            const uint64_t begin = r == 0 ? 0 : ends[r - 1];
            const int32_t base = static_cast<int32_t>(col.text.size());
            col.text.append(c->text().data() + begin, ends[end - 1] - begin);
            for (; r < end; ++r) col.offsets[++at] = base + static_cast<int32_t>(ends[r] - begin);
          }
        }
        // Rows past the source's end lack the property: empty text.
        for (; r < runs[i].to; ++r) col.offsets[++at] = static_cast<int32_t>(col.text.size());
      }
      break;
    }
  }
  return col;
}

}  // namespace velk::py
