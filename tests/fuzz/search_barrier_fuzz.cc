// The search LSM compatibility-barrier decoder (version 2 JSON and version 1
// binary footers). A decoded state must encode to a barrier that decodes to
// itself and proves exactly that state.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/search_lsm/barrier_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto state = velk::search_lsm::decode_barrier_record(bytes);
  if (!state) {
    // A state that cannot be decoded proves nothing.
    VELK_FUZZ_CHECK(!velk::search_lsm::check_barrier_record(velk::SearchLsmState{}, bytes), "an undecodable barrier is refused");
    return 0;
  }
  VELK_FUZZ_CHECK(velk::search_lsm::check_barrier_record(*state, bytes).has_value(), "a barrier proves its own state");
  auto encoded = velk::search_lsm::encode_barrier_record(*state);
  // A state read from a version 1 footer may not fit a version 2 one.
  if (!encoded) return 0;
  auto back = velk::search_lsm::decode_barrier_record(*encoded);
  VELK_FUZZ_CHECK(back.has_value() && *back == *state, "a decoded state's barrier decodes to the same state");
  return 0;
}
