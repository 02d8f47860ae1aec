#pragma once

#include <cstdint>

#include "core/json_error.h"
#include "core/result.h"

namespace velk::json {
class Reader;
}

namespace velk {

// The kind of a table object; the numbers are stored in other formats.
enum class SstKind : std::uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2, VectorGraph = 3, TextIndex = 4 };

const char* sst_kind_name(SstKind k);
// One of the five spellings, exactly, or the one-key {"X":null} form.
Result<SstKind, json::JsonError> read_sst_kind(json::Reader& r);

}  // namespace velk
