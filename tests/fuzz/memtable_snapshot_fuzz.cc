// The memtable snapshot object decoder. As in the WAL target, an odd first
// byte asks for the trailing checksum to be repaired (and the declared
// binding length to be made consistent), so mutants reach the binding reader.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/checksum.h"
#include "fuzz_check.h"
#include "storage/wal/memtable_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Make the length after the last appendix magic describe the rest.
    const size_t magic = bytes.rfind(velk::MemtableSnapshot::kAppendixMagic);
    if (magic != std::string::npos && bytes.size() >= magic + 16) {
      const uint64_t binding = bytes.size() - magic - 16;
      std::memcpy(bytes.data() + magic + 8, &binding, 8);
    }
    const uint64_t h = velk::checksum::xxh3_64(bytes);
    bytes.append(reinterpret_cast<const char*>(&h), 8);
  }
  auto r = velk::recovery::decode_memtable_snapshot(bytes);
  if (!r) return 0;
  const auto& [snap, binding] = *r;
  if (binding.wal_segments) {
    (void)velk::recovery::accept_memtable_snapshot(snap, binding, *binding.wal_segments);
    const std::string again = snap.encode(*binding.wal_segments);
    auto back = velk::recovery::decode_memtable_snapshot(again);
    VELK_FUZZ_CHECK(back.has_value() && back->first == snap && back->second == binding,
                    "a decoded snapshot round-trips");
  }
  return 0;
}
