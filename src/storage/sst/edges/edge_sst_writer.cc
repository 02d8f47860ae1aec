#include "storage/sst/edges/edge_sst_writer.h"

#include <fmt/format.h>
#include <zstd.h>

#include <bit>
#include <cstring>
#include <span>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/record/value.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/edges/edge_spool_buffer.h"
#include "storage/sst/nodes/node_sst_decode.h"
#include "storage/zstd_context.h"

namespace velk {

namespace {

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

std::string_view key_view(const EdgeKey& k) { return {reinterpret_cast<const char*>(k.data()), 16}; }
std::string u64_bytes(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

uint64_t top_of(const EdgeKey& k) { return byte_codec::load_u64_le(k.data()); }

// A section spool ready for placement.
struct Piece {
  uint16_t kind = 0;
  std::string name;
  uint8_t codec = 0;
  SpoolFile file;  // rewound reader
  uint64_t length = 0;
};

}  // namespace

SpooledObject EdgeSstOutput::into_object() && {
  SpooledObject obj;
  obj.chunks.push_back(Bytes(std::move(header)));
  obj.files = std::move(files);
  obj.length = size;
  return obj;
}

// One property column: pages of at most 1024 rows and about 1 MiB of values.
// Rows are encoded into the page as they come, without a copy of each value.
class EdgePropertyColumnWriter {
 public:
  EdgePropertyColumnWriter(std::string name, bool compress) : name_(std::move(name)), compress_(compress) {}

  StorageResult<void> push(std::optional<std::string_view> value) {
    if (value) any_ = true;
    const uint64_t len = value ? value->size() : 0;
    if (rows_ != 0 && buffered_ + len > kPropertyPageMaxValueBytes) VELK_TRY(write_page());
    append_row(value);
    buffered_ = byte_codec::saturating_add(buffered_, len);
    if (total_ == UINT64_MAX) return inv("edge property row count exceeds u64");
    ++total_;
    if (rows_ >= kPropertyPageMaxRows || buffered_ >= kPropertyPageMaxValueBytes) VELK_TRY(write_page());
    return {};
  }

  // The finished section, none when every row was null.
  StorageResult<std::optional<Piece>> finish() {
    if (!any_) return std::optional<Piece>();
    VELK_TRY(write_page());
    if (entries_.size() != pages_) return inv("edge property directory spool length mismatch");
    const uint64_t shift = kPropertyPageHeaderBytes + kPropertyPageEntryBytes * uint64_t{pages_};
    std::string head;
    EdgePropertyPages::encode_header(head, pages_, total_);
    for (PropertyPageEntry e : entries_) {
      if (__builtin_add_overflow(e.payload_offset, shift, &e.payload_offset)) return inv("edge property page offset exceeds u64");
      EdgePropertyPages::encode_entry(head, e);
    }
    EdgeSpoolBuffer section;
    VELK_TRY(section.append(head));
    VELK_TRY(data_.for_each_piece(1, [&](std::string_view piece) { return section.append(piece); }));
    Piece p;
    p.kind = EdgeSectionKind::kPropertyColumn;
    p.name = name_;
    p.codec = compress_ ? 3 : 2;
    p.length = section.size();
    p.file = VELK_TRY(std::move(section).into_reader());
    return std::optional<Piece>(std::move(p));
  }

 private:
  // A page past its limits keeps no more bytes: write_page refuses it.
  void append_row(std::optional<std::string_view> value) {
    if (rows_ == 0) {
      raw_.clear();
      raw_.append(4, '\0');  // the row count, set when the page is written
      raw_len_ = 4;
      too_long_ = false;
    }
    ++rows_;
    raw_len_ = byte_codec::saturating_add(raw_len_, value ? 5 + value->size() : 1);
    if (value && value->size() > UINT32_MAX) too_long_ = true;
    if (too_long_ || raw_len_ > kPropertyPageLimit) return;
    EdgePropertyPages::encode_row(raw_, value);
  }

