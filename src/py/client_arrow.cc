// scan_label_arrow(): the label scan as one pyarrow Table. pyarrow is driven
// through its Python API (buffers or pyarrow.array per column,
// Table.from_arrays), so the module links no Arrow library; columns that are
// not plain keep pyarrow's type inference.
#include <algorithm>
#include <functional>
#include <optional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "core/profile.h"
#include "core/text.h"
#include "py/arrow_columns.h"
#include "storage/record/property_columns.h"
#include "py/client.h"
#include "py/pyarrow_module.h"
#include "py/scanned_pieces.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr Param kScanLabelArrow[] = {{"label", true}};
constexpr const char* kFixedColumns[] = {"id", "label", "labels", "lsn", "schema_version"};

PyObject* labels_list(const LabelSet& labels) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : labels) {
    PyRef s = PyRef::steal(new_str(name));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

ArrowCell unsigned_cell(uint64_t v) {
  // pyarrow infers uint64 once a value passes int64: left to it.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ArrowCell::other();
  return ArrowCell::of_integer(static_cast<int64_t>(v));
}

// Fixed column `column` (an index into kFixedColumns) of the scanned nodes.
class FixedColumn final : public ArrowColumnSource {
 public:
  FixedColumn(const std::vector<StoredNode>& nodes, size_t column) : nodes_(nodes), column_(column) {}
  size_t size() const override { return nodes_.size(); }
  ArrowCell cell(size_t i) const override {
    const StoredNode& node = nodes_[i];
    switch (column_) {
      case 0:
        node.id.uuid().write_chars(id_);
        return ArrowCell::of_string(std::string_view(id_, sizeof id_));
      case 1:
        return ArrowCell::of_string(node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin()));
      case 2:
        return ArrowCell::other();
      case 3:
        return unsigned_cell(node.lsn);
      default:
        return unsigned_cell(node.schema_version);
    }
  }
  PyObject* py_cell(size_t i) const override {
    const StoredNode& node = nodes_[i];
    switch (column_) {
      case 0:
        return node_id_to_py(node.id);
      case 1:
        return new_str(node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin()));
      case 2:
        return labels_list(node.labels);
      case 3:
        return PyLong_FromUnsignedLongLong(node.lsn);
      default:
        return PyLong_FromUnsignedLongLong(node.schema_version);
    }
  }

 private:
  const std::vector<StoredNode>& nodes_;
  size_t column_;
  mutable char id_[36];
};

