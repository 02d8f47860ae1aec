#include "storage/store/recording_store.h"

namespace velk {

void RecordingStore::note(const ObjectPath& path) {
  std::lock_guard lock(mu_);
  written_.push_back(path);
}

std::vector<ObjectPath> RecordingStore::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void RecordingStore::delete_written() {
  for (const ObjectPath& p : written()) (void)inner_->delete_object(p);
}

ObjectStoreResult<PutResult> RecordingStore::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  note(path);
  return inner_->put_opts(path, std::move(payload), opts);
}

ObjectStoreResult<std::unique_ptr<MultipartUpload>> RecordingStore::put_multipart(const ObjectPath& path) {
  note(path);
  return inner_->put_multipart(path);
}

ObjectStoreResult<void> RecordingStore::copy(const ObjectPath& from, const ObjectPath& to) {
  note(to);
  return inner_->copy(from, to);
}

ObjectStoreResult<void> RecordingStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  note(to);
  return inner_->copy_if_not_exists(from, to);
}

ObjectStoreResult<void> RecordingStore::rename(const ObjectPath& from, const ObjectPath& to) {
  note(to);
  return inner_->rename(from, to);
}

ObjectStoreResult<void> RecordingStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  note(to);
  return inner_->rename_if_not_exists(from, to);
}

}  // namespace velk
