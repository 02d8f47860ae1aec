#pragma once

// Properties of many rows gathered column by column, for reads that hand
// whole columns on (the Arrow output of a label scan) and need no node per
// row. A column holds one plain kind while it can, and every value as a
// Value from the row where a second kind (or a nested value) meets it, so
// the column reads back exactly as the rows' property maps would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "storage/record/read_types.h"
#include "storage/record/value.h"

namespace velk {

// Runs `job(0)` .. `job(n - 1)`, in any order and on any threads, and
// returns when all have run.
using ParallelJobs = std::function<void(size_t n, const std::function<void(size_t)>& job)>;

class PropertyColumn {
 public:
  // Empty: nothing but NULLs yet. Values: any mix, one Value per row.
  enum class Kind : uint8_t { Empty, Integer, Float, Bool, String, Values };

  Kind kind() const { return kind_; }
  size_t rows() const { return rows_; }

  // Rows up to `n` (exclusive) where the property is missing.
  void pad_to(size_t n);
  // Room for `rows` rows in all, in whatever kind the column takes.
  void expect_rows(size_t rows);
  // A row holding the property as NULL: the column exists although every
  // cell may be NULL, as a node's map holds the name.
  void append_null();
  void append_i64(int64_t v);
  void append_f64(double v);
  void append_bool(bool v);
  // `v` is valid UTF-8 (the caller checked, or it came from a reader that
  // checks); text that is not stays a Value.
  void append_str(std::string_view v);
  void append_value(const Value& v);
  // `n` cells of `kind` (Integer or Float), 8 bytes each, appended as
  // append_i64 or append_f64 of each would; false, with nothing appended,
  // when the column holds another kind.
  bool append_words(Kind kind, const void* words, size_t n);
  // `n` strings, string i the bytes [offsets[i], offsets[i + 1]) of `data`,
  // all valid UTF-8 (the caller checked), appended as append_str of each
  // would; false, with nothing appended, when the column holds another
  // kind.
  bool append_strs(const char* data, const int32_t* offsets, size_t n);
  // Room for `rows` rows in all, `text` bytes of them string text, for a
  // column about to take cells of `kind`.
  void reserve(Kind kind, size_t rows, size_t text);
  // Rows [from, to) of `src` appended.
  void append_rows(const PropertyColumn& src, size_t from, size_t to);
  // Whether some row in [from, to) holds the property (NULL included).
  bool any_present(size_t from, size_t to) const;

  bool valid(size_t row) const { return state_[row] == kValue; }
  // The cell of row `row` as a Value (Null for NULL or missing).
  Value value_at(size_t row) const;
  int64_t i64_at(size_t row) const;
  double f64_at(size_t row) const;
  bool bool_at(size_t row) const { return bools_[row] != 0; }
  std::string_view str_at(size_t row) const {
    const uint64_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(text_).substr(begin, ends_[row] - begin);
  }
  const Value& values_at(size_t row) const { return values_[row]; }
  // Bytes of string text rows [from, to) hold (String kind).
  size_t text_bytes(size_t from, size_t to) const {
    const uint64_t begin = from == 0 ? 0 : ends_[from - 1];
    return ends_[to - 1] - begin;
  }

  // Per row: missing, a value, or NULL.
  static constexpr uint8_t kMissing = 0, kValue = 1, kNull = 2;
  const std::vector<uint8_t>& states() const { return state_; }
  // The typed storage, for writers that move it into output buffers: 8
  // bytes per row for Integer and Float, a byte per row for Bool, end
  // offsets and text for String.
  std::vector<char>& words() { return words_; }
  std::vector<uint8_t>& bools() { return bools_; }
  std::vector<uint64_t>& ends() { return ends_; }
  std::string& text() { return text_; }
  const std::vector<char>& words() const { return words_; }
  const std::vector<uint8_t>& bools() const { return bools_; }
  const std::vector<uint64_t>& ends() const { return ends_; }
  const std::string& text() const { return text_; }

