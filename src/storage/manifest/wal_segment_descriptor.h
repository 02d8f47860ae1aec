#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_error.h"
#include "core/result.h"

namespace velk::json {
class Reader;
}

namespace velk {

// One write-ahead-log segment object that recovery replays.
struct WalSegmentDescriptor {
  std::uint64_t seq = 0;
  std::string path;
  std::uint64_t last_lsn = 0;
  // XXH3-64 (seed 0) of the stored object; the key is left out when absent.
  std::optional<std::uint64_t> xxh3;

  void to_json(std::string& out) const;
  static Result<WalSegmentDescriptor, json::JsonError> from_json(json::Reader& r);
  bool operator==(const WalSegmentDescriptor&) const = default;
};

}  // namespace velk