// Every node's labels in a row, for the labels column built from buffers.
class LabelItems final : public ArrowColumnSource {
 public:
  // False when the items outgrow the column's 32-bit offsets.
  bool gather(const std::vector<StoredNode>& nodes) {
    offsets_.reserve(nodes.size() + 1);
    offsets_.push_back(0);
    for (const StoredNode& node : nodes) {
      for (const std::string& name : node.labels) items_.push_back(name);
      if (items_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
      offsets_.push_back(static_cast<int32_t>(items_.size()));
    }
    return true;
  }
  bool gather(const NodeColumns& nodes) {
    // Rows share a few label sets: each set's names are listed once.
    std::vector<std::vector<std::string_view>> sets(nodes.label_sets.size());
    for (size_t s = 0; s < sets.size(); ++s) sets[s].assign(nodes.label_sets[s].begin(), nodes.label_sets[s].end());
    offsets_.reserve(nodes.rows() + 1);
    offsets_.push_back(0);
    // Most nodes carry one label.
    items_.reserve(nodes.rows());
    for (uint32_t set : nodes.labels) {
      items_.insert(items_.end(), sets[set].begin(), sets[set].end());
      if (items_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
      offsets_.push_back(static_cast<int32_t>(items_.size()));
    }
    return true;
  }
  std::span<const int32_t> offsets() const { return offsets_; }
  size_t size() const override { return items_.size(); }
  ArrowCell cell(size_t i) const override { return ArrowCell::of_string(items_[i]); }
  PyObject* py_cell(size_t i) const override { return new_str(items_[i]); }

 private:
  std::vector<std::string_view> items_;
  std::vector<int32_t> offsets_;
};

// The labels column's items and each row's offsets into them.
struct LabelLists {
  const ArrowColumnSource& items;
  std::span<const int32_t> offsets;
};

// Where each property name's values are: (row, value) in row order, and
// the names in byte order. One walk over every node's properties finds
// them, with no lookup by name per node and column.
struct PropertyCells {
  std::vector<std::string_view> names;
  std::vector<std::vector<std::pair<size_t, const Value*>>> cells;  // by names' index

  explicit PropertyCells(const std::vector<StoredNode>& nodes) {
    std::unordered_map<std::string_view, size_t, pmap::SeededHash, std::equal_to<>> at;
    std::vector<std::vector<std::pair<size_t, const Value*>>> found;
    std::vector<std::string_view> seen;
    // Nodes of a label mostly hold the same names in the same order: the
    // previous node's name at the same place is tried before the hash.
    std::vector<size_t> previous;
    std::vector<size_t> current;
    for (size_t i = 0; i < nodes.size(); ++i) {
      current.clear();
      size_t j = 0;
      for (const auto& [name, value] : nodes[i].properties) {
        size_t k;
        if (j < previous.size() && seen[previous[j]] == name) {
          k = previous[j];
        } else {
          auto [it, fresh] = at.try_emplace(std::string_view(name), seen.size());
          if (fresh) {
            seen.push_back(name);
            found.emplace_back();
          }
          k = it->second;
        }
        current.push_back(k);
        found[k].emplace_back(i, &value);
        ++j;
      }
      std::swap(previous, current);
    }
    std::vector<size_t> order(seen.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return seen[a] < seen[b]; });
    for (size_t k : order) {
      names.push_back(seen[k]);
      cells.push_back(std::move(found[k]));
    }
  }
};

// One property's column: NULL where a node lacks it.
class PropertyColumn final : public ArrowColumnSource {
 public:
  // `cells` ascending by row; they stay the caller's.
  PropertyColumn(size_t rows, const std::vector<std::pair<size_t, const Value*>>& cells)
      : rows_(rows), cells_(&cells) {}
  size_t size() const override { return rows_; }
  ArrowCell cell(size_t i) const override {
    const Value* v = at(i);
    if (v == nullptr) return ArrowCell::null();
    switch (v->kind()) {
      case Value::Kind::Null: return ArrowCell::null();
      case Value::Kind::Bool: return ArrowCell::of_bool(std::get<bool>(v->payload()));
      case Value::Kind::I64: return ArrowCell::of_integer(std::get<int64_t>(v->payload()));
      case Value::Kind::F64: return ArrowCell::of_float(std::get<double>(v->payload()));
      case Value::Kind::Str: return ArrowCell::of_string(std::get<std::string>(v->payload()));
      default: return ArrowCell::other();
    }
  }
  PyObject* py_cell(size_t i) const override {
    const Value* v = at(i);
    if (v == nullptr) Py_RETURN_NONE;
    return value_to_py(*v);
  }

 private:
  // The value at row `i`, none where the node lacks the property. Rows are
  // read in order, so a cursor finds them; any other order searches. The
  // cells stay sparse: a wide, sparse label costs no row slot per name.
  const Value* at(size_t i) const {
    const auto& cells = *cells_;
    if (next_ < cells.size() && cells[next_].first == i) return cells[next_++].second;
    if (next_ < cells.size() && cells[next_].first > i && (next_ == 0 || cells[next_ - 1].first < i)) return nullptr;
    if (next_ == cells.size() && (cells.empty() || cells.back().first < i)) return nullptr;
    auto it = std::lower_bound(cells.begin(), cells.end(), i,
                               [](const std::pair<size_t, const Value*>& c, size_t row) { return c.first < row; });
    next_ = static_cast<size_t>(it - cells.begin());
    if (it == cells.end() || it->first != i) return nullptr;
    ++next_;
    return it->second;
  }

