#pragma once

// A spool file behind a small write buffer: the edge table writer appends a
// few bytes per edge to several sections, which would otherwise cost a
// system call each.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

class EdgeSpoolBuffer {
 public:
  explicit EdgeSpoolBuffer(size_t buffer_bytes = 65536) : limit_(buffer_bytes) {}

  StorageResult<void> append(std::string_view bytes);
  StorageResult<void> flush();
  // Bytes appended since creation or the last reset.
  uint64_t size() const { return len_; }
  // Calls `fn` on the content in order, in pieces whose sizes are multiples
  // of `granule`, without changing it.
  StorageResult<void> for_each_piece(size_t granule, const std::function<StorageResult<void>(std::string_view)>& fn);
  // Empties the content.
  StorageResult<void> reset();
  // The content as a rewound spool checked against its length.
  StorageResult<SpoolFile> into_reader() &&;

 private:
  size_t limit_;
  SpoolFile file_;
  std::string buf_;
  uint64_t len_ = 0;
};

}  // namespace velk
