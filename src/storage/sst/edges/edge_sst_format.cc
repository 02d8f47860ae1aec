#include "storage/sst/edges/edge_sst_format.h"

#include <fmt/format.h>

#include <cstring>

#include "core/blake3.h"
#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"
#include "core/uuid.h"

namespace velk {

namespace {

constexpr char kHeaderMagic[8] = {'K', 'P', 'E', 'D', 'G', 'E', 0, 0};
constexpr char kTrailerMagic[8] = {'K', 'P', 'E', 'D', 'G', 'E', '\xFE', '\xEF'};
constexpr std::string_view kBindingMagic = "KPEBND02";
constexpr std::string_view kDirectoryMagic = "KPEPGC02";

using byte_codec::load_u16_le;
using byte_codec::load_u32_le;
using byte_codec::load_u64_le;

const uint8_t* u8p(std::string_view s, size_t at = 0) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }

void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_key(std::string& out, const EdgeKey& k) { out.append(reinterpret_cast<const char*>(k.data()), 16); }

EdgeKey digest16(std::string_view text) {
  auto h = blake3::hash(text);
  EdgeKey out;
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

uint64_t xxh3(std::string_view s) { return checksum::xxh3_64(s); }

uint64_t saturating_end(uint64_t offset, uint64_t length) { return byte_codec::saturating_add(offset, length); }

}  // namespace

StorageError edge_corrupted(std::string detail) { return StorageError::corrupted(kEdgesContext, detail); }

std::string edge_kind_hex(uint16_t kind) { return fmt::format("0x{:04x}", kind); }

EdgeKey key_at(std::string_view bytes, size_t offset) {
  EdgeKey k;
  std::memcpy(k.data(), bytes.data() + offset, 16);
  return k;
}

EdgeSstHeader EdgeSstHeader::make(std::string_view edge_type, std::string_view src_label, std::string_view dst_label,
                                  uint32_t flags) {
  EdgeSstHeader h;
  h.edge_type_digest = digest16(edge_type);
  h.src_label_digest = digest16(src_label);
  h.dst_label_digest = digest16(dst_label);
  h.flags = flags;
  return h;
}

void EdgeSstHeader::encode(std::string& out) const {
  out.append(kHeaderMagic, 8);
  out.push_back(static_cast<char>(format_major));
  out.push_back(static_cast<char>(format_minor));
  put_u16(out, 64);
  put_u32(out, flags);
  put_key(out, edge_type_digest);
  put_key(out, src_label_digest);
  put_key(out, dst_label_digest);
}

StorageResult<EdgeSstHeader> EdgeSstHeader::decode(std::string_view object) {
  if (object.size() < 64) return std::unexpected(edge_corrupted(fmt::format("edge SST header truncated ({} bytes)", object.size())));
  if (std::memcmp(object.data(), kHeaderMagic, 8) != 0) return std::unexpected(edge_corrupted("edge SST header magic mismatch"));
  EdgeSstHeader h;
  h.format_major = static_cast<uint8_t>(object[8]);
  h.format_minor = static_cast<uint8_t>(object[9]);
  h.header_size = load_u16_le(u8p(object, 10));
  h.flags = load_u32_le(u8p(object, 12));
  if (h.format_major != 1) return std::unexpected(edge_corrupted(fmt::format("unsupported edge SST format_major={}", h.format_major)));
  if (h.format_minor >= 3) return std::unexpected(edge_corrupted(fmt::format("unsupported edge SST format_minor={}", h.format_minor)));
  if (h.header_size != 64) return std::unexpected(edge_corrupted(fmt::format("edge SST header_size={} != {}", h.header_size, 64)));
  if (h.flags >= 16)
    return std::unexpected(edge_corrupted(fmt::format("edge SST sets unknown reserved flag bits in 0x{:08x}", h.flags)));
  h.edge_type_digest = key_at(object, 16);
  h.src_label_digest = key_at(object, 32);
  h.dst_label_digest = key_at(object, 48);
  return h;
}

StorageResult<void> EdgeSection::encode(std::string& out) const {
  if (name.size() > 255) return std::unexpected(StorageError::invariant(fmt::format("section name '{}' exceeds 255 bytes", name)));
  put_u16(out, kind);
  put_u64(out, offset);
  put_u64(out, length);
  out.push_back(static_cast<char>(codec));
  out.push_back('\0');
  put_u64(out, xxh3);
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  return {};
}

StorageResult<uint64_t> EdgeSstFooter::encode(std::string& out) const {
  if (sections.size() > UINT32_MAX) return std::unexpected(StorageError::invariant("edge footer section count exceeds u32"));
  const size_t start = out.size();
  for (const EdgeSection& s : sections) VELK_TRY(s.encode(out));
  put_u32(out, static_cast<uint32_t>(sections.size()));
  put_u64(out, key_count);
  put_u64(out, edge_count);
  out.push_back(static_cast<char>(offsets_bits));
  put_key(out, min_key);
  put_key(out, max_key);
  put_u64(out, min_lsn);
  put_u64(out, max_lsn);
  put_u64(out, footer_value);
  put_u64(out, footer_value_copy);
  put_u64(out, xxh3(std::string_view(out).substr(start)));
  const size_t len_at = out.size();
  put_u32(out, 0);
  out.append(kTrailerMagic, 8);
  const uint64_t len = out.size() - start;
  if (len > UINT32_MAX) {
    out.resize(start);
    return std::unexpected(StorageError::invariant("encoded edge footer length exceeds u32"));
  }
  const uint32_t len32 = static_cast<uint32_t>(len);
  std::memcpy(out.data() + len_at, &len32, 4);
  return len;
}

StorageResult<uint32_t> EdgeSstFooter::decode_trailer(std::string_view bytes) {
  if (bytes.size() < kEdgeTrailerBytes)
    return std::unexpected(edge_corrupted(fmt::format("edge SST footer trailer truncated ({} bytes)", bytes.size())));
  if (std::memcmp(bytes.data() + bytes.size() - 8, kTrailerMagic, 8) != 0)
    return std::unexpected(edge_corrupted("edge SST footer magic mismatch"));
  const uint32_t len = load_u32_le(u8p(bytes, bytes.size() - 12));
  if (len < kEdgeTrailerBytes)
    return std::unexpected(edge_corrupted(fmt::format("footer_len {} is smaller than trailer length {}", len, kEdgeTrailerBytes)));
  return len;
}

StorageResult<EdgeSstFooter> EdgeSstFooter::decode(uint64_t object_len, std::string_view footer) {
  const uint64_t n = footer.size();
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  if (n > object_len || object_len - n < 64)
    return bad(fmt::format("footer starts at {}, before {}-byte edge header", n > object_len ? 0 : object_len - n, 64));
  const uint64_t body = object_len - n;
  if (n < kEdgeTrailerBytes) return bad(fmt::format("edge SST footer trailer truncated ({} bytes)", n));
  if (xxh3(footer.substr(0, n - 20)) != load_u64_le(u8p(footer, n - 20))) return bad("edge SST footer xxhash mismatch");
  if (n < kEdgeFooterTailBytes) return bad("footer body too small to contain the fixed tail");
  const uint64_t tail = n - kEdgeFooterTailBytes;
  const uint8_t* t = u8p(footer, tail);
  EdgeSstFooter f;
  const uint32_t count = load_u32_le(t);
  if (uint64_t{count} * kEdgeSectionEntryBytes > tail)
    return bad(fmt::format("section_count {} cannot fit in {}-byte footer table", count, tail));
  f.key_count = load_u64_le(t + 4);
  f.edge_count = load_u64_le(t + 12);
  f.offsets_bits = t[20];
  std::memcpy(f.min_key.data(), t + 21, 16);
  std::memcpy(f.max_key.data(), t + 37, 16);
  f.min_lsn = load_u64_le(t + 53);
  f.max_lsn = load_u64_le(t + 61);
  f.footer_value = load_u64_le(t + 69);
  f.footer_value_copy = load_u64_le(t + 77);
  f.body_len = body;
  f.sections.reserve(count);
  uint64_t cur = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (cur + kEdgeSectionEntryBytes > tail) return bad("section table ended before declared count");
    const uint8_t* e = u8p(footer, cur);
    EdgeSection s;
    s.kind = load_u16_le(e);
    s.offset = load_u64_le(e + 2);
    s.length = load_u64_le(e + 10);
    s.codec = e[18];
    s.xxh3 = load_u64_le(e + 20);
    const uint8_t name_len = e[28];
    if (cur + kEdgeSectionEntryBytes + name_len > n) return bad("section entry name truncated");
    std::string_view name = footer.substr(cur + kEdgeSectionEntryBytes, name_len);
    if (auto err = utf8_error_text(name)) return bad(fmt::format("section entry name not utf-8: {}", *err));
    s.name = std::string(name);
    cur += kEdgeSectionEntryBytes + name_len;
    f.sections.push_back(std::move(s));
  }
  if (cur != tail) return bad(fmt::format("section table ended at {}, expected {}", cur, tail));
  for (size_t i = 0; i < f.sections.size(); ++i) {
    const EdgeSection& s = f.sections[i];
    if (i > 0 && s.offset < f.sections[i - 1].offset)
      return bad(fmt::format("section table not sorted by offset: entry {} at {} precedes entry {} at {}", i, s.offset, i - 1,
                             f.sections[i - 1].offset));
    uint64_t end;
    if (__builtin_add_overflow(s.offset, s.length, &end)) return bad(fmt::format("section '{}' offset+length overflow", s.name));
    if (s.offset < 64 || end > body)
      return bad(fmt::format("section '{}' [{}, {}) outside of file body [{}, {})", s.name, s.offset, end, 64, body));
    if (i > 0 && s.offset < f.sections[i - 1].end())
      return bad(fmt::format("section '{}' overlaps a prior section: starts at {} but body before it ends at {}", s.name,
                             s.offset, f.sections[i - 1].end()));
  }
  return f;
}