 private:
  // Every row so far becomes a Value, the kind Values.
  void to_values();
  // Whether the column takes a cell of `k` as it is; Empty becomes `k`.
  bool takes(Kind k);
  // An 8-byte value kept in the words while the column holds one kind.
  template <class T>
  void append_word(Kind kind, T v, Value (*as_value)(T));
  // One more row in the kind's storage, its cell zero (or Null).
  void grow();

  Kind kind_ = Kind::Empty;
  size_t rows_ = 0;
  size_t expected_rows_ = 0;
  std::vector<uint8_t> state_;
  std::vector<char> words_;
  std::vector<uint8_t> bools_;
  std::vector<uint64_t> ends_;
  std::string text_;
  std::vector<Value> values_;
};

// Columns by property name over one run of rows.
class PropertyColumns {
 public:
  size_t rows() const { return rows_; }
  // Starts row rows() (call once per row, before its cells).
  void begin_row();
  // `n` rows begun and left without cells, as n begin_row() calls would.
  void begin_rows(size_t n);
  // The column of `name`, made (NULL so far) when new. `position` is the
  // name's place in its row: the previous row's name there is tried first.
  PropertyColumn& column(std::string_view name, size_t position) {
    // Rows of a label mostly repeat the names of the row before, in order:
    // that case stays inline.
    if (position < previous_.size() && position == current_.size()) {
      const size_t k = previous_[position];
      const std::string& known = names_[k];
      if (known.size() == name.size()) {
        // Names are short: a byte loop beats a call to memcmp.
        size_t i = 0;
        while (i < name.size() && known[i] == name[i]) ++i;
        if (i == name.size()) {
          current_.push_back(k);
          return columns_[k];
        }
      }
    }
    return find_or_add(name, position);
  }
  // The place in names() of the previous row's name at `position`, when
  // it is plain printable ASCII with no quote or backslash (its JSON text
  // is its bytes), else SIZE_MAX.
  size_t previous_plain(size_t position) const {
    if (position >= previous_.size()) return SIZE_MAX;
    const size_t k = previous_[position];
    return plain_[k] ? k : SIZE_MAX;
  }
  // The column of names()[k], as column(names()[k], position) gives it.
  PropertyColumn& column_at(size_t k, size_t position) {
    if (position == current_.size()) current_.push_back(k);
    return columns_[k];
  }
  // Rows about to be begun in all: columns made at the first row make room
  // for them.
  void expect_rows(size_t rows) { expected_rows_ = rows; }
  // Every column padded to rows().
  void finish();

  const std::vector<std::string>& names() const { return names_; }
  std::vector<PropertyColumn>& columns() { return columns_; }
  const std::vector<PropertyColumn>& columns() const { return columns_; }
  // Index of `name`, or names().size().
  size_t find(std::string_view name) const;

  // Rows [from, to) of `src` appended as rows.
  void append_rows(const PropertyColumns& src, size_t from, size_t to);
  // Rows of several sources appended run by run (`runs` holds source and
  // rows), as append_rows of each would; each column filled by its own job.
  // The sources' columns are emptied once copied, so the result and its
  // sources are not held whole at once.
  struct Run {
    PropertyColumns* source = nullptr;
    size_t from = 0;
    size_t to = 0;
  };
  void append_runs(const std::vector<Run>& runs, const ParallelJobs& jobs);

  // The entries of `props` as cells of the current row; false when the row
  // already holds a cell of one of its names (left as it was from there).
  bool append_map(const PropertyMap& props);

 private:
  size_t rows_ = 0;
  std::vector<std::string> names_;
  // Per name: whether previous_plain may offer it.
  std::vector<uint8_t> plain_;
  std::vector<PropertyColumn> columns_;
  std::unordered_map<std::string, size_t, pmap::SeededHash, std::equal_to<>> at_;
  // The previous row's columns in key order: rows of a label mostly hold
  // the same names in the same order.
  std::vector<size_t> previous_;
  std::vector<size_t> current_;
  size_t expected_rows_ = 0;

