#pragma once

// One property column of an edge table read front to back, one optional
// text per edge, holding a single page or record batch at a time. Pages
// (codecs 2 and 3) and legacy Arrow IPC streams (0 raw, 1 one zstd stream)
// are both read; the column bytes must outlive the stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace velk {

class EdgePropertyStream {
 public:
  // Fails on an unknown codec, a page directory whose row count is not
  // `edge_count`, or an IPC stream whose schema cannot be read.
  static StorageResult<EdgePropertyStream> open(std::string_view name, std::string_view section, uint8_t codec,
                                                uint64_t edge_count);

  EdgePropertyStream(EdgePropertyStream&&) noexcept;
  EdgePropertyStream& operator=(EdgePropertyStream&&) noexcept;
  ~EdgePropertyStream();

  // The next row's text; none for a null row or when not `wanted` (then
  // nothing is copied). Fails when the column ends before `edge_count`.
  StorageResult<std::optional<std::string>> next_value(bool wanted);
  // After `edge_count` rows: fails when the column holds further rows.
  StorageResult<void> check_end();

  const std::string& name() const;

 private:
  struct State;
  explicit EdgePropertyStream(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace velk