  StorageResult<void> write_page() {
    if (rows_ == 0) return {};
    if (rows_ > total_) return inv("edge property first-row underflow");
    if (too_long_) return inv(fmt::format("edge property '{}' value exceeds u32 bytes", name_));
    if (raw_len_ > kPropertyPageLimit)
      return inv(fmt::format("edge property '{}' page requires {} decoded bytes, above {}", name_, raw_len_, kPropertyPageLimit));
    const uint32_t count = static_cast<uint32_t>(rows_);
    std::memcpy(raw_.data(), &count, 4);
    std::string_view stored = raw_;
    if (compress_) {
      // The thread's context, not a fresh one per page: setting up a level-3
      // context costs about as much as compressing a page, and the frame is
      // the same (the simple call resets every parameter to the level's).
      packed_.resize(ZSTD_compressBound(raw_.size()));
      ZSTD_CCtx* cctx = zstd_context::thread_compressor();
      const size_t n = cctx ? ZSTD_compressCCtx(cctx, packed_.data(), packed_.size(), raw_.data(), raw_.size(), 3)
                            : ZSTD_compress(packed_.data(), packed_.size(), raw_.data(), raw_.size(), 3);
      if (ZSTD_isError(n)) return inv(fmt::format("edge property '{}' zstd encoder: {}", name_, ZSTD_getErrorName(n)));
      stored = std::string_view(packed_.data(), n);
    }
    PropertyPageEntry e;
    e.first_row = total_ - rows_;
    e.rows = count;
    e.payload_offset = data_.size();
    e.payload_length = stored.size();
    e.decoded_length = raw_.size();
    e.checksum = checksum::xxh3_64(stored);
    VELK_TRY(data_.append(stored));
    if (pages_ == UINT32_MAX) return inv("edge property page count exceeds u32");
    ++pages_;
    entries_.push_back(e);
    rows_ = 0;
    buffered_ = 0;
    return {};
  }

  std::string name_;
  bool compress_;
  EdgeSpoolBuffer data_;
  std::vector<PropertyPageEntry> entries_;
  // The page being filled: its row count, then its rows encoded.
  std::string raw_;
  uint64_t rows_ = 0;
  uint64_t raw_len_ = 4;
  bool too_long_ = false;
  // A page's compressed bytes, reused from page to page.
  std::string packed_;
  uint64_t buffered_ = 0;
  uint64_t total_ = 0;
  uint32_t pages_ = 0;
  bool any_ = false;
};

struct EdgeSstWriter::State {
  EdgeSstWriterOptions o;
  Uuid uuid;
  uint64_t max_split = 1024;
  uint32_t interval = 256;
  EdgeSpoolBuffer key_ids, raw_offsets, ordinals, blocks, lsns, tombstones, fence, current{1048576};
  uint64_t key_count = 0, edge_count = 0, tombstone_count = 0;
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  bool has_key = false;
  EdgeKey key{};
  bool has_partner = false;
  EdgeKey last_partner{};
  uint64_t degree = 0, split_cost = 0, prev_top = 0;
  EdgeKey min_key{}, max_key{};
  uint32_t fence_entries = 0;
  uint8_t tomb_byte = 0, tomb_bits = 0;
  bool ordinal_started = false;
  bool high_degree = false;
  DegreeHistogram histogram;
  BloomFilter bloom;
  // Overflow first, then one per declared name that can name a section.
  std::vector<EdgePropertyColumnWriter> columns;
  // Per declared name: its column, or none when the name is too long for a
  // section and its values go into "__overflow_json".
  std::vector<std::optional<size_t>> column_of;
  bool any_spilled = false;
  std::optional<EdgePointSidecarBuilder> sidecar;
  // Rows whose values were pushed; equal to edge_count at finish.
  uint64_t values_count = 0;

