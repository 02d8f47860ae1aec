#include "storage/record/property_columns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "core/json_reader.h"
#include "core/text.h"

namespace velk {

void PropertyColumn::pad_to(size_t n) {
  if (n <= rows_) return;
  switch (kind_) {
    case Kind::Values:
      values_.resize(n);
      break;
    case Kind::Integer:
    case Kind::Float:
      words_.resize(n * 8, 0);
      break;
    case Kind::Bool:
      bools_.resize(n, 0);
      break;
    case Kind::String:
      ends_.resize(n, text_.size());
      break;
    case Kind::Empty:
      break;
  }
  state_.resize(n, kMissing);
  rows_ = n;
}

void PropertyColumn::grow() { pad_to(rows_ + 1); }

void PropertyColumn::expect_rows(size_t rows) {
  expected_rows_ = rows;
  state_.reserve(rows);
}

bool PropertyColumn::takes(Kind k) {
  if (kind_ == k) return true;
  if (kind_ != Kind::Empty) return false;
  kind_ = k;
  if (expected_rows_ > rows_) reserve(k, expected_rows_, 0);
  switch (k) {
    case Kind::Integer:
    case Kind::Float:
      words_.assign(rows_ * 8, 0);
      break;
    case Kind::Bool:
      bools_.assign(rows_, 0);
      break;
    case Kind::String:
      ends_.assign(rows_, 0);
      break;
    default:
      break;
  }
  return true;
}

void PropertyColumn::to_values() {
  std::vector<Value> values;
  values.reserve(rows_ + 1);
  for (size_t r = 0; r < rows_; ++r) values.push_back(value_at(r));
  values_ = std::move(values);
  words_ = {};
  bools_ = {};
  ends_ = {};
  text_ = {};
  kind_ = Kind::Values;
}

bool PropertyColumn::any_present(size_t from, size_t to) const {
  for (size_t r = from; r < to; ++r) {
    if (state_[r] != kMissing) return true;
  }
  return false;
}

int64_t PropertyColumn::i64_at(size_t row) const {
  int64_t v;
  std::memcpy(&v, words_.data() + row * 8, 8);
  return v;
}

double PropertyColumn::f64_at(size_t row) const {
  double v;
  std::memcpy(&v, words_.data() + row * 8, 8);
  return v;
}

Value PropertyColumn::value_at(size_t row) const {
  if (kind_ == Kind::Values) return values_[row];
  if (state_[row] != kValue) return Value();
  switch (kind_) {
    case Kind::Integer: return Value::i64(i64_at(row));
    case Kind::Float: return Value::f64(f64_at(row));
    case Kind::Bool: return Value::boolean(bool_at(row));
    case Kind::String: return Value::str(std::string(str_at(row)));
    default: return Value();
  }
}

void PropertyColumn::reserve(Kind kind, size_t rows, size_t text) {
  state_.reserve(rows);
  switch (kind) {
    case Kind::Integer:
    case Kind::Float:
      words_.reserve(rows * 8);
      break;
    case Kind::Bool:
      bools_.reserve(rows);
      break;
    case Kind::String:
      ends_.reserve(rows);
      text_.reserve(text);
      break;
    default:
      break;
  }
}

void PropertyColumn::append_null() {
  grow();
  state_.back() = kNull;
}

template <class T>
void PropertyColumn::append_word(Kind kind, T v, Value (*as_value)(T)) {
  static_assert(sizeof(T) == 8);
  if (!takes(kind)) {
    // Once a column holds Values it stays so: converting it again per
    // cell made mixed columns quadratic.
    if (kind_ != Kind::Values) to_values();
    values_.push_back(as_value(v));
  } else {
    const size_t at = words_.size();
    words_.resize(at + 8);
    std::memcpy(words_.data() + at, &v, 8);
  }
  state_.push_back(kValue);
  ++rows_;
}

void PropertyColumn::append_i64(int64_t v) { append_word<int64_t>(Kind::Integer, v, &Value::i64); }

void PropertyColumn::append_f64(double v) { append_word<double>(Kind::Float, v, &Value::f64); }

void PropertyColumn::append_bool(bool v) {
  if (!takes(Kind::Bool)) {
    if (kind_ != Kind::Values) to_values();
    values_.push_back(Value::boolean(v));
  } else {
    bools_.push_back(v ? 1 : 0);
  }
  state_.push_back(kValue);
  ++rows_;
}

void PropertyColumn::append_str(std::string_view v) {
  if (!takes(Kind::String)) {
    if (kind_ != Kind::Values) to_values();
    values_.push_back(Value::str(std::string(v)));
  } else {
    text_.append(v);
    ends_.push_back(text_.size());
  }
  state_.push_back(kValue);
  ++rows_;
}

bool PropertyColumn::append_words(Kind kind, const void* words, size_t n) {
  if ((kind != Kind::Integer && kind != Kind::Float) || !takes(kind)) return false;
  const char* bytes = static_cast<const char*>(words);
  words_.insert(words_.end(), bytes, bytes + n * 8);
  state_.insert(state_.end(), n, kValue);
  rows_ += n;
  return true;
}

bool PropertyColumn::append_strs(const char* data, const int32_t* offsets, size_t n) {
  if (!takes(Kind::String)) return false;
  const uint64_t base = text_.size();
  text_.append(data + offsets[0], static_cast<size_t>(offsets[n] - offsets[0]));
  const size_t at = ends_.size();
  ends_.resize(at + n);
  for (size_t i = 0; i < n; ++i) ends_[at + i] = base + static_cast<uint64_t>(offsets[i + 1] - offsets[0]);
  state_.insert(state_.end(), n, kValue);
  rows_ += n;
  return true;
}

void PropertyColumn::append_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return append_null();
    case Value::Kind::Bool: return append_bool(*v.as_bool());
    case Value::Kind::I64: return append_i64(*v.as_i64());
    case Value::Kind::F64: return append_f64(*v.as_f64());
    case Value::Kind::Str:
      if (text::is_valid_utf8(*v.as_str())) return append_str(*v.as_str());
      break;
    default:
      break;
  }
  if (kind_ != Kind::Values) to_values();
  values_.push_back(v);
  state_.push_back(kValue);
  ++rows_;
}

