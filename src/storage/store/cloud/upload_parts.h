#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/store/object_store.h"

namespace velk::cloud {

// The parts a multipart upload has sent, each with what the service needs
// of it at completion (an ETag, an object name), and whether the upload has
// ended. Shared by the threads that send parts.
class UploadParts {
 public:
  explicit UploadParts(const char* store) : store_(store) {}

  // An error once the upload was completed or aborted.
  ObjectStoreResult<void> check_open() const;
  void add(uint64_t part, std::string value = {});
  // check_open and add in one step, so an abort that follows sees the part.
  ObjectStoreResult<void> add_if_open(uint64_t part, std::string value);

  // Ends the upload and gives its parts in order. A missing part is an
  // error and leaves the upload open.
  ObjectStoreResult<std::vector<std::pair<uint64_t, std::string>>> complete();
  // Ends the upload and hands over the values of the parts known so far.
  std::vector<std::string> abort();
  bool aborted() const;

 private:
  enum class State { Open, Completed, Aborted };

  const char* store_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::string> parts_;
  State state_ = State::Open;
};

}  // namespace velk::cloud
