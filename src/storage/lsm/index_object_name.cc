#include "storage/lsm/index_object_name.h"

#include <fmt/format.h>

#include "storage/store/paths.h"
#include "storage/store/store_handle.h"

namespace velk {

std::string property_name_part(std::string_view property) { return paths::object_name_part(property); }

std::string composite_name_part(std::span<const std::string> properties) {
  std::string joined, encoded;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i) {
      joined.push_back('+');
      encoded.push_back('+');
    }
    joined += properties[i];
    encoded += paths::percent_encode_name(properties[i]);
  }
  return paths::bound_name_part(std::move(encoded), joined);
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
