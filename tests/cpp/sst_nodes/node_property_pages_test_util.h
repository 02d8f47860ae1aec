#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/storage_error.h"

namespace velk::npp_test {

// "kind: text" of a failed result, for one-line expectations.
template <class R>
std::string error_of(const R& r) {
  if (r) return "ok";
  const auto& e = r.error();
  if (auto* c = e.template get_if<StorageError::Corrupted>()) return "corrupted: " + c->detail;
  if (auto* p = e.template get_if<StorageError::Precondition>()) return "precondition: " + p->message;
  if (auto* i = e.template get_if<StorageError::Invariant>()) return "invariant: " + i->message;
  return e.to_string();
}

// Decoded pages by (property, page), as a cache would keep them.
class MapPageStore final : public NodePropertyPageStore {
 public:
  std::shared_ptr<const NodePropertyDecodedPage> find(const NodePropertyPageIndexEntry& p) const override {
    auto it = pages.find({p.property_ordinal, p.page_ordinal});
    return it == pages.end() ? nullptr : it->second;
  }
  void keep(const NodePropertyPageIndexEntry& p, std::shared_ptr<const NodePropertyDecodedPage> d) const override {
    pages[{p.property_ordinal, p.page_ordinal}] = std::move(d);
  }
  mutable std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const NodePropertyDecodedPage>> pages;
};

}  // namespace velk::npp_test
