#include "storage/sst/edges/decoded_edge_table.h"

#include <algorithm>
#include <cstring>

#include "core/byte_codec.h"

namespace velk {

uint64_t DecodedEdgeTable::estimate_bytes(uint64_t key_count, uint64_t edge_count) {
  // Keys and their starts, partners and LSNs, a tombstone bit per edge.
  const unsigned __int128 total = static_cast<unsigned __int128>(key_count) * (sizeof(EdgeKey) + 8) + 8 +
                                  static_cast<unsigned __int128>(edge_count) * (sizeof(EdgeKey) + 8) +
                                  edge_count / 8 + 1 + sizeof(DecodedEdgeTable);
  return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

uint64_t DecodedEdgeTable::estimated_bytes() const {
  uint64_t sections = 0;
  for (const EdgeSection& s : footer_.sections) sections += sizeof(EdgeSection) + s.name.capacity();
  return keys_.capacity() * sizeof(EdgeKey) + starts_.capacity() * 8 + partners_.capacity() * sizeof(EdgeKey) +
         lsns_.capacity() * 8 + narrow_lsns_.capacity() * 4 + tombstone_bits_.capacity() + sections +
         sizeof(DecodedEdgeTable);
}

StorageResult<std::shared_ptr<const DecodedEdgeTable>> DecodedEdgeTable::build(const EdgeSstReader& reader,
                                                                               uint64_t object_size, bool consume) {
  auto t = std::make_shared<DecodedEdgeTable>();
  t->footer_ = reader.footer();
  t->object_size_ = object_size;
  for (const EdgeSection& s : t->footer_.sections) t->has_property_columns_ |= s.kind == EdgeSectionKind::kPropertyColumn;
  t->keys_.reserve(t->footer_.key_count);
  t->starts_.reserve(t->footer_.key_count + 1);
  t->partners_.reserve(t->footer_.edge_count);
  // The footer's bounds say whether offsets fit; an edge outside them
  // widens the table's LSNs rather than trusting them.
  const bool narrow = t->footer_.edge_count > 0 && t->footer_.min_lsn <= t->footer_.max_lsn &&
                      t->footer_.max_lsn - t->footer_.min_lsn <= UINT32_MAX;
  if (narrow) {
    t->lsn_base_ = t->footer_.min_lsn;
    t->narrow_lsns_.reserve(t->footer_.edge_count);
  } else {
    t->lsns_.reserve(t->footer_.edge_count);
  }
  auto widen = [&] {
    t->lsns_.reserve(std::max<uint64_t>(t->footer_.edge_count, t->narrow_lsns_.size() + 1));
    for (uint32_t o : t->narrow_lsns_) t->lsns_.push_back(t->lsn_base_ + o);
    std::vector<uint32_t>().swap(t->narrow_lsns_);
  };
  bool wide = !narrow;
  // Laid out straight from the walk: a list of every entry first would
  // hold twice the decoded form at the build's peak.
  uint64_t i = 0;
  auto lay_out = [&](const EdgeEntry& e) -> StorageResult<void> {
    // Lookups search keys and each key's partners: both must ascend.
    // Every edge meets these comparisons: words, not a memcmp call.
    if (t->keys_.empty() || std::memcmp(t->keys_.back().data(), e.key.data(), 16) != 0) {
      if (!t->keys_.empty() && byte_codec::less16(e.key.data(), t->keys_.back().data()))
        return std::unexpected(edge_corrupted("edge table keys do not ascend"));
      t->keys_.push_back(e.key);
      t->starts_.push_back(i);
    } else if (byte_codec::less16(e.partner.data(), t->partners_.back().data())) {
      return std::unexpected(edge_corrupted("edge table partners of one key do not ascend"));
    }
    t->partners_.push_back(e.partner);
    if (!wide && (e.lsn < t->lsn_base_ || e.lsn - t->lsn_base_ > UINT32_MAX)) {
      widen();
      wide = true;
    }
    if (wide) {
      t->lsns_.push_back(e.lsn);
    } else {
      t->narrow_lsns_.push_back(static_cast<uint32_t>(e.lsn - t->lsn_base_));
    }
    if (e.tombstone) {
      if (t->tombstone_bits_.empty()) t->tombstone_bits_.assign(t->footer_.edge_count / 8 + 1, 0);
      if (i / 8 >= t->tombstone_bits_.size()) t->tombstone_bits_.resize(i / 8 + 1, 0);
      t->tombstone_bits_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    ++i;
    return {};
  };
  if (consume) {
    VELK_TRY(reader.consume_partners(lay_out));
  } else {
    VELK_TRY(reader.for_each_partner(lay_out));
  }
  t->starts_.push_back(i);
  return std::shared_ptr<const DecodedEdgeTable>(std::move(t));
}

std::optional<EdgeKeyRows> DecodedEdgeTable::find(const EdgeKey& key) const {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                             [](const EdgeKey& a, const EdgeKey& b) { return byte_codec::less16(a.data(), b.data()); });
  if (it == keys_.end() || *it != key) return std::nullopt;
  const size_t k = static_cast<size_t>(it - keys_.begin());
  const uint64_t a = starts_[k], b = starts_[k + 1];
  EdgeKeyRows r;
  r.first_ordinal = a;
  r.partners = std::span<const EdgeKey>(partners_).subspan(a, b - a);
  if (narrow_lsns_.empty()) {
    r.lsns_ = std::span<const uint64_t>(lsns_).subspan(a, b - a);
  } else {
    r.narrow_lsns_ = std::span<const uint32_t>(narrow_lsns_).subspan(a, b - a);
    r.lsn_base_ = lsn_base_;
  }
  r.bits_ = tombstone_bits_;
  return r;
}

std::optional<EdgePointHit> DecodedEdgeTable::lookup_edge_point(const EdgeKey& key, const EdgeKey& partner) const {
  auto rows = find(key);
  if (!rows) return std::nullopt;
  auto it = std::lower_bound(rows->partners.begin(), rows->partners.end(), partner);
  if (it == rows->partners.end() || *it != partner) return std::nullopt;
  const size_t i = static_cast<size_t>(it - rows->partners.begin());
  return EdgePointHit{rows->lsn(i), rows->first_ordinal + i, rows->tombstone(i)};
}

}  // namespace velk
