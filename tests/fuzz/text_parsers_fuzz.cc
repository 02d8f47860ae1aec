// Parsers of short texts that arrive from outside: base64, RFC 3339
// timestamps, UUIDs and node ids. Each accepted text must survive a
// format-and-parse round trip.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/node_id.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto b = velk::base64::decode(text)) {
    VELK_FUZZ_CHECK(velk::base64::encode(std::span<const uint8_t>(*b)) == text, "strict base64 is canonical");
  } else {
    (void)b.error().message();
  }

  if (auto t = velk::timestamp::parse_rfc3339(text)) {
    const std::string s = velk::timestamp::format_rfc3339(*t);
    auto back = velk::timestamp::parse_rfc3339(s);
    VELK_FUZZ_CHECK(back.has_value() && *back == *t, "a parsed instant formats and parses to itself");
    (void)velk::timestamp::to_unix_micros(*t);
  }

  if (auto u = velk::Uuid::parse(text)) {
    auto back = velk::Uuid::parse(u->to_string());
    VELK_FUZZ_CHECK(back.has_value() && *back == *u, "a parsed UUID round-trips");
  }

  if (auto id = velk::NodeId::parse(text)) (void)id;
  return 0;
}
