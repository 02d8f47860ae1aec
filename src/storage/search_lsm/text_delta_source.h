#pragma once

// Verifying one text v4 delta segment before a DeltaRun merges it: the
// object must be the one its descriptor names and must agree with its own
// footer throughout (framing, version table, every document record against
// the version table, postings and their digest, filter postings, term
// order). A damaged object is Corrupted at the descriptor's path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/search/text_v4_reader.h"
#include "storage/search/version_reader.h"
#include "storage/search_lsm/delta_run_source.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"
#include "core/runtime/runtime.h"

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

// Posting frames checked side by side on a pool, at most `at_once` tasks
// at a time: started when made, waited for by `first_bad` or on
// destruction. The answer is the first of the frames [0, checked) that
// fails to read or to check, in their order. In the `background` the maker
// goes on at once; else it helps run the tasks past the first `at_once`.
class PostingFrameCheck {
 public:
  PostingFrameCheck(std::shared_ptr<const text_v4::TextV4Segment> object, std::vector<text_v4::TextV4BlockRef> frames,
                    std::size_t checked, runtime::Runtime& pool, bool background,
                    std::size_t at_once = SIZE_MAX);
  PostingFrameCheck(const PostingFrameCheck&) = delete;
  PostingFrameCheck& operator=(const PostingFrameCheck&) = delete;

  // The first bad frame's index and error; none when all hold.
  const std::optional<std::pair<std::size_t, StorageError>>& first_bad();

 private:
  std::shared_ptr<const text_v4::TextV4Segment> object_;
  std::vector<text_v4::TextV4BlockRef> frames_;
  std::size_t checked_ = 0;
  std::size_t tasks_ = 1;
  std::vector<std::optional<std::pair<std::size_t, StorageError>>> bad_;
  std::vector<char> ran_;
  bool settled_ = false;
  std::optional<std::pair<std::size_t, StorageError>> answer_;
  // Last, so that its tasks are waited for before what they use goes.
  std::optional<runtime::TaskGroup> group_;
};

// Sees each dictionary block's entries, by index, as the walk decodes it.
using DictionaryBlockVisitor =
    std::function<void(const text_v4::TextV4Segment&, std::size_t, const text_v4::DictionaryBlock&)>;

// verify_text_delta_object without decoding postings, but for the posting
// frames: every other check has held when it returns, and the frames, all
// of them in walk order, are left in `frames` for a PostingFrameCheck. The
// object is sound exactly when they then hold as well. `each_block`, when
// set, is shown every dictionary block the walk reads.
StorageResult<TextDeltaRunSource> verify_text_delta_object_but_frames(const SearchLsmState& state,
                                                                      const SearchSegmentRef& segment,
                                                                      const SstDescriptor& descriptor,
                                                                      std::shared_ptr<RangeSource> reader,
                                                                      std::vector<text_v4::TextV4BlockRef>& frames,
                                                                      const DictionaryBlockVisitor& each_block = {});

}  // namespace velk
