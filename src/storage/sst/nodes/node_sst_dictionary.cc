#include "storage/sst/nodes/node_sst_dictionary.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velk::node_sst {

namespace {

// The leaf values of an array with its nulls left out: the values a
// Parquet column chunk of it stores.
std::shared_ptr<arrow::Array> leaf_values(const std::shared_ptr<arrow::Array>& array) {
  switch (array->type_id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST: {
      // Flatten skips the child values of null lists.
      arrow::Result<std::shared_ptr<arrow::Array>> r;
      if (array->type_id() == arrow::Type::LIST) {
        r = static_cast<const arrow::ListArray&>(*array).Flatten();
      } else if (array->type_id() == arrow::Type::LARGE_LIST) {
        r = static_cast<const arrow::LargeListArray&>(*array).Flatten();
      } else {
        r = static_cast<const arrow::FixedSizeListArray&>(*array).Flatten();
      }
      return r.ok() ? leaf_values(*r) : nullptr;
    }
    default:
      return array;
  }
}

// Appends the views of up to `room` non-null values of a flat array; false
// for a type the rule does not judge.
bool add_values(const arrow::Array& array, size_t room, std::vector<std::string_view>& out) {
  auto add = [&](auto view_of) {
    for (int64_t i = 0; i < array.length() && out.size() < room; ++i) {
      if (!array.IsNull(i)) out.push_back(view_of(i));
    }
    return true;
  };
  switch (array.type_id()) {
    case arrow::Type::STRING:
    case arrow::Type::BINARY: {
      const auto& a = static_cast<const arrow::BinaryArray&>(array);
      return add([&](int64_t i) { return a.GetView(i); });
    }
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY: {
      const auto& a = static_cast<const arrow::LargeBinaryArray&>(array);
      return add([&](int64_t i) { return a.GetView(i); });
    }
    case arrow::Type::FIXED_SIZE_BINARY: {
      const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      return add([&](int64_t i) { return a.GetView(i); });
    }
    case arrow::Type::BOOL:
      return false;
    default:
      break;
  }
  const auto* fixed = dynamic_cast<const arrow::FixedWidthType*>(array.type().get());
  if (!fixed || fixed->bit_width() % 8 != 0 || array.data()->buffers.size() < 2 || !array.data()->buffers[1]) {
    return false;
  }
  const size_t width = static_cast<size_t>(fixed->bit_width() / 8);
  const auto* base = reinterpret_cast<const char*>(array.data()->buffers[1]->data()) +
                     static_cast<size_t>(array.offset()) * width;
  return add([&](int64_t i) { return std::string_view(base + static_cast<size_t>(i) * width, width); });
}

template <class T>
bool has_repeat(std::vector<T>& values) {
  // A column that repeats mostly shows it among its first values: those are
  // looked at before sorting the whole sample.
  const size_t head = std::min<size_t>(values.size(), 64);
  std::vector<T> first(values.begin(), values.begin() + static_cast<ptrdiff_t>(head));
  std::sort(first.begin(), first.end());
  if (std::adjacent_find(first.begin(), first.end()) != first.end()) return true;
  // Sorted, not hashed: nothing here needs a seed, and 4096 values sort fast.
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

}  // namespace

bool sample_without_repeats(std::span<const std::shared_ptr<arrow::Array>> chunks, bool whole_table) {
  std::vector<std::string_view> values;
  const size_t room = static_cast<size_t>(kDictionarySampleRows);
  int64_t rows_left = kDictionarySampleRows;
  for (const auto& chunk : chunks) {
    if (rows_left <= 0 || values.size() >= room) break;
    const auto rows = chunk->Slice(0, std::min(chunk->length(), rows_left));
    rows_left -= rows->length();
    const auto leaves = leaf_values(rows);
    if (!leaves || !add_values(*leaves, room, values)) return false;
  }
  if (values.empty() || (!whole_table && values.size() < kDictionaryMinSampleValues)) return false;
  // Values of one width up to 8 bytes compare as integers (equal exactly
  // when their bytes are).
  const size_t width = values.front().size();
  if (width <= 8 && std::all_of(values.begin(), values.end(), [&](std::string_view v) { return v.size() == width; })) {
    std::vector<uint64_t> keys(values.size(), 0);
    for (size_t i = 0; i < values.size(); ++i) std::memcpy(&keys[i], values[i].data(), width);
    return !has_repeat(keys);
  }
  return !has_repeat(values);
}

std::vector<std::string> plain_column_paths(const arrow::Schema& schema,
                                            std::span<const std::shared_ptr<arrow::RecordBatch>> first_batches,
                                            bool whole_table) {
  std::vector<std::string> out;
  std::vector<std::shared_ptr<arrow::Array>> chunks;
  for (int c = 0; c < schema.num_fields(); ++c) {
    const arrow::Field& field = *schema.field(c);
    // The leaf path as the writer names it: lists keep their child's name.
    std::string path = field.name();
    if (const auto* list = dynamic_cast<const arrow::BaseListType*>(field.type().get())) {
      path += ".list." + list->value_field()->name();
    }
    if (field.name() == "node_id") {
      out.push_back(std::move(path));
      continue;
    }
    chunks.clear();
    for (const auto& batch : first_batches) chunks.push_back(batch->column(c));
    if (sample_without_repeats(chunks, whole_table)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace velk::node_sst
