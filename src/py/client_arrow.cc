// scan_label_arrow(): the label scan as one pyarrow Table. pyarrow is driven
// through its Python API (buffers or pyarrow.array per column,
// Table.from_arrays), so the module links no Arrow library; columns that are
// not plain keep pyarrow's type inference.
#include <algorithm>
#include <optional>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "py/arrow_columns.h"
#include "py/client.h"
#include "py/pyarrow_module.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr Param kScanLabelArrow[] = {{"label", true}};
constexpr const char* kFixedColumns[] = {"id", "label", "labels", "lsn", "schema_version"};

PyObject* labels_list(const StoredNode& node) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : node.labels) {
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
        return labels_list(node);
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
  std::span<const int32_t> offsets() const { return offsets_; }
  size_t size() const override { return items_.size(); }
  ArrowCell cell(size_t i) const override { return ArrowCell::of_string(items_[i]); }
  PyObject* py_cell(size_t i) const override { return new_str(items_[i]); }

 private:
  std::vector<std::string_view> items_;
  std::vector<int32_t> offsets_;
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
bool append_labels(PyObject* pyarrow, PyObject* arrays, const std::vector<StoredNode>& nodes, const LabelItems& items,
                   bool gathered, std::optional<PreparedColumn> prepared) {
  if (PyErr_CheckSignals() != 0) return false;
  if (gathered) {
    PyRef array = string_list_column(pyarrow, items, items.offsets(), std::move(prepared));
    if (array) return PyList_Append(arrays, array.get()) == 0;
    if (PyErr_Occurred()) return false;
  }
  const FixedColumn lists(nodes, 2);
  return append_array(pyarrow, arrays, lists, "labels", prepare_column(lists));
}

// Filling the columns' buffers is most of the table's cost and touches no
// Python object: the columns fill on the client's pool, the interpreter
// lock released, each column on one thread.
std::vector<std::optional<PreparedColumn>> prepare_columns(runtime::Runtime& rt,
                                                           const std::vector<const ArrowColumnSource*>& columns,
                                                           size_t labels_at) {
  std::vector<std::optional<PreparedColumn>> prepared(columns.size());
  auto fill = [&](size_t c) {
    prepared[c] = c == labels_at ? prepare_string_items(*columns[c]) : prepare_column(*columns[c]);
    return true;
  };
  Py_BEGIN_ALLOW_THREADS;
  if (columns.size() <= 1) {
    for (size_t c = 0; c < columns.size(); ++c) fill(c);
  } else {
    const auto ran = runtime::fan_out(rt, columns.size(), std::max<size_t>(rt.worker_count(), 1), fill);
    // A pool that is shutting down drops tasks unrun: those fill here.
    for (size_t c = 0; c < columns.size(); ++c) {
      if (!ran[c]) fill(c);
    }
  }
  Py_END_ALLOW_THREADS;
  return prepared;
}

PyObject* nodes_to_table(runtime::Runtime& rt, const std::vector<StoredNode>& nodes) {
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
  constexpr size_t kLabelsAt = 2;
  std::vector<const ArrowColumnSource*> sources;
  for (size_t c = 0; c < fixed.size(); ++c) {
    if (c == kLabelsAt && gathered) {
      sources.push_back(&items);
    } else {
      sources.push_back(&fixed[c]);
    }
  }
  for (const PropertyColumn& column : props) sources.push_back(&column);
  auto prepared = prepare_columns(rt, sources, gathered ? kLabelsAt : SIZE_MAX);

  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return nullptr;
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) {
    const bool appended = c == kLabelsAt
                              ? append_labels(pa.get(), arrays.get(), nodes, items, gathered, std::move(prepared[c]))
                              : append_array(pa.get(), arrays.get(), fixed[c], kFixedColumns[c], std::move(prepared[c]));
    if (!appended) return nullptr;
    PyRef name = PyRef::steal(PyUnicode_FromString(kFixedColumns[c]));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  for (size_t k = 0; k < properties.names.size(); ++k) {
    const std::string_view prop = properties.names[k];
    if (!append_array(pa.get(), arrays.get(), props[k], prop, std::move(prepared[fixed.size() + k]))) return nullptr;
    PyRef name = PyRef::steal(new_str(prop));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }

  PyRef table_cls = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_cls) return nullptr;
  PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(table_cls.get(), "from_arrays"));
  if (!from_arrays) return nullptr;
  return PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr);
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
  auto r = b->state().read_interruptible(
      [&](const runtime::QueryContext* ctx) { return scan_label_op(cell, cache, label_text, ctx); });
  if (!r) return nullptr;
  if (!*r) return raise_op_error(r->error());
  PyObject* table = nodes_to_table(*b->state().runtime, **r);
  free_on_pool(*b->state().runtime, std::move(**r));
  return table;
}

}  // namespace velk::py
