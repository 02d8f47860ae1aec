#include "storage/search/native_filter.h"

#include "storage/record/value.h"

namespace velk::native_filter {

StorageResult<void> check_property_name(const FilterMap& filters) {
  for (const auto& [name, value] : filters) {
    if (name.empty()) return std::unexpected(StorageError::invariant("native-filter property name is empty"));
  }
  return {};
}

uint64_t property_set_size(const FilterMap& filters) {
  uint64_t size = 8;
  for (const auto& [name, value] : filters) {
    size = byte_codec::saturating_add(size, byte_codec::saturating_add(8 + name.size(), value.encoded_size()));
  }
  return size;
}

void write_property_set(byte_codec::ByteWriter& w, const FilterMap& filters) {
  w.seq_len(filters.size());
  for (const auto& [name, value] : filters) {
    w.str(name);
    value.encode(w);
  }
}

bool values_equal(const FilterMap& a, const FilterMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    // compare() orders floats by bit pattern and strings bytewise, so 0 means
    // the same kind and the same payload bytes.
    if (i->first != j->first || NativeFilterValue::compare(i->second, j->second) != 0) return false;
  }
  return true;
}

FilterMap from_properties(const PropertyMap& properties, std::span<const std::string> advertised) {
  FilterMap out;
  for (const auto& name : advertised) {
    const Value* v = properties.get(name);
    if (!v) continue;
    if (auto f = NativeFilterValue::from_value(*v)) out.insert_or_assign(name, std::move(*f));
  }
  return out;
}

}  // namespace velk::native_filter