  size_t rows_;
  const std::vector<std::pair<size_t, const Value*>>* cells_;
  // One column is read by one thread at a time.
  mutable size_t next_ = 0;
};

// The column appended to `arrays`; false with the error set.
bool append_array(PyObject* pyarrow, PyObject* arrays, const ArrowColumnSource& column, std::string_view name,
                  std::optional<PreparedColumn> prepared) {
  // Ctrl-C is looked at between columns.
  if (PyErr_CheckSignals() != 0) return false;
  PyRef array = arrow_column_named(pyarrow, column, name, std::move(prepared));
  return array && PyList_Append(arrays, array.get()) == 0;
}

// The labels column: from buffers when every label is plain text, else
// inferred by pyarrow from one list per node.
bool append_labels(PyObject* pyarrow, PyObject* arrays, const ArrowColumnSource& lists, const LabelLists& items,
                   bool gathered, std::optional<PreparedColumn> prepared) {
  if (PyErr_CheckSignals() != 0) return false;
  if (gathered) {
    PyRef array = string_list_column(pyarrow, items.items, items.offsets, std::move(prepared));
    if (array) return PyList_Append(arrays, array.get()) == 0;
    if (PyErr_Occurred()) return false;
  }
  return append_array(pyarrow, arrays, lists, "labels", prepare_column(lists));
}

// Filling the columns' buffers is most of the table's cost and touches no
// Python object: the columns fill on the client's pool while the calling
// thread waits with the interpreter lock, so Ctrl-C stops the fill between
// columns. Nothing, with the interrupt raised, when it did.
using ColumnFill = std::function<std::optional<PreparedColumn>()>;
using PreparedColumns = std::vector<std::optional<PreparedColumn>>;
std::optional<PreparedColumns> fill_on_pool(ClientState& state, const std::vector<ColumnFill>& fills) {
  runtime::Runtime& rt = *state.runtime;
  runtime::CancellationToken cancel;
  PreparedColumns prepared(fills.size());
  auto fill = [&](size_t c) {
    if (!cancel.is_cancelled()) prepared[c] = fills[c]();
    return true;
  };
  auto filled = state.block_on_interruptible(
      [&] {
        if (fills.size() <= 1) {
          for (size_t c = 0; c < fills.size(); ++c) fill(c);
          return true;
        }
        const auto ran = runtime::fan_out(rt, fills.size(), std::max<size_t>(rt.worker_count(), 1), fill, &cancel);
        // A pool that is shutting down drops tasks unrun: those fill here.
        for (size_t c = 0; c < fills.size(); ++c) {
          if (!ran[c]) fill(c);
        }
        return true;
      },
      cancel);
  if (!filled) return std::nullopt;
  return prepared;
}

std::optional<PreparedColumns> prepare_columns(ClientState& state, const std::vector<const ArrowColumnSource*>& columns,
                                               size_t labels_at) {
  std::vector<ColumnFill> fills;
  for (size_t c = 0; c < columns.size(); ++c) {
    const ArrowColumnSource* source = columns[c];
    fills.push_back(c == labels_at ? ColumnFill([source] { return prepare_string_items(*source); })
                                   : ColumnFill([source] { return prepare_column(*source); }));
  }
  return fill_on_pool(state, fills);
}

// Where the labels column stands among the fixed columns.
constexpr size_t kLabelsAt = 2;

// The fixed columns and their names, the labels from their gathered items.
template <class Fixed>
bool append_fixed_columns(PyObject* pa, PyObject* arrays, PyObject* names, const std::vector<Fixed>& fixed,
                          const LabelLists& items, bool gathered, std::vector<std::optional<PreparedColumn>>& prepared) {
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) {
    const bool appended = c == kLabelsAt ? append_labels(pa, arrays, fixed[c], items, gathered, std::move(prepared[c]))
                                         : append_array(pa, arrays, fixed[c], kFixedColumns[c], std::move(prepared[c]));
    if (!appended) return false;
    PyRef name = PyRef::steal(PyUnicode_FromString(kFixedColumns[c]));
    if (!name || PyList_Append(names, name.get()) < 0) return false;
  }
  return true;
}