StorageResult<uint8_t> OffsetsWidth::from_bits(uint8_t bits) {
  const uint8_t rotated = static_cast<uint8_t>(bits - 24);
  const uint8_t code = static_cast<uint8_t>((rotated >> 3) | (rotated << 5));
  if (code >= 4)
    return std::unexpected(StorageError::invariant(fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits)));
  return code;
}

const PageChecksumDirectory::Record* PageChecksumDirectory::find(uint64_t offset, uint64_t length) const {
  for (const Record& r : records)
    if (r.offset == offset && r.length == length) return &r;
  return nullptr;
}

uint64_t PageChecksumDirectory::memory_bytes() const {
  uint64_t total = sizeof(*this);
  for (const Record& r : records) total += sizeof(Record) + 8 * r.checksums.size();
  return total;
}

void PageChecksumDirectory::encode(std::string& out) const {
  out.append(kDirectoryMagic);
  put_u32(out, page_size);
  put_u32(out, static_cast<uint32_t>(records.size()));
  for (const Record& r : records) {
    put_u64(out, r.offset);
    put_u64(out, r.length);
    put_u32(out, static_cast<uint32_t>(r.checksums.size()));
    for (uint64_t c : r.checksums) put_u64(out, c);
  }
}

StorageResult<PageChecksumDirectory> PageChecksumDirectory::decode(std::string_view payload,
                                                                   const std::vector<EdgeSection>& sections) {
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  if (payload.size() < 16) return bad("page checksum directory header truncated");
  if (payload.substr(0, 8) != kDirectoryMagic) return bad("page checksum directory magic mismatch");
  PageChecksumDirectory d;
  d.page_size = load_u32_le(u8p(payload, 8));
  if (d.page_size < 4096 || d.page_size > 1048576 || (d.page_size & (d.page_size - 1)) != 0)
    return bad(fmt::format("edge checksum page size {} must be a power of two in [{}, {}]", d.page_size, 4096, 1048576));
  const uint32_t count = load_u32_le(u8p(payload, 12));
  std::vector<const EdgeSection*> covered;
  for (const EdgeSection& s : sections)
    if (s.kind != EdgeSectionKind::kPageChecksumDirectory) covered.push_back(&s);
  if (count != covered.size())
    return bad(fmt::format("page checksum directory covers {} sections, footer requires {}", count, covered.size()));
  if (payload.size() < 16 + 20 * uint64_t{count}) return bad("page checksum directory cannot contain its declared section records");
  d.records.reserve(count);
  uint64_t cur = 16;
  for (const EdgeSection* s : covered) {
    if (payload.size() - cur < 20) return bad("page checksum section record truncated");
    Record r;
    r.offset = load_u64_le(u8p(payload, cur));
    r.length = load_u64_le(u8p(payload, cur + 8));
    const uint32_t pages = load_u32_le(u8p(payload, cur + 16));
    cur += 20;
    if (r.offset != s->offset || r.length != s->length)
      return bad(fmt::format("page checksum target [{}, {}) does not match footer section kind {} [{}, {})", r.offset,
                             saturating_end(r.offset, r.length), edge_kind_hex(s->kind), s->offset,
                             saturating_end(s->offset, s->length)));
    const uint64_t expected = r.length / d.page_size + (r.length % d.page_size != 0 ? 1 : 0);
    if (pages != expected)
      return bad(fmt::format("page checksum count {} for section kind {} != ceil({}/{}) ({})", pages, edge_kind_hex(s->kind),
                             r.length, d.page_size, expected));
    if ((payload.size() - cur) / 8 < pages) return bad("page checksum values truncated");
    r.checksums.resize(pages);
    for (uint32_t i = 0; i < pages; ++i, cur += 8) r.checksums[i] = load_u64_le(u8p(payload, cur));
    d.records.push_back(std::move(r));
  }
  if (cur != payload.size()) return bad(fmt::format("page checksum directory has {} trailing bytes", payload.size() - cur));
  return d;
}

