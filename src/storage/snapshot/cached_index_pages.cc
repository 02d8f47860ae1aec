#include "storage/snapshot/cached_index_pages.h"

#include "core/env.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

struct KeptIndexPage {
  std::string pin;
  std::shared_ptr<const DecodedIndexPage> page;
};

}  // namespace

std::shared_ptr<const DecodedIndexPage> CachedIndexPages::find(uint64_t start) const {
  auto kept = set_.get_decoded_index_page<KeptIndexPage>(path_, start);
  if (!kept || kept->pin != pin_) return nullptr;
  return kept->page;
}

void CachedIndexPages::keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const {
  const uint64_t charge = sizeof(KeptIndexPage) + pin_.size() + page->charge();
  set_.insert_decoded_index_page(path_, start, std::make_shared<const KeptIndexPage>(KeptIndexPage{pin_, std::move(page)}),
                                 charge);
}

std::optional<CachedIndexPages> index_page_store(const Snapshot& snap, std::string_view path,
                                                 const PinnedObjectRangeSource& source) {
  const auto& caches = snap.cache_set();
  if (!caches || env::switch_on(kUncachedIndexPagesVar)) return std::nullopt;
  return CachedIndexPages(*caches, std::string(path), source.scoped_pin());
}

}  // namespace velk
