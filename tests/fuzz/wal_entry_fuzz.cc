// The binary WAL entry decoder: arbitrary bytes, and the re-encoding of what
// decodes, which must be the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/wal/wal_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = velk::WalEntry::decode(std::span<const uint8_t>(data, size));
  if (!e) return 0;
  (void)e->key.debug();
  const velk::Bytes bytes = e->encode();
  VELK_FUZZ_CHECK(bytes.size() == e->encoded_size() && bytes.size() <= size, "encoded size");
  VELK_FUZZ_CHECK(bytes.view() == std::string_view(reinterpret_cast<const char*>(data), bytes.size()),
                  "re-encoding gives the decoded prefix");
  return 0;
}
