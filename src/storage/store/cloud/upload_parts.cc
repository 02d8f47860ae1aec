#include "storage/store/cloud/upload_parts.h"

#include <fmt/format.h>

namespace velk::cloud {

namespace {

ObjectStoreError finished_error(const char* store) {
  return ObjectStoreError::generic(store, "multipart upload already finished");
}

}  // namespace

ObjectStoreResult<void> UploadParts::check_open() const {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return std::unexpected(finished_error(store_));
  return {};
}

void UploadParts::add(uint64_t part, std::string value) {
  std::lock_guard lock(mu_);
  parts_.insert_or_assign(part, std::move(value));
}

ObjectStoreResult<void> UploadParts::add_if_open(uint64_t part, std::string value) {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return std::unexpected(finished_error(store_));
  parts_.insert_or_assign(part, std::move(value));
  return {};
}

ObjectStoreResult<std::vector<std::pair<uint64_t, std::string>>> UploadParts::complete() {
  std::lock_guard lock(mu_);
  if (state_ != State::Open) return std::unexpected(finished_error(store_));
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(parts_.size());
  uint64_t expect = 0;
  for (const auto& [n, value] : parts_) {
    if (n != expect++)
      return std::unexpected(
          ObjectStoreError::generic(store_, fmt::format("multipart upload is missing part {}", expect - 1)));
    out.emplace_back(n, value);
  }
  state_ = State::Completed;
  return out;
}

std::vector<std::string> UploadParts::abort() {
  std::lock_guard lock(mu_);
  state_ = State::Aborted;
  std::vector<std::string> out;
  out.reserve(parts_.size());
  for (auto& [n, value] : parts_) out.push_back(std::move(value));
  parts_.clear();
  return out;
}

bool UploadParts::aborted() const {
  std::lock_guard lock(mu_);
  return state_ == State::Aborted;
}

}  // namespace velk::cloud
