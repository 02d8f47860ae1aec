#include "storage/lsm_base/flush_types.h"

namespace velk {

uint64_t ObjectPayload::size() const {
  if (const auto* shared = std::get_if<SharedChunks>(&form)) return shared->size();
  return std::get<SpooledObject>(form).length;
}

}  // namespace velk