// The table: the fixed columns, then each property column under its name.
template <class Fixed, class Property, class NameOf>
PyObject* assemble_table(PyObject* pa, const std::vector<Fixed>& fixed, const LabelLists& items, bool gathered,
                         std::vector<std::optional<PreparedColumn>>& prepared, const std::vector<Property>& props,
                         NameOf name_of) {
  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return nullptr;
  if (!append_fixed_columns(pa, arrays.get(), names.get(), fixed, items, gathered, prepared)) return nullptr;
  for (size_t k = 0; k < props.size(); ++k) {
    const std::string_view prop = name_of(k);
    if (!append_array(pa, arrays.get(), props[k], prop, std::move(prepared[fixed.size() + k]))) return nullptr;
    PyRef name = PyRef::steal(new_str(prop));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  PyRef table_cls = PyRef::steal(PyObject_GetAttrString(pa, "Table"));
  if (!table_cls) return nullptr;
  PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(table_cls.get(), "from_arrays"));
  if (!from_arrays) return nullptr;
  return PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr);
}

PyObject* nodes_to_table(ClientState& state, const std::vector<StoredNode>& nodes) {
  const PropertyCells properties(nodes);
  PyRef pa = PyRef::steal(import_pyarrow());
  if (!pa) return nullptr;

  // Every column's source, the fixed ones first (the labels column as its
  // items), in table order.
  LabelItems items;
  const bool gathered = items.gather(nodes);
  std::vector<FixedColumn> fixed;
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) fixed.emplace_back(nodes, c);
  std::vector<PropertyColumn> props;
  props.reserve(properties.names.size());
  for (size_t k = 0; k < properties.names.size(); ++k) props.emplace_back(nodes.size(), properties.cells[k]);
  std::vector<const ArrowColumnSource*> sources;
  for (size_t c = 0; c < fixed.size(); ++c) {
    if (c == kLabelsAt && gathered) {
      sources.push_back(&items);
    } else {
      sources.push_back(&fixed[c]);
    }
  }
  for (const PropertyColumn& column : props) sources.push_back(&column);
  auto prepared = prepare_columns(state, sources, gathered ? kLabelsAt : SIZE_MAX);
  if (!prepared) return nullptr;
  return assemble_table(pa.get(), fixed, LabelLists{items, items.offsets()}, gathered, *prepared, props,
                        [&](size_t k) -> std::string_view { return properties.names[k]; });
}

// The storage's column of one property (this file's PropertyColumn reads
// nodes).
using ScannedPropertyColumn = ::velk::PropertyColumn;

// Cell `row` of fixed column `column` (an index into kFixedColumns) of
// scanned columns; an id's text goes to `id`.
ArrowCell scanned_fixed_cell(const NodeColumns& nodes, size_t row, size_t column, char (&id)[36]) {
  const LabelSet& set = nodes.label_sets[nodes.labels[row]];
  switch (column) {
    case 0:
      nodes.ids[row].uuid().write_chars(id);
      return ArrowCell::of_string(std::string_view(id, sizeof id));
    case 1:
      return ArrowCell::of_string(set.empty() ? std::string_view() : std::string_view(*set.begin()));
    case 2:
      return ArrowCell::other();
    case 3:
      return unsigned_cell(nodes.lsns[row]);
    default:
      return unsigned_cell(nodes.schema_versions[row]);
  }
}

PyObject* scanned_fixed_py_cell(const NodeColumns& nodes, size_t row, size_t column) {
  const LabelSet& set = nodes.label_sets[nodes.labels[row]];
  switch (column) {
    case 0:
      return node_id_to_py(nodes.ids[row]);
    case 1:
      return new_str(set.empty() ? std::string_view() : std::string_view(*set.begin()));
    case 2:
      return labels_list(set);
    case 3:
      return PyLong_FromUnsignedLongLong(nodes.lsns[row]);
    default:
      return PyLong_FromUnsignedLongLong(nodes.schema_versions[row]);
  }
}