void PropertyColumn::append_rows(const PropertyColumn& src, size_t from, size_t to) {
  if (from >= to) return;
  if (src.kind_ == Kind::Values || (src.kind_ != Kind::Empty && !takes(src.kind_))) {
    for (size_t r = from; r < to; ++r) {
      if (src.state_[r] == kMissing) {
        grow();
      } else {
        append_value(src.value_at(r));
      }
    }
    return;
  }
  if (src.kind_ == Kind::Empty) {
    const size_t first = rows_;
    pad_to(rows_ + (to - from));
    std::copy(src.state_.begin() + from, src.state_.begin() + to, state_.begin() + first);
    return;
  }
  // The column holds the source's kind: its storage grows by the rows
  // copied, with no zeroing first.
  state_.insert(state_.end(), src.state_.begin() + from, src.state_.begin() + to);
  switch (src.kind_) {
    case Kind::Integer:
    case Kind::Float:
      words_.insert(words_.end(), src.words_.begin() + from * 8, src.words_.begin() + to * 8);
      break;
    case Kind::Bool:
      bools_.insert(bools_.end(), src.bools_.begin() + from, src.bools_.begin() + to);
      break;
    case Kind::String: {
      const uint64_t begin = from == 0 ? 0 : src.ends_[from - 1];
      const uint64_t base = text_.size();
      text_.append(src.text_, begin, src.ends_[to - 1] - begin);
      for (size_t r = from; r < to; ++r) ends_.push_back(base + (src.ends_[r] - begin));
      break;
    }
    default:
      break;
  }
  rows_ += to - from;
}

