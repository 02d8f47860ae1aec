#pragma once

// Verifying one text v4 delta segment before a DeltaRun merges it: the
// object must be the one its descriptor names and must agree with its own
// footer throughout (framing, version table, every document record against
// the version table, postings and their digest, filter postings, term
// order). A damaged object is Corrupted at the descriptor's path.

#include <cstdint>
#include <memory>

#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search/text_v4_reader.h"
#include "storage/search/version_reader.h"
#include "storage/search_lsm/delta_run_source.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::runtime {
class Runtime;
}

namespace velk {

// A verified source, kept by the merge until it ends.
struct TextDeltaRunSource {
  SearchSegmentRef segment;
  SstDescriptor descriptor;
  // The opened object (its footer, and the reader every later read uses).
  std::shared_ptr<const text_v4::TextV4Segment> object;
  search_delta::SearchVersionTable versions;
};

// Verifies `segment` of the captured `state`, stored as `descriptor`, and
// adds the descriptor's size to `input_bytes`. Errors of the selection
// (not a text v4 delta, "text DeltaRun selected a non-FT4 delta source";
// the byte total overflowing) and of opening the object come back as they
// are; every later fault as Corrupted {descriptor path, its display text}.
StorageResult<TextDeltaRunSource> verify_text_delta_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor, const StoreHandle& store,
                                                           std::uint64_t& input_bytes);

// Checks the posting frames one after another on the calling thread even
// where a pool is given, as before they were checked side by side.
inline constexpr const char* kDeltaVerifySeriallyVar = "VELKDB_TEXT_DELTA_VERIFY_SERIAL";

// Copies every document record the check reads, even from a source that
// could lend them, as before records were lent.
inline constexpr const char* kDocumentCheckCopiesVar = "VELKDB_TEXT_DOCUMENT_CHECK_COPIES";

// The same checks over the object already opened as `reader`; without
// `decode_postings`, posting blocks are checked by their references'
// checksums and ordinal ranges only, not decoded, and with `pool` their
// frames are checked side by side on it (the same first error).
StorageResult<TextDeltaRunSource> verify_text_delta_object(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor,
                                                           std::shared_ptr<RangeSource> reader,
                                                           bool decode_postings = true,
                                                           runtime::Runtime* pool = nullptr);

}  // namespace velk
