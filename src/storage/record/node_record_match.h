#pragma once

// Whether a node record's bytes are the ones write_node_record writes for a
// decoded record, answered by comparing the bytes with each piece the writer
// would write, text and names in place, without writing the record: a caller
// that already holds the bytes keeps them instead of writing them again.

#include <cstddef>
#include <string_view>
#include <utility>

namespace velk {

struct NodeWriteRecord;

// True exactly when write_node_record succeeds for `record` and writes
// `bytes`; then `properties_json` receives where the properties object lies
// in `bytes`, as write_node_record gives it.
bool node_record_writes(const NodeWriteRecord& record, std::string_view bytes,
                        std::pair<size_t, size_t>& properties_json);

}  // namespace velk
