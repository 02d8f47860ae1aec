#include "storage/lsm/equality_index_build.h"

#include "core/checksum.h"

namespace velk {

namespace {

constexpr size_t kPostingMemoryBytes = 65536;

}  // namespace

StorageError equality_posting_limit_error() {
  return StorageError::precondition("one equality posting exceeds the 4 GiB PagedV2 wire limit");
}

EqualityPosting::EqualityPosting(uint32_t ordinal, std::string key, SpoolFile& spill)
    : ordinal_(ordinal), key_(std::move(key)), spill_(&spill) {}

StorageResult<void> EqualityPosting::push_node(const IndexNodeKey& id) {
  if (length_ > UINT64_MAX - 16) return std::unexpected(StorageError::invariant("equality posting length exceeds u64"));
  if (length_ + 16 >= (uint64_t{1} << 32)) return std::unexpected(equality_posting_limit_error());
  crc_ = checksum::crc32_update(crc_, id);
  buffer_.append(reinterpret_cast<const char*>(id.data()), 16);
  length_ += 16;
  if (buffer_.size() >= kPostingMemoryBytes) {
    VELK_TRY(spill_->write_all(buffer_));
    spilled_ += buffer_.size();
    buffer_.clear();
  }
  return {};
}

StorageResult<void> EqualityPosting::write_into(PostingIndexes& indexes) && {
  PagedIndexBuilder& builder = indexes.builders[ordinal_];
  std::optional<LegacyPropertySidecarWriter>* legacy =
      ordinal_ < indexes.legacy.size() && indexes.legacy[ordinal_] ? &indexes.legacy[ordinal_] : nullptr;
  if (spilled_ == 0) {
    VELK_TRY(builder.push_external_value(key_, buffer_));
    if (legacy) VELK_TRY((*legacy)->push_posting_entry(key_, buffer_));
  } else {
    VELK_TRY(spill_->write_all(buffer_));
    VELK_TRY(spill_->rewind());
    VELK_TRY(builder.push_external_stream(key_, spill_->fd(), length_, crc_));
    if (legacy) VELK_TRY((*legacy)->push_posting_entry(key_, *spill_, length_, {}));
    VELK_TRY(spill_->truncate());
  }
  uint64_t& distinct = indexes.distinct[ordinal_];
  if (distinct == UINT64_MAX)
    return std::unexpected(StorageError::invariant("equality distinct-value count exceeds u64"));
  ++distinct;
  return {};
}

PostingIndexes PostingIndexes::create(size_t count) {
  PostingIndexes out;
  out.builders.reserve(count);
  for (size_t p = 0; p < count; ++p) out.builders.emplace_back(PagedIndexKind::Equality);
  out.distinct.assign(count, 0);
  return out;
}

StorageResult<void> write_postings(SortedScratchStream& stream, PostingIndexes& indexes,
                                   std::string_view out_of_range) {
  SpoolFile spill;
  std::optional<EqualityPosting> open;
  for (;;) {
    std::optional<ScratchRecord> rec = VELK_TRY(stream.next());
    if (!rec) break;
    if (rec->ordinal >= indexes.builders.size()) return std::unexpected(StorageError::invariant(out_of_range));
    if (!open || open->ordinal() != rec->ordinal || open->key() != rec->key) {
      if (open) VELK_TRY(std::move(*open).write_into(indexes));
      open.emplace(rec->ordinal, std::move(rec->key), spill);
    }
    VELK_TRY(open->push_node(rec->id));
  }
  if (open) VELK_TRY(std::move(*open).write_into(indexes));
  stream.release();
  return {};
}

StorageResult<IndexBuildOutput<EqualityIndexDescriptor>> build_equality_property_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix) {
  const size_t n = scratch.properties.size();
  SortedScratchStream stream = VELK_TRY(std::move(scratch.sorter).finish());
  PostingIndexes indexes = PostingIndexes::create(n);
  indexes.legacy.resize(n);
  const std::optional<uint64_t> limit = VELK_TRY(legacy_property_index_max_bytes());
  if (limit)
    for (size_t p = 0; p < n; ++p)
      if (scratch.is_complete(p)) indexes.legacy[p].emplace(VELK_TRY(LegacyPropertySidecarWriter::open(*limit)));

  VELK_TRY(write_postings(stream, indexes, "equality-index scratch property ordinal is out of range"));

  IndexBuildOutput<EqualityIndexDescriptor> out;
  for (size_t p = 0; p < n; ++p) {
    const std::string& name = scratch.properties[p];
    const std::string part = property_name_part(name);
    const bool complete = scratch.is_complete(p);
    std::optional<PagedIndexSpooled> paged;
    if (complete) paged = VELK_TRY(finish_publishable(indexes.builders[p]));

    EqualityIndexDescriptor d;
    d.property = name;
    d.distinct_values = indexes.distinct[p];
    d.key_encoding = EqualityKeyEncoding::ScalarV1;
    d.mixed_type_complete = complete;
    d.all_kinds = true;
    // Kept without any object too: readers then scan for this property.
    VELK_TRY(place_property_objects(d, indexes.legacy[p], std::move(paged),
                                    index_object_place(store, level, sst_id, name_suffix, "eqidx", part, "bin"),
                                    index_object_place(store, level, sst_id, name_suffix, "eqidx", part, "pidx"),
                                    out.uploads));
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace velk
