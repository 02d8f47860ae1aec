#include "load/parquet/arrow_type_name.h"

#include <arrow/api.h>

#include <fmt/format.h>

namespace velk::parquet_loader {

namespace {

const char* unit_name(arrow::TimeUnit::type u) {
  switch (u) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "Unknown";
}

}  // namespace

std::string arrow_type_name(const arrow::DataType& t) {
  using arrow::Type;
  switch (t.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    case Type::FIXED_SIZE_BINARY:
      return fmt::format("FixedSizeBinary({})", static_cast<const arrow::FixedSizeBinaryType&>(t).byte_width());
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(t);
      std::string tz = ts.timezone().empty() ? "None" : fmt::format("Some(\"{}\")", ts.timezone());
      return fmt::format("Timestamp({}, {})", unit_name(ts.unit()), tz);
    }
    case Type::TIME32: return fmt::format("Time32({})", unit_name(static_cast<const arrow::Time32Type&>(t).unit()));
    case Type::TIME64: return fmt::format("Time64({})", unit_name(static_cast<const arrow::Time64Type&>(t).unit()));
    case Type::DURATION:
      return fmt::format("Duration({})", unit_name(static_cast<const arrow::DurationType&>(t).unit()));
    case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case Type::DECIMAL32: case Type::DECIMAL64: case Type::DECIMAL128: case Type::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(t);
      return fmt::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    case Type::LIST: return fmt::format("List({})", arrow_type_name(*static_cast<const arrow::ListType&>(t).value_type()));
    case Type::LARGE_LIST:
      return fmt::format("LargeList({})", arrow_type_name(*static_cast<const arrow::LargeListType&>(t).value_type()));
    case Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListType&>(t);
      return fmt::format("FixedSizeList({}, {})", arrow_type_name(*l.value_type()), l.list_size());
    }
    case Type::STRUCT: return "Struct";
    case Type::MAP: return "Map";
    case Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(t);
      return fmt::format("Dictionary({}, {})", arrow_type_name(*d.index_type()), arrow_type_name(*d.value_type()));
    }
    default: return t.ToString();
  }
}

}  // namespace velk::parquet_loader
