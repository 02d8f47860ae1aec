#include "storage/manifest/sst_kind.h"

#include <string_view>

#include "core/json_reader.h"

namespace velk {

namespace {
constexpr std::string_view kSstKindNames[] = {"Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex"};
}

const char* sst_kind_name(SstKind k) { return kSstKindNames[static_cast<size_t>(k)].data(); }

Result<SstKind, json::JsonError> read_sst_kind(json::Reader& r) {
  auto v = r.read_unit_variant(kSstKindNames);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<SstKind>(*v);
}

}  // namespace velk