  StorageResult<void> close_key();
  StorageResult<std::optional<std::string>> overflow_text(const EdgeSstRecord& r) const;
};

EdgeSstWriter::EdgeSstWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
EdgeSstWriter::EdgeSstWriter(EdgeSstWriter&&) noexcept = default;
EdgeSstWriter& EdgeSstWriter::operator=(EdgeSstWriter&&) noexcept = default;
EdgeSstWriter::~EdgeSstWriter() = default;

const Uuid& EdgeSstWriter::uuid() const { return s_->uuid; }

EdgeSstWriter EdgeSstWriter::create(EdgeSstWriterOptions options) {
  auto s = std::make_unique<State>();
  s->o = std::move(options);
  s->uuid = s->o.uuid ? *s->o.uuid : Uuid::new_v7();
  s->max_split = s->o.max_split_degree.value_or(1024);
  s->interval = std::max<uint32_t>(s->o.fence_interval, 1);
  s->bloom = BloomFilter::with_capacity(s->o.expected_keys, s->o.bloom_bits_per_key);
  s->columns.emplace_back(std::string(kOverflowColumn), s->o.compress_property_pages);
  for (const std::string& name : s->o.property_names) {
    if (name.size() > 255) {
      s->column_of.emplace_back();
      s->any_spilled = true;
    } else {
      s->column_of.emplace_back(s->columns.size());
      s->columns.emplace_back(name, s->o.compress_property_pages);
    }
  }
  if (s->o.direction == EdgeSstDirection::Forward && s->o.point_sidecar) s->sidecar.emplace(EdgePointSidecarLimits::from_env(), s->o.edge_type);
  return EdgeSstWriter(std::move(s));
}

// The overflow text of an edge, with the values of declared names too long
// for a section merged in (the declared value wins, as on read).
StorageResult<std::optional<std::string>> EdgeSstWriter::State::overflow_text(const EdgeSstRecord& r) const {
  bool needed = false;
  for (size_t i = 0; i < column_of.size(); ++i) needed |= !column_of[i] && r.property_values[i].has_value();
  if (!needed) return r.overflow_json ? std::optional<std::string>(std::string(*r.overflow_json)) : std::nullopt;
  PropertyMap props;
  if (r.overflow_json) {
    auto m = properties_map_from_json(*r.overflow_json);
    if (!m) return inv(fmt::format("edge overflow decode: {}", m.error().to_string()));
    props = std::move(*m);
  }
  for (size_t i = 0; i < column_of.size(); ++i) {
    if (column_of[i] || !r.property_values[i]) continue;
    auto v = property_value_from_json(*r.property_values[i]);
    if (!v) return inv(fmt::format("edge declared property '{}' decode: {}", o.property_names[i], v.error().to_string()));
    props.insert(o.property_names[i], std::move(*v));
  }
  std::string out;
  props.to_json(out);
  return std::optional<std::string>(std::move(out));
}

StorageResult<void> EdgeSstWriter::push_edge(const EdgeSstRecord& r) { return push_edge(r, r.key, r.partner); }

StorageResult<void> EdgeSstWriter::push_edge(const EdgeSstRecord& r, const EdgeKey& key, const EdgeKey& partner) {
  std::optional<std::string> spilled = VELK_TRY(prepare_values(r, key, partner));
  VELK_TRY(push_topology(key, partner, r.lsn, r.tombstone));
  return push_prepared_values(r, std::move(spilled));
}

StorageResult<std::optional<std::string>> EdgeSstWriter::prepare_values(const EdgeSstRecord& r, const EdgeKey& key,
                                                                        const EdgeKey& partner) {
  State& s = *s_;
  if (r.property_values.size() != s.o.property_names.size())
    return inv(fmt::format("edge SST record carries {} declared properties; writer expects {} (edge_type {})",
                           r.property_values.size(), s.o.property_names.size(), s.o.edge_type));
  if (s.sidecar)
    VELK_TRY(s.sidecar->push(key, partner, r.lsn, r.tombstone, r.overflow_json, s.o.property_names, r.property_values));
  return s.any_spilled ? VELK_TRY(s.overflow_text(r)) : std::optional<std::string>();
}

StorageResult<void> EdgeSstWriter::push_topology(const EdgeKey& key, const EdgeKey& partner, uint64_t lsn,
                                                 bool tombstone) {
  State& s = *s_;
  if (s.has_key) {
    const int c = compare_keys(key.data(), s.key.data());
    if (c < 0) return inv("edge SST records must be sorted by key_id ascending");
    if (c == 0 && s.has_partner && compare_keys(partner.data(), s.last_partner.data()) <= 0)
      return inv("edge SST partners within a key must be sorted ascending and unique");
    if (c > 0) {
      VELK_TRY(s.close_key());
      s.key = key;
      s.bloom.insert(key);
    }
  } else {
    s.has_key = true;
    s.key = key;
    s.bloom.insert(key);
  }
  VELK_TRY(s.current.append(key_view(partner)));
  const uint64_t top = top_of(partner);
  const uint64_t delta = s.degree == 0 ? top : top - s.prev_top;
  if (__builtin_add_overflow(s.split_cost, varint::encoded_length(delta) + 8, &s.split_cost))
    return inv("edge partner split cost exceeds u64");
  s.prev_top = top;
  if (s.degree == UINT64_MAX) return inv("edge degree exceeds u64");
  ++s.degree;
  s.last_partner = partner;
  s.has_partner = true;
  VELK_TRY(s.lsns.append(u64_bytes(lsn)));
  if (tombstone) {
    s.tomb_byte |= uint8_t(1u << (s.edge_count % 8));
    ++s.tombstone_count;
  }
  if (++s.tomb_bits == 8) {
    VELK_TRY(s.tombstones.append(std::string_view(reinterpret_cast<const char*>(&s.tomb_byte), 1)));
    s.tomb_byte = 0;
    s.tomb_bits = 0;
  }
  s.min_lsn = std::min(s.min_lsn, lsn);
  s.max_lsn = std::max(s.max_lsn, lsn);
  ++s.edge_count;
  return {};
}

StorageResult<void> EdgeSstWriter::push_prepared_values(const EdgeSstRecord& r, std::optional<std::string> spilled) {
  State& s = *s_;
  ++s.values_count;
  VELK_TRY(s.columns[0].push(s.any_spilled ? std::optional<std::string_view>(spilled) : r.overflow_json.view()));
  for (size_t i = 0; i < s.column_of.size(); ++i)
    if (s.column_of[i]) VELK_TRY(s.columns[*s.column_of[i]].push(r.property_values[i]));
  return {};
}

StorageResult<void> EdgeSstWriter::push_overflow_values(std::optional<std::string_view> overflow_json) {
  State& s = *s_;
  if (!s.column_of.empty() || s.sidecar)
    return inv(fmt::format("edge SST writer for {} needs whole records", s.o.edge_type));
  ++s.values_count;
  return s.columns[0].push(overflow_json);
}

StorageResult<void> EdgeSstWriter::State::close_key() {
  if (!has_key || degree == 0) return {};
  if (degree >= (uint64_t{1} << 60)) return inv("dense edge bucket length exceeds u64");
  VELK_TRY(raw_offsets.append(u64_bytes(blocks.size())));
  const bool split = degree <= max_split && split_cost < 16 * degree;
  std::string out;
  varint::write_u64(out, degree);
  out.push_back(static_cast<char>(split ? kPartnerTagSplit : kPartnerTagDense));
  VELK_TRY(blocks.append(out));
  uint64_t prev = 0;
  bool first = true;
  VELK_TRY(current.for_each_piece(16, [&](std::string_view piece) -> StorageResult<void> {
    if (!split) return blocks.append(piece);
    out.clear();
    for (size_t at = 0; at < piece.size(); at += 16) {
      const uint64_t top = byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(piece.data()) + at);
      varint::write_u64(out, first ? top : top - prev);
      out.append(piece.substr(at + 8, 8));
      prev = top;
      first = false;
    }
    return blocks.append(out);
  }));
  if (degree > max_split) high_degree = true;
  histogram.add(degree);
  VELK_TRY(key_ids.append(key_view(key)));
  if (key_count % interval == 0) {
    uint64_t off;
    if (__builtin_mul_overflow(key_count, uint64_t{16}, &off)) off = UINT64_MAX;
    if (fence_entries == UINT32_MAX) return inv("edge fence entry count exceeds u32");
    VELK_TRY(fence.append(key_view(key)));
    VELK_TRY(fence.append(u64_bytes(off)));
    ++fence_entries;
  }
  ++key_count;
  if (!ordinal_started) {
    VELK_TRY(ordinals.append(u64_bytes(0)));
    ordinal_started = true;
  }
  VELK_TRY(ordinals.append(u64_bytes(edge_count)));
  if (key_count == 1) min_key = key;
  max_key = key;
  VELK_TRY(current.reset());
  has_partner = false;
  degree = 0;
  split_cost = 0;
  prev_top = 0;
  return {};
}

namespace {

// Places the pieces from offset 64 on, checksumming each whole and per page.
struct Placement {
  std::vector<EdgeSection> sections;
  PageChecksumDirectory directory;
  std::vector<SpoolFile> files;
  uint64_t end = 64;
};

StorageResult<void> place(Placement& pl, Piece piece, const char* end_message) {
  EdgeSection s;
  s.kind = piece.kind;
  s.name = std::move(piece.name);
  s.codec = piece.codec;
  s.offset = pl.end;
  s.length = piece.length;
  if (__builtin_add_overflow(pl.end, piece.length, &pl.end)) return inv(end_message);
  checksum::Xxh3Hasher whole;
  PageChecksumDirectory::Record rec{s.offset, s.length, {}};
  std::vector<uint8_t> page(kEdgeChecksumPageBytes);
  for (uint64_t at = 0; at < piece.length; at += kEdgeChecksumPageBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kEdgeChecksumPageBytes, piece.length - at));
    VELK_TRY(piece.file.read_at(at, std::span(page.data(), n)));
    const std::span<const uint8_t> bytes(page.data(), n);
    whole.update(bytes);
    if (rec.checksums.size() == UINT32_MAX) return inv("edge section page count exceeds u32");
    rec.checksums.push_back(checksum::xxh3_64(bytes));
  }
  s.xxh3 = whole.digest();
  pl.directory.records.push_back(std::move(rec));
  pl.sections.push_back(std::move(s));
  pl.files.push_back(std::move(piece.file));
  return {};
}

