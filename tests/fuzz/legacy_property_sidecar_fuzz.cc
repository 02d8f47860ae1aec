// The decoders of legacy (map-form) property sidecars. The first byte picks
// the form: even the equality map, odd the unique map; the rest is the
// object. Beyond not crashing, a decoded map must have been readable from
// the bytes: every id of it occupies 16 bytes of the input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/index/legacy_property_sidecar.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto m = decode_legacy_equality_sidecar(in);
    if (!m) return 0;
    size_t ids = 0, key_bytes = 0;
    for (const auto& [k, posting] : *m) {
      ids += posting.size();
      key_bytes += k.size();
    }
    VELK_FUZZ_CHECK(8 + key_bytes + 16 * ids <= in.size(), "every decoded id and key came from the input");
  } else {
    auto m = decode_legacy_unique_sidecar(in);
    if (!m) return 0;
    VELK_FUZZ_CHECK(8 + 24 * m->size() <= in.size(), "every decoded entry came from the input");
  }
  return 0;
}
