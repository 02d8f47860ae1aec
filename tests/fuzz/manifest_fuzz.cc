// The manifest and manifest-pointer JSON decoders. A decoded manifest must
// encode (or refuse a non-finite float) and decode to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "storage/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto m = velk::Manifest::from_json(doc)) {
    if (auto text = m->to_json()) {
      auto back = velk::Manifest::from_json(*text);
      VELK_FUZZ_CHECK(back.has_value(), "a decoded manifest's JSON decodes");
      VELK_FUZZ_CHECK(*back == *m, "a decoded manifest's JSON decodes to the same manifest");
    }
  }
  if (auto p = velk::ManifestPointer::from_json(doc)) {
    auto back = velk::ManifestPointer::from_json(p->to_json());
    VELK_FUZZ_CHECK(back.has_value() && *back == *p, "a decoded pointer round-trips");
  }
  return 0;
}