  PropertyColumn& find_or_add(std::string_view name, size_t position);
};

enum class OverflowScan : uint8_t {
  Done,
  // Nothing appended: the engine's reader must read the row, for its values
  // or its exact error.
  Declined,
  // A name the row already holds a cell of (from a typed column): the row
  // is left half appended.
  Repeated,
};

// Scratch space of scan_overflow_json, reused row after row by one thread.
struct OverflowScratch {
  // One scanned cell, held until the whole row has scanned.
  struct Cell {
    enum class Kind : uint8_t { Null, Integer, Float, Bool, String } kind;
    std::string_view name;
    // The name's place in the columns' names when the scan matched it
    // there, else SIZE_MAX.
    size_t column = SIZE_MAX;
    int64_t integer = 0;
    double real = 0;
    // String: the raw text between the quotes, or decoded[text_at].
    std::string_view text;
    size_t decoded = SIZE_MAX;
  };
  // Cells [0, count) are this row's; the slots past them are kept from
  // longer rows, not cleared.
  std::vector<Cell> cells;
  size_t count = 0;
  std::vector<std::string> decoded;
  size_t used = 0;
};

// Appends the overflow JSON object `text` (as the engine writes it: names
// ascending, no white space) as row rows() - 1 of `columns` (begin_row
// already called). Declined when the text holds anything beyond plain
// scalars in the engine's own form (escaped names, nested or tagged
// values, white space, names out of order, integers past 18 digits).
OverflowScan scan_overflow_json(std::string_view text, PropertyColumns& columns);
// The same with the caller's scratch space.
OverflowScan scan_overflow_json(std::string_view text, PropertyColumns& columns, OverflowScratch& scratch);

struct NodeColumns;

// Rows [from, to) of `source`, one run of a result assembled from several.
struct NodeColumnsRun {
  NodeColumns* source = nullptr;
  size_t from = 0;
  size_t to = 0;
};

// Scanned nodes column-wise: what a node list holds, with no node built.
struct NodeColumns {
  std::vector<NodeId> ids;
  std::vector<uint64_t> lsns;
  std::vector<uint64_t> schema_versions;
  // Per row, an index into `label_sets` (rows mostly share their labels).
  std::vector<uint32_t> labels;
  std::vector<LabelSet> label_sets;
  PropertyColumns properties;

  size_t rows() const { return ids.size(); }
  // Starts a row: its engine fields, then properties.begin_row().
  void begin_row(const NodeId& id, uint64_t lsn, uint64_t schema_version, const LabelSet& labels);
  // The same with the labels as label_set() placed them.
  void begin_row(const NodeId& id, uint64_t lsn, uint64_t schema_version, uint32_t label_set_at);
  // The place of `set` in label_sets, added when new.
  uint32_t label_set(const LabelSet& set);
  void append_node(const StoredNode& node);
  void append_rows(const NodeColumns& src, size_t from, size_t to);
  // The runs appended in order, as append_rows of each would append them;
  // each column is filled by its own job. The sources' property columns
  // are emptied once copied.
  void append_runs(const std::vector<NodeColumnsRun>& runs, const ParallelJobs& jobs);
};

// A scan's rows left in the pieces they were read into: the runs, in order,
// are the rows. A writer with buffers of its own copies each piece once,
// with no joined copy between.
struct NodeColumnPieces {
  std::deque<NodeColumns> sources;
  std::vector<NodeColumnsRun> runs;

  size_t rows() const;
  // The rows as one NodeColumns, as append_runs gives them, every column
  // padded; the sources' property columns are emptied.
  NodeColumns join(const ParallelJobs& jobs);
};

}  // namespace velk