namespace {

// Property names are short: a byte loop beats a call to memcmp.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool name_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

PropertyColumn& PropertyColumns::find_or_add(std::string_view name, size_t position) {
  size_t k;
  if (position < previous_.size() && same_name(names_[previous_[position]], name)) {
    k = previous_[position];
  } else {
    auto it = at_.find(name);
    if (it == at_.end()) {
      k = names_.size();
      names_.emplace_back(name);
      plain_.push_back(std::all_of(name.begin(), name.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      }));
      PropertyColumn& made = columns_.emplace_back();
      // Names of the first row are likely in every row; later ones may be
      // sparse and grow as they are met.
      if (rows_ <= 1) made.expect_rows(expected_rows_);
      at_.emplace(std::string(name), k);
    } else {
      k = it->second;
    }
  }
  if (position == current_.size()) current_.push_back(k);
  return columns_[k];
}

void PropertyColumns::begin_row() {
  ++rows_;
  std::swap(previous_, current_);
  current_.clear();
}

void PropertyColumns::begin_rows(size_t n) {
  if (n == 0) return;
  begin_row();
  if (n == 1) return;
  rows_ += n - 1;
  previous_.clear();
}

void PropertyColumns::finish() {
  for (PropertyColumn& c : columns_) c.pad_to(rows_);
}

size_t PropertyColumns::find(std::string_view name) const {
  auto it = at_.find(name);
  return it == at_.end() ? names_.size() : it->second;
}

bool PropertyColumns::append_map(const PropertyMap& props) {
  const size_t row = rows_ - 1;
  size_t j = 0;
  for (const auto& [name, value] : props) {
    PropertyColumn& c = column(name, j++);
    if (c.rows() > row) return false;
    c.pad_to(row);
    c.append_value(value);
  }
  return true;
}

void PropertyColumns::append_rows(const PropertyColumns& src, size_t from, size_t to) {
  if (from >= to) return;
  for (size_t k = 0; k < src.names_.size(); ++k) {
    // Rows past a column's end lack its property; a name no row of the
    // run holds is no column of the result.
    const PropertyColumn& from_column = src.columns_[k];
    const size_t end = std::min(to, from_column.rows());
    if (from >= end || !from_column.any_present(from, end)) continue;
    PropertyColumn& c = column(src.names_[k], SIZE_MAX);
    c.pad_to(rows_);
    c.append_rows(from_column, from, end);
  }
  rows_ += to - from;
}

void PropertyColumns::append_runs(const std::vector<Run>& runs, const ParallelJobs& jobs) {
  // Names in the order append_rows would meet them; per run, each column's
  // place in its source (or none).
  std::vector<size_t> starts(runs.size());
  std::vector<std::vector<size_t>> where(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    starts[i] = rows_;
    rows_ += run.to - run.from;
    const PropertyColumns& src = *run.source;
    if (run.from >= run.to) continue;
    for (size_t k = 0; k < src.names_.size(); ++k) {
      const PropertyColumn& from_column = src.columns_[k];
      const size_t end = std::min(run.to, from_column.rows());
      if (run.from >= end || !from_column.any_present(run.from, end)) continue;
      const size_t out = &column(src.names_[k], SIZE_MAX) - columns_.data();
      if (where[i].size() <= out) where[i].resize(out + 1, SIZE_MAX);
      where[i][out] = k;
    }
  }
  jobs(columns_.size(), [&](size_t out) {
    PropertyColumn& c = columns_[out];
    // Room made once: the kind of the first source, its text in all.
    std::optional<PropertyColumn::Kind> kind;
    size_t text = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (out >= where[i].size() || where[i][out] == SIZE_MAX) continue;
      const PropertyColumn& from_column = runs[i].source->columns_[where[i][out]];
      if (!kind) kind = from_column.kind();
      if (from_column.kind() != PropertyColumn::Kind::String) continue;
      text += from_column.text_bytes(runs[i].from, std::min(runs[i].to, from_column.rows()));
    }
    if (kind && c.rows() == 0) c.reserve(*kind, rows_, text);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (out >= where[i].size() || where[i][out] == SIZE_MAX) continue;
      const Run& run = runs[i];
      const PropertyColumn& from_column = run.source->columns_[where[i][out]];
      c.pad_to(starts[i]);
      c.append_rows(from_column, run.from, std::min(run.to, from_column.rows()));
    }
    // Each source column feeds this one column only.
    for (size_t i = 0; i < runs.size(); ++i) {
      if (out < where[i].size() && where[i][out] != SIZE_MAX) runs[i].source->columns_[where[i][out]] = PropertyColumn();
    }
  });
}

