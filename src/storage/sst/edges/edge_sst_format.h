#pragma once

// The edge table container: the 64-byte header, the section table and fixed
// tail of the footer, the identity binding and the page checksum directory.
// Decoders name the table "<edges>" in their Corrupted errors; readers that
// know the object put its path there instead.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "storage/storage_error.h"

namespace velk {

// A key or partner: a 16-byte node id, ordered as unsigned bytes.
using EdgeKey = std::array<uint8_t, 16>;

inline constexpr std::string_view kEdgesContext = "<edges>";
inline constexpr uint64_t kEdgeHeaderBytes = 64;
inline constexpr uint64_t kEdgeFooterTailBytes = 105;
inline constexpr uint64_t kEdgeTrailerBytes = 20;
inline constexpr uint64_t kEdgeSectionEntryBytes = 29;
inline constexpr uint64_t kEdgeBindingBytes = 40;
inline constexpr uint64_t kPageChecksumDirectoryLimit = 67108864;
inline constexpr uint8_t kEdgeFormatMajor = 1;
inline constexpr uint8_t kEdgeFormatMinor = 2;

// Corrupted at "<edges>".
StorageError edge_corrupted(std::string detail);

struct EdgeSectionKind {
  static constexpr uint16_t kKeyIds = 1;
  static constexpr uint16_t kOffsets = 2;
  static constexpr uint16_t kPartners = 3;
  static constexpr uint16_t kPerEdgeLsn = 4;
  static constexpr uint16_t kTombstones = 5;
  static constexpr uint16_t kFenceIndex = 6;
  static constexpr uint16_t kEdgeOrdinals = 7;
  static constexpr uint16_t kPageChecksumDirectory = 8;
  static constexpr uint16_t kIdentityBinding = 9;
  static constexpr uint16_t kPropertyColumn = 0x100;
};

struct EdgeSstFlags {
  static constexpr uint32_t kHasProperties = 0x1;
  static constexpr uint32_t kHasTombstones = 0x2;
  static constexpr uint32_t kHasHighDegreeKeys = 0x4;
  static constexpr uint32_t kInverse = 0x8;
};

struct EdgeSstHeader {
  EdgeKey edge_type_digest{};
  EdgeKey src_label_digest{};
  EdgeKey dst_label_digest{};
  uint32_t flags = 0;
  uint8_t format_major = kEdgeFormatMajor;
  uint8_t format_minor = kEdgeFormatMinor;
  uint16_t header_size = 64;

  // Format 1.2 with the three BLAKE3 digests (first 16 bytes).
  static EdgeSstHeader make(std::string_view edge_type, std::string_view src_label, std::string_view dst_label,
                            uint32_t flags);
  void encode(std::string& out) const;
  static StorageResult<EdgeSstHeader> decode(std::string_view object);
};

struct EdgeSection {
  std::string name;
  uint16_t kind = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t codec = 0;
  uint64_t xxh3 = 0;

  uint64_t end() const { return offset + length; }
  // Invariant "section name '{}' exceeds 255 bytes" for a long name.
  StorageResult<void> encode(std::string& out) const;
  bool operator==(const EdgeSection&) const = default;
};

struct EdgeSstFooter {
  std::vector<EdgeSection> sections;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  EdgeKey min_key{};
  EdgeKey max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t footer_value = 0;
  uint64_t footer_value_copy = 0;
  // Object length minus footer length (decoded footers only).
  uint64_t body_len = 0;

  // Appends the footer; returns its length.
  StorageResult<uint64_t> encode(std::string& out) const;
  // `footer_len` from the last 20 bytes of `bytes`.
  static StorageResult<uint32_t> decode_trailer(std::string_view bytes);
  // `footer` is the last footer_len bytes of an object of `object_len` bytes.
  static StorageResult<EdgeSstFooter> decode(uint64_t object_len, std::string_view footer);
};

struct OffsetsWidth {
  // Width code 0..3 (W = code + 3 bytes); Invariant for other bit counts.
  static StorageResult<uint8_t> from_bits(uint8_t offsets_bits);
};

struct PageChecksumDirectory {
  struct Record {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::vector<uint64_t> checksums;
  };
  uint32_t page_size = 65536;
  std::vector<Record> records;

  // The record covering [offset, offset + length), if any.
  const Record* find(uint64_t offset, uint64_t length) const;
  uint64_t memory_bytes() const;
  void encode(std::string& out) const;
  static StorageResult<PageChecksumDirectory> decode(std::string_view payload,
                                                     const std::vector<EdgeSection>& sections);
};

struct EdgeSstBinding {
  EdgeKey sst_uuid{};
  uint64_t header_xxh3 = 0;
  uint64_t section_root = 0;

  void encode(std::string& out) const;
  static StorageResult<EdgeSstBinding> decode(std::string_view payload);
  static StorageResult<EdgeSstBinding> compute(const EdgeKey& sst_uuid, std::string_view header64,
                                               const std::vector<EdgeSection>& sections);
  // Whether the binding's id differs from `expected_uuid`; with `check_uuid`
  // a difference is an error.
  static StorageResult<bool> verify(const EdgeSstBinding& binding, std::string_view header64,
                                    const std::vector<EdgeSection>& sections, bool check_uuid,
                                    const EdgeKey& expected_uuid);
};

// "0x" and four lower-case hex digits, as section kinds appear in messages.
std::string edge_kind_hex(uint16_t kind);

// Section lookups shared by both readers.
struct EdgeSstSections {
  // The single entry of `kind`: missing or duplicate is Corrupted.
  static StorageResult<const EdgeSection*> required(const std::vector<EdgeSection>& sections, uint16_t kind);
  static StorageResult<const EdgeSection*> optional(const std::vector<EdgeSection>& sections, uint16_t kind);
  // The first entry of `kind` (named `name` when not empty), or null.
  static const EdgeSection* first(const std::vector<EdgeSection>& sections, uint16_t kind,
                                  std::string_view name = {});
  // Checks sizes and presence against the footer; true for a v1.2 table.
  static StorageResult<bool> validate(const std::vector<EdgeSection>& sections, uint32_t flags,
                                      uint8_t format_minor, uint64_t key_count, uint64_t edge_count,
                                      uint64_t offset_width);
};

// The whole key-id section of an unfenced table, held resident.
StorageResult<void> check_unfenced_key_array(std::string_view key_ids, uint64_t key_count, const EdgeKey& min_key,
                                             const EdgeKey& max_key);

// The table id of an object named "<32 hex digits>-...", if it is so named.
std::optional<EdgeKey> sst_uuid_from_object_path(std::string_view path);

// Unsigned bytewise comparison of two 16-byte ids (the sign of memcmp's),
// as two big-endian words and inline: every pushed edge and every key
// search meets it.
inline int compare_keys(const uint8_t* a, const uint8_t* b) { return byte_codec::compare16(a, b); }
EdgeKey key_at(std::string_view bytes, size_t offset);
inline std::string_view key_view_of(const EdgeKey& k) { return {reinterpret_cast<const char*>(k.data()), 16}; }

}  // namespace velk