// Fixed column `column` (an index into kFixedColumns) of scanned columns.
class ScannedFixed final : public ArrowColumnSource {
 public:
  ScannedFixed(const NodeColumns& nodes, size_t column) : nodes_(nodes), column_(column) {}
  size_t size() const override { return nodes_.rows(); }
  ArrowCell cell(size_t i) const override { return scanned_fixed_cell(nodes_, i, column_, id_); }
  PyObject* py_cell(size_t i) const override { return scanned_fixed_py_cell(nodes_, i, column_); }

 private:
  const NodeColumns& nodes_;
  size_t column_;
  mutable char id_[36];
};

// One scanned property column.
class ScannedProperty final : public ArrowColumnSource {
 public:
  explicit ScannedProperty(const ScannedPropertyColumn& column) : column_(column) {}
  size_t size() const override { return column_.rows(); }
  ArrowCell cell(size_t i) const override { return stored_cell(column_, i); }
  PyObject* py_cell(size_t i) const override { return value_to_py(column_.value_at(i)); }

 private:
  const ScannedPropertyColumn& column_;
};

// Bit i set where bytes[i] equals `one`.
std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& bytes, uint8_t one) {
  std::vector<uint8_t> bits((bytes.size() + 7) / 8, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bits[i / 8] |= static_cast<uint8_t>((bytes[i] == one) << (i % 8));
  return bits;
}

// The column's buffers moved out of its storage where one plain kind holds
// it (what prepare_column would fill from its cells), else prepare_column's
// answer from the cells.
std::optional<PreparedColumn> prepare_scanned(ScannedPropertyColumn& column, const ArrowColumnSource& source) {
  using K = ScannedPropertyColumn::Kind;
  if (arrow_from_python()) return std::nullopt;
  const K kind = column.kind();
  if (kind == K::Values) return prepare_column(source);
  if (kind == K::Empty) return std::nullopt;
  const size_t n = column.rows();
  PreparedColumn col;
  col.length = n;
  for (uint8_t v : column.states()) col.nulls += v != ScannedPropertyColumn::kValue;
  // All NULL (a kind taken from rows appended as runs): pyarrow's null type.
  if (col.nulls == n) return std::nullopt;
  switch (kind) {
    case K::Integer:
    case K::Float:
      col.kind = kind == K::Integer ? ArrowCell::Kind::Integer : ArrowCell::Kind::Float;
      col.values = std::move(column.words());
      break;
    case K::Bool: {
      col.kind = ArrowCell::Kind::Bool;
      std::vector<uint8_t> bits = pack_bits(column.bools(), 1);
      col.values.assign(bits.begin(), bits.end());
      break;
    }
    default: {
      if (column.text().size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return prepare_column(source);
      }
      col.kind = ArrowCell::Kind::String;
      col.offsets.resize(n + 1);
      col.offsets[0] = 0;
      const auto& ends = column.ends();
      for (size_t i = 0; i < n; ++i) col.offsets[i + 1] = static_cast<int32_t>(ends[i]);
      col.text = std::move(column.text());
      break;
    }
  }
  if (col.nulls != 0) col.validity = pack_bits(column.states(), ScannedPropertyColumn::kValue);
  return col;
}

// The fixed columns of scanned columns written straight into their
// buffers: what prepare_column would fill from the cells, each label set's
// text checked once rather than once per row.
//
// The id column's buffers, sized for every row; none when the cells must
// fill it (prepare_column).
std::optional<PreparedColumn> scanned_id_buffers(const NodeColumns& nodes) {
  const size_t n = nodes.rows();
  if (arrow_from_python() || n == 0 || n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 36) {
    return std::nullopt;
  }
  return id_text_buffers(n);
}

// Rows [from, to) of the id column: the widest fixed column, formatted in
// ranges on several jobs.
void write_scanned_ids(const NodeColumns& nodes, PreparedColumn& col, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    nodes.ids[i].uuid().write_chars(col.text.data() + i * 36);
    col.offsets[i + 1] = static_cast<int32_t>((i + 1) * 36);
  }
}

