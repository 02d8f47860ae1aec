#include "storage/lsm/compaction_picker.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "core/byte_codec.h"

namespace velk {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The smallest property-pages object: a header and one empty page table.
constexpr uint64_t kMinPropertyPagesBytes = 272;

// Every table of the group at the deepest level present, but at least 1:
// a rewrite in place that nothing older can sit under.
std::optional<CompactionPick> whole_group(const std::vector<const SstDescriptor*>& ssts) {
  if (ssts.empty()) return std::nullopt;
  uint32_t deepest = 0;
  for (const SstDescriptor* s : ssts) deepest = std::max(deepest, s->level);
  return CompactionPick{ssts, std::max<uint32_t>(deepest, 1), true};
}

// An entry only the old map-form sidecar describes: no paged twin, and not
// one the paged build declined.
template <class Entry>
bool legacy_only(const Entry& e) {
  return e.format == IndexFormat::BincodeV0 && !e.paged && !e.paged_build_unsupported;
}

bool filterable(const DataType& t) {
  const DataTypeKind k = t.kind();
  return k == DataTypeKind::Bool || k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8;
}

}  // namespace

uint64_t compaction_level_target(uint32_t level, uint64_t base, uint64_t ratio) {
  uint64_t target = base;
  for (uint32_t l = 1; l < level && target != kU64Max; ++l) target = byte_codec::saturating_mul(target, ratio);
  return target;
}

std::optional<CompactionPick> pick_compaction_level(const std::vector<const SstDescriptor*>& ssts, uint64_t base,
                                                    uint64_t ratio) {
  std::vector<const SstDescriptor*> inputs;
  std::map<uint32_t, std::vector<const SstDescriptor*>> by_level;
  uint64_t total = 0;
  for (const SstDescriptor* s : ssts) {
    if (s->level == 0) {
      inputs.push_back(s);
      total = byte_codec::saturating_add(total, s->size_bytes);
    } else {
      by_level[s->level].push_back(s);
    }
  }
  const uint32_t deepest = by_level.empty() ? 0 : by_level.rbegin()->first;
  const uint32_t top = std::max<uint32_t>(deepest, 1);

  uint32_t output_level = 0;
  for (uint32_t l = 1;; ++l) {
    if (auto it = by_level.find(l); it != by_level.end()) {
      for (const SstDescriptor* s : it->second) {
        inputs.push_back(s);
        total = byte_codec::saturating_add(total, s->size_bytes);
      }
    }
    if (total <= compaction_level_target(l, base, ratio)) {
      output_level = l;
      break;
    }
    if (l == top) {
      output_level = deepest + 1;
      break;
    }
  }
  if (inputs.size() < 2) return std::nullopt;
  return CompactionPick{std::move(inputs), output_level, output_level >= deepest};
}

std::optional<CompactionPick> select_compaction_inputs(const std::vector<const SstDescriptor*>& ssts, uint64_t base,
                                                       uint64_t ratio, const std::vector<PropertyDefRepr>& props,
                                                       const std::vector<IndexDef>& indexes, bool full) {
  if (auto pick = pick_compaction_level(ssts, base, ratio)) return pick;
  if (full) return whole_group(ssts);
  for (const SstDescriptor* s : ssts) {
    if (!nodes_sst_form_current(*s) || sidecars_need_rewrite(*s, props, indexes)) return whole_group(ssts);
  }
  return std::nullopt;
}

bool nodes_sst_form_current(const SstDescriptor& sst) {
  if (sst.kind != SstKind::Nodes || !sst.node_locator) return false;
  const NodeLocatorDescriptor& loc = *sst.node_locator;
  if (!std::string_view(loc.path).ends_with(".nloc2") || !loc.property_pages) return false;
  const NodePropertyPagesDescriptor& pages = *loc.property_pages;
  return pages.format_version == 1 && pages.id == sst.id && pages.parent_sst_id == sst.id &&
         pages.node_count == sst.row_count && pages.size_bytes >= kMinPropertyPagesBytes;
}

bool sidecars_need_rewrite(const SstDescriptor& sst, const std::vector<PropertyDefRepr>& props,
                           const std::vector<IndexDef>& indexes) {
  for (const auto& e : sst.unique_property_indices) {
    if (legacy_only(e)) return true;
  }
  for (const auto& e : sst.equality_property_indices) {
    if (legacy_only(e)) return true;
  }
  // Legacy entries were refused above, so any entry found here is paged.
  // An entry whose build could not cover every row (a key too long to
  // index) would come out the same from a rewrite of the same rows, so it
  // counts as covered; otherwise every pass would rewrite the table again.
  for (const PropertyDefRepr& p : props) {
    if (!p.indexed || !filterable(p.data_type)) continue;
    const bool covered = std::any_of(
        sst.equality_property_indices.begin(), sst.equality_property_indices.end(),
        [&](const EqualityIndexDescriptor& e) {
          return e.property == p.name && (e.mixed_type_complete || e.paged_build_unsupported);
        });
    if (!covered) return true;
  }
  for (const IndexDef& def : indexes) {
    const bool covered = std::any_of(
        sst.composite_equality_indices.begin(), sst.composite_equality_indices.end(),
        [&](const CompositeEqualityIndexDescriptor& e) {
          return e.properties == def.properties && e.mixed_type_complete &&
                 (!e.path.empty() || e.paged_build_unsupported);
        });
    if (!covered) return true;
  }
  return false;
}

}  // namespace velk