void EdgeSstBinding::encode(std::string& out) const {
  out.append(kBindingMagic);
  put_key(out, sst_uuid);
  put_u64(out, header_xxh3);
  put_u64(out, section_root);
}

StorageResult<EdgeSstBinding> EdgeSstBinding::decode(std::string_view payload) {
  if (payload.size() != kEdgeBindingBytes)
    return std::unexpected(edge_corrupted(fmt::format("edge SST binding length {} != {}", payload.size(), kEdgeBindingBytes)));
  if (payload.substr(0, 8) != kBindingMagic) return std::unexpected(edge_corrupted("edge SST binding magic mismatch"));
  EdgeSstBinding b;
  b.sst_uuid = key_at(payload, 8);
  b.header_xxh3 = load_u64_le(u8p(payload, 24));
  b.section_root = load_u64_le(u8p(payload, 32));
  return b;
}

StorageResult<EdgeSstBinding> EdgeSstBinding::compute(const EdgeKey& sst_uuid, std::string_view header64,
                                                      const std::vector<EdgeSection>& sections) {
  EdgeSstBinding b;
  b.sst_uuid = sst_uuid;
  b.header_xxh3 = xxh3(header64.substr(0, 64));
  checksum::Xxh3Hasher h;
  std::string entry;
  for (const EdgeSection& s : sections) {
    if (s.kind == EdgeSectionKind::kPageChecksumDirectory || s.kind == EdgeSectionKind::kIdentityBinding) continue;
    entry.clear();
    VELK_TRY(s.encode(entry));
    h.update(entry);
  }
  b.section_root = h.digest();
  return b;
}

