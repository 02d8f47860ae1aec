#include "storage/cache/level0_depth.h"

#include <xxhash.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/pmap/seeded_hash.h"
#include "storage/manifest/manifest.h"

namespace velk {

namespace {

using GroupKey = std::pair<uint8_t, std::string_view>;

struct GroupHash {
  uint64_t seed;
  size_t operator()(const GroupKey& k) const {
    return XXH3_64bits_withSeed(k.second.data(), k.second.size(), seed ^ k.first);
  }
};

}  // namespace

uint64_t level0_depth(const Manifest& manifest) {
  // Scopes are borrowed from the manifest for the length of the call.
  std::unordered_map<GroupKey, uint64_t, GroupHash> groups(0, GroupHash{pmap::random_seed()});
  uint64_t deepest = 0;
  for (const auto& sst : manifest.ssts) {
    if (sst.level != 0) continue;
    uint64_t& n = groups[{static_cast<uint8_t>(sst.kind), std::string_view(sst.scope)}];
    deepest = std::max(deepest, ++n);
  }
  return deepest;
}

}  // namespace velk
