#pragma once

// Arrow types as the loader's messages quote them: UInt64, Binary,
// Timestamp(Nanosecond, None), Timestamp(Microsecond, Some("UTC")),
// FixedSizeBinary(8), FixedSizeList(Int32, 4).

#include <string>

namespace arrow {
class DataType;
}

namespace velk::parquet_loader {

std::string arrow_type_name(const arrow::DataType& type);

}  // namespace velk::parquet_loader
