// Paged index objects and the files of their builds: the header and page
// decoders, batched lookups, the equality reads and the label index over
// in-memory bytes, and the sorter's run files. The first byte picks the
// reader:
//   0  header and pages: the rest is a header, then pages
//   1  lookups: the rest is an index object; its last 48 bytes also give keys
//   2  label index: u8 n, n x (u32 label, u64 count), 16-byte binding, object
//   3  run file: u8 record count, then the file's bytes

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "storage/index/equality_index_reader.h"
#include "storage/index/label_index.h"
#include "storage/index/paged_index_reader.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/store/testing/range_sources.h"

using namespace velk;

namespace {

constexpr PagedIndexKind kKinds[] = {PagedIndexKind::Unique,     PagedIndexKind::Equality,
                                     PagedIndexKind::NodeLocator, PagedIndexKind::EdgePoint,
                                     PagedIndexKind::NodeRecord,  PagedIndexKind::LabelMembership};

void headers_and_pages(std::string_view in) {
  for (PagedIndexKind kind : kKinds) {
    auto h = PagedIndexHeader::decode(in, kind);
    if (!h) continue;
    VELK_FUZZ_CHECK(h->root_page < h->page_count && h->leaf_page_count <= h->page_count, "decoded bounds hold");
    if (h->is_v2) {
      const bool zero_reserved = in.substr(9, 3) == std::string(3, '\0') && in.substr(48, 16) == std::string(16, '\0');
      VELK_FUZZ_CHECK(!zero_reserved || h->encode() == in.substr(0, 64), "a V2 header re-encodes to itself");
    }
  }
  for (size_t at = 64; at < in.size(); at += 4096) {
    std::string_view page = in.substr(at, 4096);
    for (bool v2 : {true, false}) {
      (void)PagedIndexPage::verify(page, v2);
      for (PagedIndexKind kind : kKinds) {
        auto entries = PagedIndexPage::decode_leaf(page, kind, v2);
        if (!entries) continue;
        for (const auto& e : *entries)
          VELK_FUZZ_CHECK(e.key.data() >= page.data() && e.key.data() + e.key.size() <= page.data() + page.size(),
                          "keys lie inside the page");
      }
    }
    (void)PagedIndexPage::decode_internal(page);
  }
}

void lookups(std::string_view in) {
  std::vector<std::string> keys;
  std::string_view tail = in.substr(in.size() > 48 ? in.size() - 48 : 0);
  for (size_t i = 0; i < tail.size(); i += 12) keys.emplace_back(tail.substr(i, std::min<size_t>(tail.size() - i, 4 + i % 9)));
  keys.emplace_back();
  for (PagedIndexKind kind : kKinds) {
    velk::testing::MemoryRangeSource src{std::string(in)};
    src.keep_log = false;
    auto r = PagedIndexReader(src, 0, kind).lookup_batch(keys, kind == PagedIndexKind::Equality ? std::optional<uint64_t>(32) : std::nullopt);
    if (r) VELK_FUZZ_CHECK(r->values.size() <= keys.size(), "found keys were requested");
  }
  velk::testing::MemoryRangeSource src{std::string(in)};
  src.keep_log = false;
  (void)EqualityIndexReader::postings(src, keys, 2);
  (void)EqualityIndexReader::ordered_prefix(src, 40);
  (void)UniquePagedIndexReader::lookup(src, keys);
}

void label_index(std::string_view in) {
  if (in.empty()) return;
  const size_t n = static_cast<uint8_t>(in[0]);
  size_t at = 1;
  if (in.size() < at + n * 12 + 16) return;
  LabelPostingCounts counts;
  for (size_t i = 0; i < n; ++i, at += 12) {
    uint32_t label;
    uint64_t count;
    std::memcpy(&label, in.data() + at, 4);
    std::memcpy(&count, in.data() + at + 4, 8);
    counts.emplace_back(label, count);
  }
  Uuid binding = Uuid::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(in.data()) + at, 16));
  at += 16;
  velk::testing::MemoryRangeSource src{std::string(in.substr(at))};
  src.keep_log = false;
  auto info = LabelIndexReader::read(src, in.size() - at, counts, binding);
  if (!info) return;
  for (const auto& [label, count] : counts) {
    std::optional<NodeId> cursor;
    for (int call = 0; call < 64; ++call) {
      auto r = LabelIndexReader::next_ids(src, *info, label, cursor, 3);
      if (!r) break;
      VELK_FUZZ_CHECK(r->ids.size() <= 3, "a chunk holds at most its size");
      for (size_t i = 1; i < r->ids.size(); ++i) VELK_FUZZ_CHECK(r->ids[i - 1] < r->ids[i], "ids ascend");
      if (!r->continuation) break;
      VELK_FUZZ_CHECK(!cursor || *cursor < *r->continuation, "continuations advance");
      cursor = r->continuation;
    }
  }
}

void run_file(std::string_view in) {
  if (in.empty()) return;
  SortRun run;
  if (!run.file.write_all(in.substr(1)) || !run.file.rewind()) return;
  run.remaining = static_cast<uint8_t>(in[0]);
  std::vector<SortRun> runs;
  runs.push_back(std::move(run));
  auto s = SortedScratchStream::over_runs(std::move(runs));
  if (!s) return;
  size_t records = 0;
  for (;;) {
    auto r = s->next();
    if (!r || !*r) break;
    ++records;
  }
  VELK_FUZZ_CHECK(records <= static_cast<uint8_t>(in[0]), "a run yields at most its record count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: headers_and_pages(in); break;
    case 1: lookups(in); break;
    case 2: label_index(in); break;
    default: run_file(in); break;
  }
  return 0;
}
