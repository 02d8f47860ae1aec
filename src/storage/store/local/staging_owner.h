#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/object_store_error.h"
#include "storage/store/object_store.h"

namespace velk {

// A local store's claim on the staging files it writes under its private
// directory ("<root>/.velkdb"). The claim is the file "owners/<id>.lock",
// locked exclusively (flock) for as long as the store or an upload it started
// lives; the kernel drops the lock when the process dies, however it dies.
// Staging files are "tmp/<id>.<n>" and multipart folders "mpu/<id>.<n>", so
// every one of them names its owner.
class StagingOwner {
 public:
  // Creates and locks a fresh lock file. The lock is taken after the file is
  // created, so a sweep may remove the file in between; the claim then
  // starts over under a new id.
  static ObjectStoreResult<std::shared_ptr<StagingOwner>> register_in(const std::filesystem::path& private_dir);

  StagingOwner(const StagingOwner&) = delete;
  StagingOwner& operator=(const StagingOwner&) = delete;
  // Removes the lock file while still holding the lock, then releases it.
  ~StagingOwner();

  const std::string& id() const { return id_; }
  // A staging name no other owner can produce: "<id>.<n>".
  std::string next_name();

  StagingOwner(std::filesystem::path lock_path, int fd, std::string id)
      : lock_path_(std::move(lock_path)), fd_(fd), id_(std::move(id)) {}

 private:
  std::filesystem::path lock_path_;
  int fd_;
  std::string id_;
  std::atomic<std::uint64_t> counter_{0};
};

// Removes the staging files and multipart folders whose owner is gone: its
// lock file exists but nobody holds its lock (a killed process). Entries
// of a live owner, in this process or another, are left alone, and so are
// names that do not have the "<id>.<n>" form. Best effort: entries that
// cannot be removed stay. Returns how many entries were removed.
std::size_t remove_abandoned_staging(const std::filesystem::path& private_dir);

}  // namespace velk