StorageResult<bool> EdgeSstBinding::verify(const EdgeSstBinding& binding, std::string_view header64,
                                           const std::vector<EdgeSection>& sections, bool check_uuid,
                                           const EdgeKey& expected_uuid) {
  auto again = VELK_TRY(compute(binding.sst_uuid, header64, sections));
  if (again.header_xxh3 != binding.header_xxh3) return std::unexpected(edge_corrupted("edge SST binding header checksum mismatch"));
  if (again.section_root != binding.section_root) return std::unexpected(edge_corrupted("edge SST binding section-root mismatch"));
  const bool differs = binding.sst_uuid != expected_uuid;
  if (check_uuid && differs) return std::unexpected(edge_corrupted("edge SST binding UUID does not match immutable object path"));
  return differs;
}

StorageResult<const EdgeSection*> EdgeSstSections::required(const std::vector<EdgeSection>& sections, uint16_t kind) {
  auto found = VELK_TRY(optional(sections, kind));
  if (!found) return std::unexpected(edge_corrupted(fmt::format("edge SST missing mandatory section kind {}", edge_kind_hex(kind))));
  return found;
}

StorageResult<const EdgeSection*> EdgeSstSections::optional(const std::vector<EdgeSection>& sections, uint16_t kind) {
  const EdgeSection* found = nullptr;
  for (const EdgeSection& s : sections) {
    if (s.kind != kind) continue;
    if (found) return std::unexpected(edge_corrupted(fmt::format("edge SST contains duplicate section kind {}", edge_kind_hex(kind))));
    found = &s;
  }
  return found;
}

const EdgeSection* EdgeSstSections::first(const std::vector<EdgeSection>& sections, uint16_t kind, std::string_view name) {
  for (const EdgeSection& s : sections)
    if (s.kind == kind && (name.empty() || s.name == name)) return &s;
  return nullptr;
}

