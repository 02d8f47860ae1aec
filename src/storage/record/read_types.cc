#include "storage/record/read_types.h"

#include <algorithm>

namespace velk {

void record_if_newer(NodeVersionMap& map, const NodeId& id, NodeVersion version) {
  auto [it, inserted] = map.try_emplace(id);
  if (inserted || it->second.lsn < version.lsn) it->second = std::move(version);
}

void record_if_newer(std::optional<NodeVersion>& held, NodeVersion version) {
  if (!held || held->lsn < version.lsn) held = std::move(version);
}

std::array<uint8_t, 32> EdgePointKey::bytes() const {
  std::array<uint8_t, 32> out{};
  std::copy(src.bytes().begin(), src.bytes().end(), out.begin());
  std::copy(dst.bytes().begin(), dst.bytes().end(), out.begin() + 16);
  return out;
}

LabelSet label_names_from_ids(std::span<const uint32_t> ids, const LabelDict& dict, std::string_view fallback) {
  LabelSet out;
  for (uint32_t id : ids) {
    if (auto name = dict.name(id)) out.emplace(*name);
  }
  if (out.empty() && !fallback.empty()) out.emplace(fallback);
  return out;
}

}  // namespace velk
