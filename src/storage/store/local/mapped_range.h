#pragma once

#include <cstdint>
#include <optional>

#include "storage/store/object_store.h"

namespace velk {

// Ranges this long and longer are worth a mapping: below it the page-table
// work and the unmap cost more than the copy they save.
inline constexpr uint64_t kMappedRangeMinBytes = uint64_t{64} << 10;

// [start, end) of the open file `fd`, mapped read-only with its pages in
// place, as bytes that unmap when the last copy goes; none when the system
// refuses the mapping (the caller then copies). The descriptor may close.
// `populate` maps every page now; otherwise each is faulted in when read.
std::optional<Bytes> map_file_range(int fd, uint64_t start, uint64_t end, bool populate = true);

}  // namespace velk
