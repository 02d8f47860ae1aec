// The WAL segment decoder and the entries inside its records. Checksums
// would stop almost every mutant at the footer, so an odd first byte asks
// the target to repair them and let the rest of the bytes reach the
// record walk; an even one passes the bytes through untouched.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "fuzz_check.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace {

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Fixes the record and footer checksums of `body` and appends the footer.
std::string with_checksums(std::string body) {
  namespace wal = velk::wal;
  if (body.size() >= wal::kHeaderSize) {
    const uint32_t count = load32(body.data() + 8);
    size_t pos = wal::kHeaderSize;
    for (uint32_t i = 0; i < count && body.size() - pos >= wal::kRecordHeaderSize; ++i) {
      char* rec = body.data() + pos;
      const uint32_t len = load32(rec);
      if (len > body.size() - pos - wal::kRecordHeaderSize) break;
      store32(rec + 4, velk::checksum::crc32(std::string_view(rec + 8, 8 + len)));
      pos += wal::kRecordHeaderSize + len;
    }
  }
  const uint32_t crc = velk::checksum::crc32(body);
  body += wal::kFooterMagic;
  body.resize(body.size() + 4);
  store32(body.data() + body.size() - 4, crc);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) bytes = with_checksums(std::move(bytes));
  auto seg = velk::wal::decode_segment(7, velk::Bytes(std::move(bytes)));
  if (!seg) return 0;
  for (const auto& rec : seg->records) {
    if (auto e = velk::WalEntry::decode(rec.payload.view())) (void)e->encode();
  }
  auto again = velk::wal::encode_segment(seg->records);
  VELK_FUZZ_CHECK(again.has_value(), "decoded records encode");
  auto back = velk::wal::decode_segment(7, velk::Bytes(std::move(*again)));
  VELK_FUZZ_CHECK(back.has_value() && back->records == seg->records, "decoded records round-trip");
  return 0;
}