void NodeColumns::append_runs(const std::vector<NodeColumnsRun>& runs, const ParallelJobs& jobs) {
  std::vector<PropertyColumns::Run> property_runs;
  property_runs.reserve(runs.size());
  size_t total = rows();
  for (const NodeColumnsRun& run : runs) {
    total += run.to - run.from;
    property_runs.push_back({&run.source->properties, run.from, run.to});
  }
  // The engine fields are four more jobs beside the property columns, one
  // per field.
  auto copy = [&]<class T>(std::vector<T>& into, std::vector<T> NodeColumns::*field) {
    into.reserve(total);
    for (const NodeColumnsRun& run : runs) {
      if (run.from >= run.to) continue;
      const std::vector<T>& from = run.source->*field;
      into.insert(into.end(), from.begin() + run.from, from.begin() + run.to);
    }
  };
  auto copy_labels = [&] {
    labels.reserve(total);
    for (const NodeColumnsRun& run : runs) {
      if (run.from >= run.to) continue;
      const NodeColumns& src = *run.source;
      std::vector<uint32_t> mapped(src.label_sets.size(), UINT32_MAX);
      for (size_t r = run.from; r < run.to; ++r) {
        uint32_t& m = mapped[src.labels[r]];
        if (m == UINT32_MAX) m = label_set(src.label_sets[src.labels[r]]);
        labels.push_back(m);
      }
    }
  };
  properties.append_runs(property_runs, [&](size_t n, const std::function<void(size_t)>& job) {
    jobs(n + 4, [&](size_t i) {
      switch (i < n ? SIZE_MAX : i - n) {
        case 0: copy(ids, &NodeColumns::ids); break;
        case 1: copy(lsns, &NodeColumns::lsns); break;
        case 2: copy(schema_versions, &NodeColumns::schema_versions); break;
        case 3: copy_labels(); break;
        default: job(i); break;
      }
    });
  });
}

size_t NodeColumnPieces::rows() const {
  size_t n = 0;
  for (const NodeColumnsRun& run : runs) n += run.to - run.from;
  return n;
}

NodeColumns NodeColumnPieces::join(const ParallelJobs& jobs) {
  NodeColumns out;
  out.append_runs(runs, jobs);
  out.properties.finish();
  return out;
}

uint32_t NodeColumns::label_set(const LabelSet& set) {
  // The last sets made are the likeliest.
  for (size_t k = label_sets.size(); k-- > 0;) {
    if (label_sets[k] == set) return static_cast<uint32_t>(k);
  }
  label_sets.push_back(set);
  return static_cast<uint32_t>(label_sets.size() - 1);
}

void NodeColumns::begin_row(const NodeId& id, uint64_t lsn, uint64_t schema_version, const LabelSet& set) {
  ids.push_back(id);
  lsns.push_back(lsn);
  schema_versions.push_back(schema_version);
  labels.push_back(!labels.empty() && label_sets[labels.back()] == set ? labels.back() : label_set(set));
  properties.begin_row();
}

void NodeColumns::begin_row(const NodeId& id, uint64_t lsn, uint64_t schema_version, uint32_t label_set_at) {
  ids.push_back(id);
  lsns.push_back(lsn);
  schema_versions.push_back(schema_version);
  labels.push_back(label_set_at);
  properties.begin_row();
}

void NodeColumns::append_node(const StoredNode& node) {
  begin_row(node.id, node.lsn, node.schema_version, node.labels);
  properties.append_map(node.properties);
}

