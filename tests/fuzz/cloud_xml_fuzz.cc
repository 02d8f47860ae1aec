// The XML reader for object-store answers: the bytes come from the network.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/store/cloud/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = velk::cloud::xml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (e) (void)e->child_text("Key");
  return 0;
}