StorageResult<Piece> piece_of(uint16_t kind, EdgeSpoolBuffer&& buf) {
  Piece p;
  p.kind = kind;
  p.length = buf.size();
  p.file = VELK_TRY(std::move(buf).into_reader());
  return p;
}

StorageResult<Piece> piece_of_bytes(uint16_t kind, std::string_view bytes) {
  EdgeSpoolBuffer buf;
  VELK_TRY(buf.append(bytes));
  return piece_of(kind, std::move(buf));
}

}  // namespace

StorageResult<EdgeSstOutput> EdgeSstWriter::finish() && {
  State& s = *s_;
  if (s.values_count != s.edge_count)
    return inv(fmt::format("edge SST writer got values for {} edges and {} edges", s.values_count, s.edge_count));
  VELK_TRY(s.close_key());
  VELK_TRY(s.raw_offsets.append(u64_bytes(s.blocks.size())));
  if (!s.ordinal_started) VELK_TRY(s.ordinals.append(u64_bytes(0)));
  if (s.tomb_bits != 0) VELK_TRY(s.tombstones.append(std::string_view(reinterpret_cast<const char*>(&s.tomb_byte), 1)));

  const uint64_t partner_len = s.blocks.size();
  if (partner_len >= (uint64_t{1} << 48))
    return inv(fmt::format("edge partner section requires {} bytes; format v1 supports <2^48", partner_len));
  uint8_t bits = partner_len < (uint64_t{1} << 24) ? 24 : partner_len < (uint64_t{1} << 32) ? 32 : partner_len < (uint64_t{1} << 40) ? 40 : 48;
  if (s.o.min_offsets_bits > bits && s.o.min_offsets_bits <= 48 && s.o.min_offsets_bits % 8 == 0) bits = s.o.min_offsets_bits;
  const size_t width = bits / 8;
  EdgeSpoolBuffer offsets;
  VELK_TRY(s.raw_offsets.for_each_piece(8, [&](std::string_view piece) -> StorageResult<void> {
    std::string out;
    out.reserve(piece.size());
    for (size_t at = 0; at < piece.size(); at += 8) out.append(piece.substr(at, width));  // little-endian low bytes
    return offsets.append(out);
  }));

  Placement pl;
  VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kKeyIds, std::move(s.key_ids))), "edge SST section offsets exceed u64"));
  VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kOffsets, std::move(offsets))), "edge SST section offsets exceed u64"));
  VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kEdgeOrdinals, std::move(s.ordinals))), "edge SST section offsets exceed u64"));
  VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kPartners, std::move(s.blocks))), "edge SST section offsets exceed u64"));
  VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kPerEdgeLsn, std::move(s.lsns))), "edge SST section offsets exceed u64"));
  if (s.tombstone_count != 0)
    VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kTombstones, std::move(s.tombstones))), "edge SST section offsets exceed u64"));
  if (s.key_count > s.o.fence_min_keys) {
    EdgeSpoolBuffer fence;
    std::string head;
    const uint32_t interval = s.interval;
    head.append(reinterpret_cast<const char*>(&interval), 4);
    head.append(reinterpret_cast<const char*>(&s.fence_entries), 4);
    VELK_TRY(fence.append(head));
    VELK_TRY(s.fence.for_each_piece(24, [&](std::string_view piece) { return fence.append(piece); }));
    VELK_TRY(place(pl, VELK_TRY(piece_of(EdgeSectionKind::kFenceIndex, std::move(fence))), "edge SST section offsets exceed u64"));
  }
  bool has_properties = false;
  for (EdgePropertyColumnWriter& c : s.columns) {
    auto piece = VELK_TRY(c.finish());
    if (!piece) continue;
    has_properties = true;
    VELK_TRY(place(pl, std::move(*piece), "edge SST section offsets exceed u64"));
  }

  uint32_t flags = 0;
  if (has_properties) flags |= EdgeSstFlags::kHasProperties;
  if (s.tombstone_count != 0) flags |= EdgeSstFlags::kHasTombstones;
  if (s.high_degree) flags |= EdgeSstFlags::kHasHighDegreeKeys;
  if (s.o.direction == EdgeSstDirection::Inverse) flags |= EdgeSstFlags::kInverse;
  std::string header;
  EdgeSstHeader::make(s.o.edge_type, s.o.src_label, s.o.dst_label, flags).encode(header);

  const EdgeSstBinding binding = VELK_TRY(EdgeSstBinding::compute(s.uuid.bytes(), header, pl.sections));
  std::string binding_bytes;
  binding.encode(binding_bytes);
  VELK_TRY(place(pl, VELK_TRY(piece_of_bytes(EdgeSectionKind::kIdentityBinding, binding_bytes)), "edge SST binding end exceeds u64"));

  if (pl.directory.records.size() > UINT32_MAX) return inv("edge checksum section count exceeds u32");
  pl.directory.page_size = kEdgeChecksumPageBytes;
  uint64_t dir_len = 16;
  for (const auto& r : pl.directory.records)
    if (__builtin_add_overflow(dir_len, 20 + 8 * uint64_t(r.checksums.size()), &dir_len))
      return inv("edge checksum directory length exceeds u64");
  if (dir_len > kPageChecksumDirectoryLimit)
    return inv(fmt::format("page checksum directory requires {} bytes, above limit {}", dir_len, kPageChecksumDirectoryLimit));
  std::string dir_bytes;
  pl.directory.encode(dir_bytes);
  if (dir_bytes.size() != dir_len) return inv(fmt::format("edge checksum directory wrote {} bytes, expected {}", dir_bytes.size(), dir_len));
  {
    Piece dir = VELK_TRY(piece_of_bytes(EdgeSectionKind::kPageChecksumDirectory, dir_bytes));
    EdgeSection e;
    e.kind = EdgeSectionKind::kPageChecksumDirectory;
    e.offset = pl.end;
    e.length = dir_bytes.size();
    e.xxh3 = checksum::xxh3_64(dir_bytes);
    if (__builtin_add_overflow(pl.end, e.length, &pl.end)) return inv("edge SST page-directory end exceeds u64");
    pl.sections.push_back(std::move(e));
    pl.files.push_back(std::move(dir.file));
  }

  EdgeSstFooter footer;
  footer.sections = pl.sections;
  footer.key_count = s.key_count;
  footer.edge_count = s.edge_count;
  footer.offsets_bits = bits;
  footer.min_key = s.min_key;
  footer.max_key = s.max_key;
  footer.min_lsn = s.edge_count == 0 ? 0 : s.min_lsn;
  footer.max_lsn = s.max_lsn;
  footer.footer_value = s.o.footer_value;
  footer.footer_value_copy = s.o.footer_value;
  std::string footer_bytes;
  const uint64_t footer_len = VELK_TRY(footer.encode(footer_bytes));
  uint64_t size;
  if (__builtin_add_overflow(pl.end, footer_len, &size)) return inv("edge SST body length exceeds u64");
  pl.files.push_back(VELK_TRY(piece_of_bytes(0, footer_bytes)).file);

  EdgeSstOutput out;
  out.uuid = s.uuid;
  out.header = std::move(header);
  out.files = std::move(pl.files);
  out.size = size;
  out.key_count = s.key_count;
  out.edge_count = s.edge_count;
  out.tombstone_count = s.tombstone_count;
  out.min_key = s.min_key;
  out.max_key = s.max_key;
  out.min_lsn = footer.min_lsn;
  out.max_lsn = s.max_lsn;
  out.histogram = s.histogram;
  out.direction = s.o.direction;
  out.footer_value = s.o.footer_value;
  if (size >= kEdgeBloomMinTableBytes) out.bloom = std::move(s.bloom);
  if (s.sidecar) out.edge_point_sidecar = VELK_TRY(std::move(*s.sidecar).finish(s.edge_count));
  return out;
}

}  // namespace velk
