#pragma once

// Process-wide numbers of object-store instances, so that cached data of
// two stores that share path names (two buckets, two memory stores) never
// meet under one key.

#include <cstdint>
#include <memory>

namespace velk {

class ObjectStore;

// The same instance always gets the same number; numbers start at 1 and are
// never reused, also when a new instance takes over a dropped one's address.
uint64_t store_instance_id(const std::shared_ptr<ObjectStore>& store);

}  // namespace velk