std::optional<PreparedColumn> prepare_first_labels(const NodeColumns& nodes, const ArrowColumnSource& source) {
  const size_t n = nodes.rows();
  if (arrow_from_python() || n == 0) return prepare_column(source);
  std::vector<std::string_view> first(nodes.label_sets.size());
  for (size_t s = 0; s < first.size(); ++s) {
    const LabelSet& set = nodes.label_sets[s];
    if (!set.empty()) first[s] = *set.begin();
    if (!text::is_valid_utf8(first[s])) return prepare_column(source);
  }
  uint64_t total = 0;
  for (uint32_t s : nodes.labels) total += first[s].size();
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return prepare_column(source);
  PreparedColumn col;
  col.kind = ArrowCell::Kind::String;
  col.length = n;
  col.text.reserve(total);
  col.offsets.resize(n + 1);
  col.offsets[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    col.text.append(first[nodes.labels[i]]);
    col.offsets[i + 1] = static_cast<int32_t>(col.text.size());
  }
  return col;
}

std::optional<PreparedColumn> prepare_label_items(const NodeColumns& nodes, const LabelItems& items) {
  if (arrow_from_python() || items.size() == 0) return prepare_string_items(items);
  for (const LabelSet& set : nodes.label_sets) {
    for (const std::string& name : set) {
      if (!text::is_valid_utf8(name)) return prepare_string_items(items);
    }
  }
  // Rows share a few label sets: each set's names are joined once, with
  // their ends in the join, and a row copies its set's join whole.
  std::vector<std::string> joined(nodes.label_sets.size());
  std::vector<std::vector<uint32_t>> ends(nodes.label_sets.size());
  for (size_t s = 0; s < joined.size(); ++s) {
    for (const std::string& name : nodes.label_sets[s]) {
      joined[s].append(name);
      ends[s].push_back(static_cast<uint32_t>(joined[s].size()));
    }
  }
  uint64_t total = 0;
  for (uint32_t s : nodes.labels) total += joined[s].size();
  if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return prepare_string_items(items);
  PreparedColumn col;
  col.kind = ArrowCell::Kind::String;
  col.length = items.size();
  col.text.reserve(total);
  col.offsets.resize(items.size() + 1);
  col.offsets[0] = 0;
  size_t k = 0;
  for (uint32_t s : nodes.labels) {
    if (k + ends[s].size() > items.size()) return prepare_string_items(items);
    const int32_t at = static_cast<int32_t>(col.text.size());
    col.text.append(joined[s]);
    for (uint32_t end : ends[s]) col.offsets[++k] = at + static_cast<int32_t>(end);
  }
  if (k != items.size()) return prepare_string_items(items);
  return col;
}

std::optional<PreparedColumn> prepare_unsigned(const std::vector<uint64_t>& values, const ArrowColumnSource& source) {
  const bool fits = std::all_of(values.begin(), values.end(), [](uint64_t v) {
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  });
  if (arrow_from_python() || values.empty() || !fits) return prepare_column(source);
  PreparedColumn col;
  col.kind = ArrowCell::Kind::Integer;
  col.length = values.size();
  // One pass over the new buffer: no zeroing before the copy.
  const char* bytes = reinterpret_cast<const char*>(values.data());
  col.values.assign(bytes, bytes + values.size() * 8);
  return col;
}

