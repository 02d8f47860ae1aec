#include "storage/lsm/edge_merge_cursor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/byte_codec.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {

namespace {

std::unexpected<StorageError> bad(std::string m) { return std::unexpected(edge_corrupted(std::move(m))); }
std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

struct Mandatory {
  uint16_t kind;
  const char* name;
};
constexpr Mandatory kMandatory[] = {{EdgeSectionKind::kKeyIds, "key_ids"},
                                    {EdgeSectionKind::kOffsets, "offsets"},
                                    {EdgeSectionKind::kPartners, "partners"},
                                    {EdgeSectionKind::kPerEdgeLsn, "per_edge_lsn"}};

StorageResult<std::optional<EdgePropertyStream>> open_stream(const EdgeSstReader& table, const std::string& name) {
  using Out = std::optional<EdgePropertyStream>;
  auto section = VELK_TRY(table.find_section(EdgeSectionKind::kPropertyColumn, name));
  if (!section) return Out();
  return Out(VELK_TRY(EdgePropertyStream::open(name, section->bytes, section->codec, table.footer().edge_count)));
}

StorageResult<std::optional<std::string>> next_of(std::optional<EdgePropertyStream>& stream, bool wanted) {
  if (!stream) return std::optional<std::string>();
  return stream->next_value(wanted);
}

}  // namespace

StorageResult<EdgeMergeCursor> EdgeMergeCursor::open(std::shared_ptr<const EdgeSstReader> table,
                                                     std::span<const std::string> properties) {
  const EdgeSstFooter& footer = table->footer();
  const uint8_t bits = footer.offsets_bits;
  if (bits != 24 && bits != 32 && bits != 40 && bits != 48)
    return inv(fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits));
  EdgeMergeCursor c;
  std::string_view* targets[] = {&c.key_ids_, &c.offsets_, &c.partner_blocks_, &c.lsns_};
  for (size_t i = 0; i < std::size(kMandatory); ++i) {
    auto section = VELK_TRY(table->find_section(kMandatory[i].kind));
    if (!section) return bad(fmt::format("edge SST missing mandatory section {}", kMandatory[i].name));
    *targets[i] = section->bytes;
  }
  if (auto tomb = VELK_TRY(table->find_section(EdgeSectionKind::kTombstones))) c.tombstones_ = tomb->bytes;
  c.key_count_ = footer.key_count;
  c.edge_count_ = footer.edge_count;
  c.offset_width_ = bits / 8;
  // Products are compared by division so that huge counts cannot wrap.
  if (c.key_ids_.size() % 16 != 0 || c.key_ids_.size() / 16 != c.key_count_)
    return bad(fmt::format("key_ids section is {} bytes for {} keys", c.key_ids_.size(), c.key_count_));
  if (c.lsns_.size() % 8 != 0 || c.lsns_.size() / 8 != c.edge_count_)
    return bad(fmt::format("per_edge_lsn section is {} bytes for {} edges", c.lsns_.size(), c.edge_count_));
  if (c.tombstones_ && c.tombstones_->size() < c.edge_count_ / 8 + (c.edge_count_ % 8 != 0))
    return bad(fmt::format("per_edge_tombstones section is {} bytes for {} edges", c.tombstones_->size(), c.edge_count_));
  if (table->degree_prefix().size() != c.key_count_ + 1) return inv("edge table degree prefix does not match its key count");
  c.decode_limit_ = VELK_TRY(edge_decode_max_bytes());

  c.overflow_ = VELK_TRY(open_stream(*table, std::string(kOverflowColumn)));
  for (const std::string& name : properties) c.properties_.push_back(Column{name, VELK_TRY(open_stream(*table, name))});
  for (const EdgeSection& s : footer.sections) {
    if (s.kind != EdgeSectionKind::kPropertyColumn || s.name.empty() || s.name == kOverflowColumn) continue;
    if (std::find(properties.begin(), properties.end(), s.name) != properties.end()) continue;
    const bool seen = std::any_of(c.undeclared_.begin(), c.undeclared_.end(), [&](const Column& u) { return u.name == s.name; });
    if (!seen) c.undeclared_.push_back(Column{s.name, VELK_TRY(open_stream(*table, s.name))});
  }
  c.table_ = std::move(table);
  VELK_TRY(c.load_key());
  return c;
}

