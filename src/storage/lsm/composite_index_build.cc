#include "storage/lsm/composite_index_build.h"

#include "storage/lsm/equality_index_build.h"

namespace velk {

StorageResult<IndexBuildOutput<CompositeEqualityIndexDescriptor>> build_composite_equality_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix) {
  const size_t n = scratch.composites.size();
  SortedScratchStream stream = VELK_TRY(std::move(scratch.sorter).finish());
  PostingIndexes indexes = PostingIndexes::create(n);

  VELK_TRY(write_postings(stream, indexes, "composite-index scratch ordinal is out of range"));

  IndexBuildOutput<CompositeEqualityIndexDescriptor> out;
  for (size_t p = 0; p < n; ++p) {
    CompositeEqualityIndexDescriptor d;
    d.properties = scratch.composites[p];
    d.distinct_values = indexes.distinct[p];
    d.mixed_type_complete = true;
    d.key_encoding = CompositeKeyEncoding::TupleV1;
    d.format = IndexFormat::PagedV1;
    std::optional<PagedIndexSpooled> paged = VELK_TRY(finish_publishable(indexes.builders[p]));
    if (!paged) {
      d.paged_build_unsupported = true;
    } else {
      const IndexObjectPlace place = index_object_place(store, level, sst_id, name_suffix, "eqtix",
                                                        composite_name_part(d.properties), "pidx");
      d.path = place.relative_path;
      d.size_bytes = paged->total_size;
      out.uploads.push_back(spooled_upload(place, std::move(*paged).into_object()));
    }
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

}  // namespace velk