PyObject* columns_to_table(ClientState& state, NodeColumns& nodes) {
  PropertyColumns& props = nodes.properties;
  std::vector<size_t> order(props.names().size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return props.names()[a] < props.names()[b]; });
  PyRef pa = PyRef::steal(import_pyarrow());
  if (!pa) return nullptr;

  // The label items are gathered on the pool too, by the labels column's
  // job.
  LabelItems items;
  bool gathered = false;
  std::vector<ScannedFixed> fixed;
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) fixed.emplace_back(nodes, c);
  std::vector<ScannedProperty> sources;
  sources.reserve(order.size());
  for (size_t k : order) sources.emplace_back(props.columns()[k]);
  std::optional<PreparedColumn> ids = scanned_id_buffers(nodes);
  // Ranges of ids past the first, filled by jobs after the columns' own.
  constexpr size_t kIdRows = 32768;
  const size_t id_ranges = ids ? std::max<size_t>((nodes.rows() + kIdRows - 1) / kIdRows, 1) : 0;
  auto id_range = [&nodes, &ids, id_ranges](size_t r) {
    const size_t n = nodes.rows();
    write_scanned_ids(nodes, *ids, n * r / id_ranges, n * (r + 1) / id_ranges);
    return std::optional<PreparedColumn>();
  };
  std::vector<ColumnFill> fills;
  for (size_t c = 0; c < fixed.size(); ++c) {
    const ArrowColumnSource* source = &fixed[c];
    switch (c) {
      case 0:
        if (ids) {
          fills.push_back([id_range] { return id_range(0); });
        } else {
          fills.push_back([source] { return prepare_column(*source); });
        }
        break;
      case 1: fills.push_back([&nodes, source] { return prepare_first_labels(nodes, *source); }); break;
      case kLabelsAt:
        fills.push_back([&nodes, &items, &gathered, source] {
          gathered = items.gather(nodes);
          return gathered ? prepare_label_items(nodes, items) : prepare_column(*source);
        });
        break;
      case 3: fills.push_back([&nodes, source] { return prepare_unsigned(nodes.lsns, *source); }); break;
      default: fills.push_back([&nodes, source] { return prepare_unsigned(nodes.schema_versions, *source); }); break;
    }
  }
  for (size_t j = 0; j < order.size(); ++j) {
    ScannedPropertyColumn* column = &props.columns()[order[j]];
    const ArrowColumnSource* source = &sources[j];
    fills.push_back([column, source] { return prepare_scanned(*column, *source); });
  }
  for (size_t r = 1; r < id_ranges; ++r) fills.push_back([id_range, r] { return id_range(r); });
  std::optional<PreparedColumns> prepared;
  {
    profile::TimedScope timed("py::scanned_columns_fill");
    prepared = fill_on_pool(state, fills);
  }
  if (!prepared) return nullptr;
  if (ids) (*prepared)[0] = std::move(ids);
  profile::TimedScope timed("py::scanned_columns_assemble");
  return assemble_table(pa.get(), fixed, LabelLists{items, items.offsets()}, gathered, *prepared, sources,
                        [&](size_t j) -> std::string_view { return props.names()[order[j]]; });
}


// Fixed column `column` (an index into kFixedColumns) of a scan's pieces.
class PieceFixed final : public ArrowColumnSource {
 public:
  PieceFixed(const PieceRows& rows, size_t column) : rows_(rows), column_(column) {}
  size_t size() const override { return rows_.rows(); }
  ArrowCell cell(size_t i) const override {
    const auto [r, row] = rows_.locate(i);
    return scanned_fixed_cell(*rows_.pieces().runs[r].source, row, column_, id_);
  }
  PyObject* py_cell(size_t i) const override {
    const auto [r, row] = rows_.locate(i);
    return scanned_fixed_py_cell(*rows_.pieces().runs[r].source, row, column_);
  }

 private:
  const PieceRows& rows_;
  size_t column_;
  mutable char id_[36];
};

// Jobs on the client's pool, for joining pieces.
ParallelJobs pool_jobs(ClientState& state) {
  runtime::Runtime& rt = *state.runtime;
  return [&rt](size_t n, const std::function<void(size_t)>& job) {
    const size_t threads = std::max<size_t>(rt.worker_count(), 1);
    if (threads <= 1 || n <= 1) {
      for (size_t i = 0; i < n; ++i) job(i);
      return;
    }
    // A pool that is shutting down drops tasks unrun: those run here.
    const auto ran = runtime::fan_out(rt, n, threads, [&](size_t i) {
      job(i);
      return true;
    });
    for (size_t i = 0; i < n; ++i) {
      if (!ran[i]) job(i);
    }
  };
}

