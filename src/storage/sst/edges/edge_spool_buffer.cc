#include "storage/sst/edges/edge_spool_buffer.h"

#include <span>
#include <vector>

namespace velk {

StorageResult<void> EdgeSpoolBuffer::append(std::string_view bytes) {
  if (buf_.size() + bytes.size() > limit_) VELK_TRY(flush());
  if (bytes.size() >= limit_) {
    VELK_TRY(file_.write_all(bytes));
  } else {
    buf_.append(bytes);
  }
  len_ += bytes.size();
  return {};
}

StorageResult<void> EdgeSpoolBuffer::flush() {
  if (buf_.empty()) return {};
  VELK_TRY(file_.write_all(buf_));
  buf_.clear();
  return {};
}

StorageResult<void> EdgeSpoolBuffer::for_each_piece(size_t granule,
                                                    const std::function<StorageResult<void>(std::string_view)>& fn) {
  if (file_.len() == 0) {
    if (!buf_.empty()) VELK_TRY(fn(buf_));
    return {};
  }
  VELK_TRY(flush());
  const size_t step = (65536 / granule) * granule;
  std::vector<uint8_t> chunk(step);
  for (uint64_t at = 0; at < len_; at += step) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(step, len_ - at));
    VELK_TRY(file_.read_at(at, std::span(chunk.data(), n)));
    VELK_TRY(fn(std::string_view(reinterpret_cast<const char*>(chunk.data()), n)));
  }
  return {};
}

StorageResult<void> EdgeSpoolBuffer::reset() {
  buf_.clear();
  if (file_.len() != 0) VELK_TRY(file_.truncate());
  len_ = 0;
  return {};
}

StorageResult<SpoolFile> EdgeSpoolBuffer::into_reader() && {
  VELK_TRY(flush());
  return file_.into_reader();
}

}  // namespace velk
