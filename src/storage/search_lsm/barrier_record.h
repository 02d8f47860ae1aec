#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"

namespace velk::search_lsm {

inline constexpr char kBarrierStartMagic[] = "VELKSLB1";
inline constexpr char kBarrierEndMagic[] = "SLBEND01";
inline constexpr std::uint16_t kBarrierFooterVersion = 2;
inline constexpr std::uint64_t kMaxBarrierFooterLen = 1048576;
// Start magic, end magic, footer length and CRC-32 around the footer.
inline constexpr std::uint64_t kBarrierEnvelopeLen = 28;

// The error of the barrier record operations.
struct SearchBarrierError {
  std::string message;

  // "search LSM compatibility barrier: {message}"
  std::string to_string() const;
  bool operator==(const SearchBarrierError&) const = default;
};

// The bytes of the compatibility-barrier object of `state`: start magic,
// footer (u16 version 2, u64 length, the state's JSON), end magic, u64
// footer length, CRC-32 of the footer; all little-endian. The same state
// always gives the same bytes.
Result<std::vector<std::uint8_t>, SearchBarrierError> encode_barrier_record(const SearchLsmState& state);

// The state recorded in a whole barrier object: a version-2 footer holds
// the state's JSON, a version-1 footer the legacy binary layout (which has
// no form for segment statistics or coverage dispositions, so only states
// without segments and coverage decode from it).
Result<SearchLsmState, SearchBarrierError> decode_barrier_record(std::span<const std::uint8_t> bytes);

// Succeeds when `bytes` is a barrier object recording exactly `expected`.
Result<void, SearchBarrierError> check_barrier_record(const SearchLsmState& expected,
                                                      std::span<const std::uint8_t> bytes);

// The zero-valued descriptor of a barrier object of `state`.
SstDescriptor new_barrier_output(const SearchLsmState& state, const Uuid& id, std::uint32_t level, std::string path,
                                 std::uint64_t length);

}  // namespace velk::search_lsm