// The table written from the scan's pieces: each column's buffers filled
// from the pieces directly, with no joined copy of the scan. Pieces whose
// labels or ids need the cells road are joined first.
PyObject* pieces_to_table(ClientState& state, NodeColumnPieces& pieces) {
  const PieceRows rows(pieces);
  std::optional<PreparedColumn> ids;
  if (!arrow_from_python() && plain_piece_labels(rows)) ids = piece_id_buffers(rows);
  if (!ids) {
    NodeColumns joined = pieces.join(pool_jobs(state));
    return columns_to_table(state, joined);
  }
  PyRef pa = PyRef::steal(import_pyarrow());
  if (!pa) return nullptr;

  const std::vector<PieceColumn> columns = piece_columns(rows);
  std::vector<PieceFixed> fixed;
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) fixed.emplace_back(rows, c);
  std::vector<PieceProperty> sources;
  sources.reserve(columns.size());
  for (const PieceColumn& column : columns) sources.emplace_back(rows, column);
  // Ranges of ids past the first, filled by jobs after the columns' own.
  constexpr size_t kIdRows = 32768;
  const size_t id_ranges = std::max<size_t>((rows.rows() + kIdRows - 1) / kIdRows, 1);
  auto id_range = [&rows, &ids, id_ranges](size_t r) {
    const size_t n = rows.rows();
    write_piece_ids(rows, *ids, n * r / id_ranges, n * (r + 1) / id_ranges);
    return std::optional<PreparedColumn>();
  };
  std::vector<int32_t> list_offsets;
  std::vector<ColumnFill> fills;
  fills.push_back([id_range] { return id_range(0); });
  fills.push_back([&rows] { return std::optional<PreparedColumn>(piece_first_labels(rows)); });
  fills.push_back([&rows, &list_offsets] {
    PieceLabelLists lists = piece_label_lists(rows);
    list_offsets = std::move(lists.offsets);
    return std::optional<PreparedColumn>(std::move(lists.items));
  });
  for (size_t c = 3; c < fixed.size(); ++c) {
    const ArrowColumnSource* source = &fixed[c];
    auto field = c == 3 ? &NodeColumns::lsns : &NodeColumns::schema_versions;
    fills.push_back([&rows, source, field] {
      auto col = piece_unsigned(rows, field);
      return col ? std::move(col) : prepare_column(*source);
    });
  }
  for (size_t j = 0; j < columns.size(); ++j) {
    const PieceColumn* column = &columns[j];
    const ArrowColumnSource* source = &sources[j];
    fills.push_back([&rows, column, source] { return piece_property(rows, *column, *source); });
  }
  for (size_t r = 1; r < id_ranges; ++r) fills.push_back([id_range, r] { return id_range(r); });
  std::optional<PreparedColumns> prepared;
  {
    profile::TimedScope timed("py::scanned_columns_fill");
    prepared = fill_on_pool(state, fills);
  }
  if (!prepared) return nullptr;
  (*prepared)[0] = std::move(ids);
  profile::TimedScope timed("py::scanned_columns_assemble");
  const PieceLabelItems items(rows, list_offsets);
  return assemble_table(pa.get(), fixed, LabelLists{items, list_offsets}, true, *prepared, sources,
                        [&](size_t j) -> std::string_view { return columns[j].name; });
}

}  // namespace

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_label_arrow", kScanLabelArrow, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label) return nullptr;
  std::string label_text(*label);
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  // The scan runs first: a missing pyarrow is reported only after it.
  auto columns = b->state().read_interruptible([&](const runtime::QueryContext* ctx) {
    profile::TimedScope timed("py::scan_label_columns");
    return scan_label_columns_op(cell, cache, label_text, ctx);
  });
  if (!columns) return nullptr;
  if (!*columns) return raise_op_error(columns->error());
  if (*columns && **columns) return pieces_to_table(b->state(), ***columns);
  auto r = b->state().read_interruptible(
      [&](const runtime::QueryContext* ctx) { return scan_label_op(cell, cache, label_text, ctx); });
  if (!r) return nullptr;
  if (!*r) return raise_op_error(r->error());
  PyObject* table = nodes_to_table(b->state(), **r);
  free_on_pool(*b->state().runtime, std::move(**r));
  return table;
}

}  // namespace velk::py