StorageResult<void> EdgeMergeCursor::load_key() {
  partners_.clear();
  partner_position_ = 0;
  const std::vector<uint64_t>& prefix = table_->degree_prefix();
  // A key without partners holds no edge: step over it.
  while (partners_.empty() && key_index_ < key_count_) {
    current_key_ = key_at(key_ids_, 16 * key_index_);
    uint64_t at;
    if (__builtin_mul_overflow(key_index_, offset_width_, &at) || at > UINT64_MAX - offset_width_)
      return inv("offset read end overflows usize");
    const uint64_t offset = VELK_TRY(read_offset_row(offsets_, at, offset_width_));
    if (prefix[key_index_ + 1] < prefix[key_index_]) return inv("partner degree does not fit usize");
    auto block = VELK_TRY(PartnerBlock::decode(partner_blocks_, offset, prefix[key_index_ + 1] - prefix[key_index_],
                                               decode_limit_));
    partners_ = std::move(block.partners);
    if (partners_.empty()) ++key_index_;
  }
  if (!partners_.empty()) return {};
  // Exhausted: a column holding rows beyond the edges is damaged.
  if (overflow_) VELK_TRY(overflow_->check_end());
  for (std::vector<Column>* group : {&properties_, &undeclared_})
    for (Column& col : *group)
      if (col.stream) VELK_TRY(col.stream->check_end());
  return {};
}

StorageResult<void> EdgeMergeCursor::check_ordinal() const {
  // Partner blocks holding more partners than the table's edge count.
  if (edge_ordinal_ >= edge_count_)
    return bad(fmt::format("edge ordinal {} is beyond edge_count {}", edge_ordinal_, edge_count_));
  return {};
}

StorageResult<uint64_t> EdgeMergeCursor::current_lsn() const {
  VELK_TRY(check_ordinal());
  return byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(lsns_.data()) + 8 * edge_ordinal_);
}

StorageResult<std::optional<MergedEdgeRecord>> EdgeMergeCursor::pop(bool wanted) {
  using Out = std::optional<MergedEdgeRecord>;
  if (!has_current()) return inv("edge merge cursor popped past its end");
  MergedEdgeRecord r;
  r.lsn = VELK_TRY(current_lsn());
  if (tombstones_) r.tombstone = (static_cast<uint8_t>((*tombstones_)[edge_ordinal_ / 8]) >> (edge_ordinal_ % 8)) & 1;
  r.key = current_key_;
  r.partner = partners_[partner_position_];
  r.overflow = VELK_TRY(next_of(overflow_, wanted));
  r.properties.reserve(properties_.size());
  for (Column& col : properties_) r.properties.push_back(VELK_TRY(next_of(col.stream, wanted)));
  std::vector<std::optional<std::string>> extra;
  extra.reserve(undeclared_.size());
  for (Column& col : undeclared_) extra.push_back(VELK_TRY(next_of(col.stream, wanted && !r.tombstone)));

  ++partner_position_;
  ++edge_ordinal_;
  if (partner_position_ == partners_.size()) {
    ++key_index_;
    VELK_TRY(load_key());
  }
  if (!wanted) return Out();
  r.overflow = VELK_TRY(fold_overflow(std::move(r.overflow), extra));
  return Out(std::move(r));
}

StorageResult<std::optional<std::string>> EdgeMergeCursor::fold_overflow(
    std::optional<std::string> overflow, std::vector<std::optional<std::string>>& extra) const {
  if (std::none_of(extra.begin(), extra.end(), [](const auto& v) { return v.has_value(); })) return overflow;
  PropertyMap props;
  if (overflow) {
    auto parsed = properties_map_from_json(*overflow);
    if (!parsed) return bad(fmt::format("edge overflow decode: {}", parsed.error().to_string()));
    props = std::move(*parsed);
  }
  // The column's value wins over an overflow entry of the same name.
  for (size_t i = 0; i < extra.size(); ++i) {
    if (!extra[i]) continue;
    auto value = property_value_from_json(*extra[i]);
    if (!value) return bad(fmt::format("edge property '{}' decode: {}", undeclared_[i].name, value.error().to_string()));
    props.insert(undeclared_[i].name, std::move(*value));
  }
  std::string out;
  props.to_json(out);
  return std::optional<std::string>(std::move(out));
}

}  // namespace velk