void NodeColumns::append_rows(const NodeColumns& src, size_t from, size_t to) {
  if (from >= to) return;
  ids.insert(ids.end(), src.ids.begin() + from, src.ids.begin() + to);
  lsns.insert(lsns.end(), src.lsns.begin() + from, src.lsns.begin() + to);
  schema_versions.insert(schema_versions.end(), src.schema_versions.begin() + from, src.schema_versions.begin() + to);
  std::vector<uint32_t> mapped(src.label_sets.size(), UINT32_MAX);
  for (size_t r = from; r < to; ++r) {
    uint32_t& m = mapped[src.labels[r]];
    if (m == UINT32_MAX) m = label_set(src.label_sets[src.labels[r]]);
    labels.push_back(m);
  }
  properties.append_rows(src.properties, from, to);
}

namespace {

using Cell = OverflowScratch::Cell;

// Bytes that end a plain string scan: the quote, escapes, control bytes
// and non-ASCII text.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}();

// Per byte of `w` (in memory order), its high bit set where the byte is a
// string stop. Only the lowest set byte is exact: the subtractions' borrows
// may mark bytes above a true stop, never below one.
inline uint64_t stops_in(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t control = w - kOnes * 0x20;
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (control & ~w) | w) & kHighs;
}

// The end of the string token whose opening quote is at `open`, or npos;
// `plain` tells whether it holds only printable ASCII without escapes.
[[gnu::always_inline]] inline size_t string_end(std::string_view s, size_t open, bool& plain) {
  plain = true;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = open + 1;
  if constexpr (std::endian::native == std::endian::little) {
    // Names and values are mostly short plain text: eight bytes a step up
    // to the first stop, which the byte loop below then reads.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t stops = stops_in(w);
      if (stops != 0) {
        i += static_cast<size_t>(std::countr_zero(stops)) / 8;
        if (p[i] == '"') return i;
        break;
      }
      i += 8;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (!kStringStops[c]) continue;
    if (c == '"') return i;
    plain = false;
    if (c == '\\') ++i;
  }
  return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

OverflowScan scan_overflow_json(std::string_view s, PropertyColumns& columns) {
  thread_local OverflowScratch scratch;
  return scan_overflow_json(s, columns, scratch);
}

OverflowScan scan_overflow_json(std::string_view s, PropertyColumns& columns, OverflowScratch& scan) {
  scan.count = 0;
  scan.used = 0;
  const size_t n = s.size();
  if (n < 2 || s[0] != '{') return OverflowScan::Declined;
  size_t i = 1;
  if (s[i] == '}') return i + 1 == n ? OverflowScan::Done : OverflowScan::Declined;
  std::string_view previous;
  for (;;) {
    // Name.
    if (i >= n || s[i] != '"') return OverflowScan::Declined;
    bool plain;
    // Rows mostly repeat the previous row's names: its name at this place
    // is matched byte for byte first, the column with it.
    size_t known = columns.previous_plain(scan.count);
    size_t close = std::string_view::npos;
    if (known != SIZE_MAX) {
      const std::string& k = columns.names()[known];
      const size_t at = i + 1 + k.size();
      bool same = at < n && s[at] == '"';
      // Names are short: a byte loop beats a call to memcmp.
      for (size_t b = 0; same && b < k.size(); ++b) same = s[i + 1 + b] == k[b];
      if (same) {
        close = at;
      } else {
        known = SIZE_MAX;
      }
    }
    if (known == SIZE_MAX) {
      close = string_end(s, i, plain);
      if (close == std::string_view::npos || !plain) return OverflowScan::Declined;
    }
    const std::string_view name = s.substr(i + 1, close - i - 1);
    if (scan.count != 0 && !name_less(previous, name)) return OverflowScan::Declined;
    previous = name;
    i = close + 1;
    if (i >= n || s[i] != ':') return OverflowScan::Declined;
    ++i;
    if (i >= n) return OverflowScan::Declined;
    // Filled in place: a cell built aside and copied in stalled on its
    // partly written bytes.
    if (scan.count == scan.cells.size()) scan.cells.emplace_back();
    Cell& cell = scan.cells[scan.count++];
    cell.name = name;
    cell.column = known;
    const char c = s[i];
    if (c == '"') {
      const size_t end = string_end(s, i, plain);
      if (end == std::string_view::npos) return OverflowScan::Declined;
      cell.kind = Cell::Kind::String;
      if (plain) {
        cell.text = s.substr(i + 1, end - i - 1);
        cell.decoded = SIZE_MAX;
      } else {
        // Escapes and non-ASCII text: the engine's reader decodes and checks
        // the string alone.
        json::Reader r(s.substr(i, end + 1 - i));
        auto text = r.read_string();
        if (!text || !r.finish()) return OverflowScan::Declined;
        if (scan.used == scan.decoded.size()) scan.decoded.emplace_back();
        scan.decoded[scan.used] = std::move(*text);
        cell.decoded = scan.used++;
      }
      i = end + 1;
    } else if (c == 't' && s.substr(i, 4) == "true") {
      cell.kind = Cell::Kind::Bool;
      cell.integer = 1;
      i += 4;
    } else if (c == 'f' && s.substr(i, 5) == "false") {
      cell.kind = Cell::Kind::Bool;
      cell.integer = 0;
      i += 5;
    } else if (c == 'n' && s.substr(i, 4) == "null") {
      cell.kind = Cell::Kind::Null;
      i += 4;
    } else if (c == '-' || is_digit(c)) {
      const size_t start = i;
      const bool negative = c == '-';
      if (negative) ++i;
      const size_t digits_at = i;
      while (i < n && is_digit(s[i])) ++i;
      const size_t digits = i - digits_at;
      if (digits == 0 || (s[digits_at] == '0' && digits > 1)) return OverflowScan::Declined;
      bool is_float = false;
      if (i < n && s[i] == '.') {
        ++i;
        const size_t frac = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == frac) return OverflowScan::Declined;
        is_float = true;
      }
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t exp = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == exp) return OverflowScan::Declined;
        is_float = true;
      }
      if (!is_float) {
        // Up to 18 digits fit an int64 whatever they are; longer integers
        // (and -0, a float to the reader) are the reader's.
        if (digits > 18) return OverflowScan::Declined;
        int64_t v = 0;
        for (size_t k = digits_at; k < i; ++k) v = v * 10 + (s[k] - '0');
        if (negative && v == 0) return OverflowScan::Declined;
        cell.kind = Cell::Kind::Integer;
        cell.integer = negative ? -v : v;
      } else {
        double v = 0;
        auto r = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
        if (r.ec != std::errc() || r.ptr != s.data() + i || std::isinf(v)) return OverflowScan::Declined;
        cell.kind = Cell::Kind::Float;
        cell.real = v;
      }
    } else {
      return OverflowScan::Declined;
    }
    if (i >= n) return OverflowScan::Declined;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}' && i + 1 == n) break;
    return OverflowScan::Declined;
  }
  // The row scanned whole: its cells go to their columns.
  const size_t row = columns.rows() - 1;
  for (size_t j = 0; j < scan.count; ++j) {
    const Cell& cell = scan.cells[j];
    PropertyColumn& col = cell.column != SIZE_MAX ? columns.column_at(cell.column, j) : columns.column(cell.name, j);
    if (col.rows() > row) return OverflowScan::Repeated;
    col.pad_to(row);
    switch (cell.kind) {
      case Cell::Kind::Null: col.append_null(); break;
      case Cell::Kind::Integer: col.append_i64(cell.integer); break;
      case Cell::Kind::Float: col.append_f64(cell.real); break;
      case Cell::Kind::Bool: col.append_bool(cell.integer != 0); break;
      case Cell::Kind::String:
        if (cell.decoded == SIZE_MAX) {
          col.append_str(cell.text);
        } else {
          col.append_value(Value::str(std::move(scan.decoded[cell.decoded])));
        }
        break;
    }
  }
  return OverflowScan::Done;
}

}  // namespace velk