StorageResult<bool> EdgeSstSections::validate(const std::vector<EdgeSection>& sections, uint32_t flags,
                                              uint8_t format_minor, uint64_t k, uint64_t e, uint64_t w) {
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  const EdgeSection* topo[5] = {};
  for (uint16_t kind : {EdgeSectionKind::kKeyIds, EdgeSectionKind::kOffsets, EdgeSectionKind::kPartners,
                        EdgeSectionKind::kPerEdgeLsn}) {
    topo[kind] = VELK_TRY(required(sections, kind));
    if (topo[kind]->codec != 0)
      return bad(fmt::format("topology section kind {} uses unsupported codec {}", edge_kind_hex(kind), topo[kind]->codec));
  }
  if (k > (uint64_t{1} << 60) - 1) return std::unexpected(StorageError::invariant("key_ids length overflows u64"));
  if (topo[1]->length != k * 16) return bad(fmt::format("key_ids length {} != key_count*16 ({})", topo[1]->length, k * 16));
  // k < 2^60 and w <= 6 keep (k + 1) * w in range.
  if (topo[2]->length != (k + 1) * w)
    return bad(fmt::format("offsets length {} != (key_count+1)*{} ({})", topo[2]->length, w, (k + 1) * w));
  if (e > (uint64_t{1} << 61) - 1) return std::unexpected(StorageError::invariant("per-edge LSN length overflows u64"));
  if (topo[4]->length != e * 8) return bad(fmt::format("per_edge_lsn length {} != edge_count*8 ({})", topo[4]->length, e * 8));
  if (k > e) return bad(fmt::format("key_count {} exceeds edge_count {}", k, e));
  const EdgeSection* tomb = VELK_TRY(optional(sections, EdgeSectionKind::kTombstones));
  if ((tomb != nullptr) != ((flags & EdgeSstFlags::kHasTombstones) != 0))
    return bad("HAS_TOMBSTONES flag and tombstone section presence disagree");
  if (tomb) {
    if (tomb->codec != 0) return bad("tombstone section must be uncompressed");
    if (tomb->length != (e + 7) / 8) return bad(fmt::format("tombstone length {} != ceil(edge_count/8) ({})", tomb->length, (e + 7) / 8));
  }
  const EdgeSection* fence = VELK_TRY(optional(sections, EdgeSectionKind::kFenceIndex));
  if (fence && fence->codec != 0) return bad("fence index must be uncompressed");
  const EdgeSection* ords = VELK_TRY(optional(sections, EdgeSectionKind::kEdgeOrdinals));
  if (ords) {
    if (ords->codec != 0) return bad("edge ordinal section must be uncompressed");
    if (ords->length != (k + 1) * 8) return bad(fmt::format("edge ordinal length {} != (key_count+1)*8 ({})", ords->length, (k + 1) * 8));
  }
  const EdgeSection* dir = VELK_TRY(optional(sections, EdgeSectionKind::kPageChecksumDirectory));
  if (dir) {
    if (dir->codec != 0 || !dir->name.empty()) return bad("page checksum directory must be unnamed and uncompressed");
    if (dir->length > kPageChecksumDirectoryLimit)
      return bad(fmt::format("page checksum directory length {} exceeds limit {}", dir->length, kPageChecksumDirectoryLimit));
  }
  if (format_minor < 2) return false;
  if (!ords) return bad("edge SST v1.2 is missing its edge ordinal section");
  if (!dir) return bad("edge SST v1.2 is missing its page checksum directory");
  return true;
}

StorageResult<void> check_unfenced_key_array(std::string_view key_ids, uint64_t k, const EdgeKey& min_key,
                                             const EdgeKey& max_key) {
  if (k > (uint64_t{1} << 60) - 1) return std::unexpected(StorageError::invariant("unfenced key array length does not fit usize"));
  if (key_ids.size() != k * 16) return std::unexpected(edge_corrupted("unfenced key array has unexpected length"));
  if (k == 0) return {};
  const uint8_t* p = u8p(key_ids);
  for (uint64_t i = 0; i + 1 < k; ++i)
    if (compare_keys(p + 16 * i, p + 16 * (i + 1)) >= 0) return std::unexpected(edge_corrupted("key_ids are not strictly increasing"));
  if (compare_keys(p, min_key.data()) != 0 || compare_keys(p + 16 * (k - 1), max_key.data()) != 0)
    return std::unexpected(edge_corrupted("key_ids endpoints disagree with footer min/max"));
  return {};
}

std::optional<EdgeKey> sst_uuid_from_object_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  if (auto dash = path.find('-'); dash != std::string_view::npos) path = path.substr(0, dash);
  if (path.size() != 32) return std::nullopt;
  auto id = Uuid::parse(path);
  if (!id) return std::nullopt;
  return id->bytes();
}

}  // namespace velk
