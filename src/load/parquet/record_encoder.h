#pragma once

// Node and edge records written straight from a record batch's columns:
// the bytes the per-cell road (a Value per cell, a PropertyMap per row, the
// record's JSON) writes, without building either.

#include <arrow/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velk::parquet_loader {

class RecordEncoder {
 public:
  // Over the property columns (position, name) of a batch whose cells have
  // passed the type checks. None when a column holds a NaN or infinite
  // float: the per-cell road refuses that row with its own message.
  static std::optional<RecordEncoder> for_batch(const arrow::RecordBatch& batch,
                                                std::span<const std::pair<int, std::string>> columns);

  // Row `r`'s record written over `out`: a node record with `label`, an
  // edge record without.
  void write(int64_t r, std::optional<uint32_t> label, std::string& out) const;
  // The same record added at the end of `out`.
  void append(int64_t r, std::optional<uint32_t> label, std::string& out) const;

 private:
  enum class Cell { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, Date32, Timestamp, Float, Double,
                    String, LargeString, Binary, LargeBinary, FloatList };
  struct Column {
    const arrow::Array* array;
    Cell cell;
  };
  // The columns of one property name in schema order (the last non-null
  // cell wins), after its key; the groups in the names' byte order.
  struct Group {
    std::string key;
    std::vector<Column> columns;
  };

  static void write_cell(const Column& c, int64_t r, std::string& out);

  std::vector<Group> groups_;
};

}  // namespace velk::parquet_loader
