#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/record/native_filter_value.h"
#include "storage/search/version_table.h"

// Records shared by the footers of text v4 and vector v6 search segments, in
// the compact record form of core/byte_codec.h. Decoders take a reader over
// the footer bytes; every list reserves at most about 1 MiB ahead of its data.
namespace velk::search {

inline constexpr uint64_t kFooterWireLimit = 134217728;

// One stored block of a segment: a single zstd frame (28 bytes on the wire).
struct SearchBlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  uint64_t xxh3 = 0;

  bool operator==(const SearchBlockRef&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<SearchBlockRef> decode(byte_codec::ByteReader& r);
};

enum class FilterPostingEncoding : uint32_t { Sparse = 0, Dense = 1 };

// The posting of one filter value.
struct FilterValueRef {
  NativeFilterValue value{NativeFilterValue::Payload(false)};
  uint64_t cardinality = 0;
  FilterPostingEncoding encoding = FilterPostingEncoding::Sparse;
  SearchBlockRef block;

  bool operator==(const FilterValueRef&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<FilterValueRef> decode(byte_codec::ByteReader& r);
};

// The postings of one native-filter property, values strictly ascending.
struct FilterPropertyEntry {
  std::string name;
  uint64_t document_count = 0;  // ordinals the postings range over
  std::vector<FilterValueRef> values;

  bool operator==(const FilterPropertyEntry&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<FilterPropertyEntry> decode(byte_codec::ByteReader& r);
};

// What a segment footer must match in the manifest.
// Profile counters (core/profile.h) of the requests a search sends to open
// its objects (the HEAD before a segment, base or barrier is read) and of the
// footers, version headers and barrier records it decodes: a repeated search
// over the same manifest finds them all cached and adds to neither.
inline constexpr const char* kObjectOpenCounter = "search::object_open";
inline constexpr const char* kFooterDecodeCounter = "search::footer_decode";
// Version-table pages read from the object and decoded.
inline constexpr const char* kVersionPageReadCounter = "search::version_page_read";

struct SearchSegmentLineage {
  Uuid generation_id;
  std::string index_name;
  std::string catalog_signature;
  bool is_text = false;

  static SearchSegmentLineage of(const SearchLsmState& state);
  bool operator==(const SearchSegmentLineage&) const = default;
};

// Binds a segment object to its index generation, repeats its manifest
// segment reference and locates its version table.
struct SearchSegmentWireFooter {
  uint16_t version = 1;
  Uuid generation_id;
  std::string index_name;
  std::string catalog_signature;
  SearchSegmentRef segment;
  search_delta::SearchVersionTableRef version_table;

  bool operator==(const SearchSegmentWireFooter&) const = default;

  // Builds the footer of a new segment and checks it as a reader will.
  static StorageResult<SearchSegmentWireFooter> assemble(const SearchSegmentLineage& lineage,
                                                        const SearchSegmentRef& segment,
                                                        const search_delta::SearchVersionTableRef& version_table);
  // The first rule the footer breaks against the manifest, if any.
  StorageResult<void> check_lineage(const SearchSegmentLineage& lineage, const SearchSegmentRef& manifest) const;

  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<SearchSegmentWireFooter> decode(byte_codec::ByteReader& r);
};

// Element codecs shared with other footers.
void encode_uuid(byte_codec::ByteWriter& w, const Uuid& id);
byte_codec::CodecResult<Uuid> decode_uuid(byte_codec::ByteReader& r);
void encode_segment_ref(byte_codec::ByteWriter& w, const SearchSegmentRef& s);
byte_codec::CodecResult<SearchSegmentRef> decode_segment_ref(byte_codec::ByteReader& r);
void encode_segment_stats(byte_codec::ByteWriter& w, const SearchSegmentStats& s);
byte_codec::CodecResult<SearchSegmentStats> decode_segment_stats(byte_codec::ByteReader& r);
void encode_string_list(byte_codec::ByteWriter& w, const std::vector<std::string>& names);
byte_codec::CodecResult<std::vector<std::string>> decode_string_list(byte_codec::ByteReader& r);
// "Slice had bytes remaining after deserialization" unless the reader is done.
byte_codec::CodecResult<void> expect_end(const byte_codec::ByteReader& r);

}  // namespace velk::search
