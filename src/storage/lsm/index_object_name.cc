#include "storage/lsm/index_object_name.h"

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/store/paths.h"
#include "storage/store/store_handle.h"

namespace velk {

namespace {

bool is_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string percent_encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_plain(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string bounded(std::string encoded, std::string_view raw) {
  if (encoded.size() <= kMaxIndexNamePart) return encoded;
  return paths::hex16(checksum::xxh3_64(raw));
}

}  // namespace

std::string property_name_part(std::string_view property) {
  return bounded(percent_encode_name(property), property);
}

std::string composite_name_part(std::span<const std::string> properties) {
  std::string joined, encoded;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i) {
      joined.push_back('+');
      encoded.push_back('+');
    }
    joined += properties[i];
    encoded += percent_encode_name(properties[i]);
  }
  return bounded(std::move(encoded), joined);
}

IndexObjectPlace index_object_place(const StoreHandle& store, uint32_t level, const Uuid& sst_id,
                                    std::string_view name_suffix, std::string_view family, std::string_view part,
                                    std::string_view ext) {
  IndexObjectPlace out;
  out.name = fmt::format("{}-nodes-{}.{}_{}.{}", sst_id.to_string(), name_suffix, family, part, ext);
  const std::string level_dir = fmt::format("level{}", level);
  out.relative_path = fmt::format("sst/{}/{}", level_dir, out.name);
  out.path = paths::join(store, {"sst", level_dir, out.name});
  return out;
}

}  // namespace velk
