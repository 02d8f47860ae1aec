#include "storage/cache_base/store_instance.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace velk {

namespace {

struct InstanceRegistry {
  std::mutex mu;
  uint64_t next = 1;
  std::unordered_map<const ObjectStore*, std::pair<uint64_t, std::weak_ptr<ObjectStore>>> by_address;
};

InstanceRegistry& registry() {
  static InstanceRegistry r;
  return r;
}

}  // namespace

uint64_t store_instance_id(const std::shared_ptr<ObjectStore>& store) {
  InstanceRegistry& r = registry();
  std::lock_guard g(r.mu);
  auto& slot = r.by_address[store.get()];
  if (slot.first != 0) {
    if (auto live = slot.second.lock(); live && live == store) return slot.first;
  }
  slot = {r.next++, store};
  return slot.first;
}

}  // namespace velk
