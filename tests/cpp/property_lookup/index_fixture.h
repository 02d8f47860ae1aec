#pragma once

// Property index objects for node tables written by the table fixture:
// paged indexes from the real builder, legacy sidecars byte by byte, and
// their descriptors listed on a table of the fixture's manifest, in every
// state a lookup must survive.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "index/index_test_util.h"
#include "snapshot/table_fixture.h"
#include "storage/index/paged_index_builder.h"
#include "storage/manifest/index_descriptors.h"

namespace velk::property_test {

using snapshot_test::id;
using snapshot_test::TableStore;
using Postings = std::map<std::string, std::vector<NodeId>>;

inline std::span<const uint8_t> test_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string id_bytes(const NodeId& n) {
  return std::string(reinterpret_cast<const char*>(n.bytes().data()), 16);
}

// The paged object and how many keys it holds: an entry too large for a
// page is left out, as the builder does.
inline std::pair<std::string, uint64_t> paged_object_counted(PagedIndexKind kind, const Postings& postings) {
  PagedIndexBuilder b(kind);
  uint64_t taken = 0;
  for (const auto& [key, ids] : postings) {
    std::string value;
    for (const NodeId& n : ids) value += id_bytes(n);
    auto pushed = kind == PagedIndexKind::Unique ? b.push_inline_value(key, value) : b.push_external_value(key, value);
    EXPECT_TRUE(pushed.has_value());
    if (pushed && *pushed) ++taken;
  }
  auto s = std::move(b).finish_spooled();
  EXPECT_TRUE(s.has_value());
  return {test::object_bytes(*s), taken};
}

inline std::string paged_object(PagedIndexKind kind, const Postings& postings) {
  return paged_object_counted(kind, postings).first;
}

inline void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The map form: u64 count, then key length, key and the posting (unique:
// the one id).
inline std::string legacy_object(const Postings& postings, bool unique) {
  std::string out;
  put_u64(out, postings.size());
  for (const auto& [key, ids] : postings) {
    put_u64(out, key.size());
    out += key;
    if (!unique) put_u64(out, ids.size());
    for (const NodeId& n : ids) out += id_bytes(n);
  }
  return out;
}

enum class IndexState : uint8_t {
  None,              // no descriptor
  Legacy,            // legacy sidecar alone
  Paged,             // paged main object
  LegacyWithTwin,    // legacy main object and a good paged twin
  MiscountedTwin,    // legacy main object and a twin that lost a key
  V1Twin,            // legacy main object and a version-1 twin
  VanishedTwin,      // legacy main object and a twin that is gone
  Vanished,          // paged main object that is gone
  MiscountedPaged,   // paged main object whose count disagrees
  Incomplete,        // mixed_type_complete false
  EmptyPath,         // listed with an empty path
  CorruptPage,       // paged main object with a damaged leaf
};

inline const char* state_name(IndexState s) {
  static constexpr const char* kNames[] = {"None",        "Legacy",   "Paged",           "LegacyWithTwin",
                                           "MiscountedTwin", "V1Twin", "VanishedTwin",    "Vanished",
                                           "MiscountedPaged", "Incomplete", "EmptyPath", "CorruptPage"};
  return kNames[static_cast<size_t>(s)];
}

// Puts the objects of one index and returns (path, size, paged twin).
struct Placed {
  std::string path;
  uint64_t size = 0;
  IndexFormat format = IndexFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  uint64_t count = 0;
  // A paged main object that left keys out is published as incomplete.
  bool incomplete = false;
};

inline Placed place(TableStore& ts, std::string stem, IndexState state, const Postings& postings, bool unique) {
  // Object names are never reused, as a flush names them.
  static int serial = 0;
  stem += fmt::format(".{}", serial++);
  Placed p;
  p.count = postings.size();
  const PagedIndexKind kind = unique ? PagedIndexKind::Unique : PagedIndexKind::Equality;
  auto [paged, taken] = paged_object_counted(kind, postings);
  if (state == IndexState::V1Twin) paged.replace(0, 8, "VELKPG01");
  if (state == IndexState::CorruptPage) paged[64 + 100] ^= 0x5a;
  const bool main_paged = state == IndexState::Paged || state == IndexState::Vanished ||
                          state == IndexState::MiscountedPaged || state == IndexState::CorruptPage;
  // A unique index that cannot hold every key is left in its legacy form.
  const bool lossy_unique = unique && taken != postings.size();
  if (main_paged && !lossy_unique) {
    p.incomplete = taken != postings.size();
    p.count = taken;
    p.path = stem + ".pidx";
    p.format = IndexFormat::PagedV1;
    p.size = paged.size();
    if (state != IndexState::Vanished) ts.put(p.path, paged);
    if (state == IndexState::MiscountedPaged) p.count += 1;
    return p;
  }
  std::string legacy = legacy_object(postings, unique);
  p.path = stem + ".bin";
  p.size = legacy.size();
  ts.put(p.path, legacy);
  if (state == IndexState::LegacyWithTwin || state == IndexState::MiscountedTwin || state == IndexState::V1Twin ||
      state == IndexState::VanishedTwin) {
    p.paged = PagedPropertyIndexDescriptor{stem + ".twin", paged.size()};
    if (state != IndexState::VanishedTwin) ts.put(p.paged->path, paged);
  }
  if (state == IndexState::MiscountedTwin) {
    // A twin that lost a key no longer has the manifest's count.
    Postings fewer = postings;
    if (!fewer.empty()) fewer.erase(fewer.begin());
    std::string twin = paged_object(kind, fewer);
    p.paged->size_bytes = twin.size();
    ts.put(p.paged->path, twin);
  }
  if (state == IndexState::EmptyPath) p.path.clear();
  return p;
}

// Lists an equality index on `property` for the table at `position`.
inline void add_equality(TableStore& ts, size_t position, const std::string& property, IndexState state,
                         const Postings& postings, EqualityKeyEncoding enc = EqualityKeyEncoding::StringV0) {
  if (state == IndexState::None) return;
  auto& d = ts.f.manifest->manifest.ssts[position];
  const std::string stem = fmt::format("sst/level0/t{}.eqidx_{}", position, property);
  Placed p = place(ts, stem, state, postings, false);
  EqualityIndexDescriptor e;
  e.property = property;
  e.path = p.path;
  e.size_bytes = p.size;
  e.distinct_values = p.count;
  e.key_encoding = enc;
  e.mixed_type_complete = state != IndexState::Incomplete && !p.incomplete;
  e.format = p.format;
  e.paged = p.paged;
  d.equality_property_indices.push_back(e);
}

inline void add_unique(TableStore& ts, size_t position, const std::string& property, IndexState state,
                       const Postings& postings) {
  if (state == IndexState::None) return;
  auto& d = ts.f.manifest->manifest.ssts[position];
  const std::string stem = fmt::format("sst/level0/t{}.idx_{}", position, property);
  Placed p = place(ts, stem, state, postings, true);
  UniquePropertyIndexDescriptor u;
  u.property = property;
  u.path = p.path;
  u.size_bytes = p.size;
  u.entry_count = p.count;
  u.format = p.format;
  u.paged = p.paged;
  d.unique_property_indices.push_back(u);
}

// The postings an index built now would hold: every row whose `property`
// is a string, ids ascending.
inline Postings string_postings(const std::vector<snapshot_test::TableRow>& rows, const std::string& property) {
  Postings p;
  for (const auto& r : rows) {
    const Value* v = r.properties ? r.properties->get(property) : nullptr;
    if (v && v->as_str()) p[*v->as_str()].push_back(r.id);
  }
  for (auto& [_, ids] : p) std::sort(ids.begin(), ids.end());
  return p;
}

}  // namespace velk::property_test
