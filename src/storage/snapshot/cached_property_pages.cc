#include "storage/snapshot/cached_property_pages.h"

namespace velk {

namespace {

// A decoded page as the cache set holds it, with what it was decoded from.
struct KeptPropertyPage {
  uint64_t object_digest = 0;
  NodePropertyPageIndexEntry entry;
  std::shared_ptr<const NodePropertyDecodedPage> page;
};

uint64_t page_number(const NodePropertyPageIndexEntry& page) {
  return (uint64_t{page.property_ordinal} << 32) | page.page_ordinal;
}

}  // namespace

std::shared_ptr<const NodePropertyDecodedPage> CachedPropertyPages::find(const NodePropertyPageIndexEntry& page) const {
  auto kept = set_.get_decoded_property_page<KeptPropertyPage>(path_, page_number(page));
  // The index entry holds the page's checksums: equal entries of equal
  // objects name the same bytes.
  if (!kept || kept->object_digest != digest_ || !(kept->entry == page)) return nullptr;
  return kept->page;
}

void CachedPropertyPages::keep(const NodePropertyPageIndexEntry& page,
                               std::shared_ptr<const NodePropertyDecodedPage> decoded) const {
  const uint64_t charge = sizeof(KeptPropertyPage) + decoded->charge();
  set_.insert_decoded_property_page(
      path_, page_number(page),
      std::make_shared<const KeptPropertyPage>(KeptPropertyPage{digest_, page, std::move(decoded)}), charge);
}

}  // namespace velk
