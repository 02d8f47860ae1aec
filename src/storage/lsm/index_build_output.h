#pragma once

// What one index build of a Nodes table hands back: its descriptors, in the
// order of its scratch, and the objects to upload, in upload order.

#include <cstdint>
#include <utility>
#include <vector>

#include "storage/index/paged_index_builder.h"
#include "storage/lsm/flush_types.h"
#include "storage/lsm/index_object_name.h"

namespace velk {

template <class Descriptor>
struct IndexBuildOutput {
  std::vector<Descriptor> descriptors;
  std::vector<PendingUpload> uploads;
};

inline PendingUpload spooled_upload(const IndexObjectPlace& place, SpooledObject object) {
  return PendingUpload::of(place.path, ObjectPayload::spooled(std::move(object)));
}

inline SpooledObject one_file_object(SpoolFile file, uint64_t length) {
  SpooledObject obj;
  obj.files.push_back(std::move(file));
  obj.length = length;
  return obj;
}

}  // namespace velk
