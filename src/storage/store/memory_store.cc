#include "storage/store/memory_store.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace velk {

namespace {
constexpr const char* kStore = "InMemory";

struct Entry {
  Bytes data;
  std::string e_tag;
};
}  // namespace

struct InMemoryStore::Inner {
  std::shared_mutex mu;
  std::map<std::string, Entry> objects;
  uint64_t next_etag = 0;

  ObjectMeta meta_of(const std::string& path, const Entry& e) const {
    return ObjectMeta{*ObjectPath::parse(path), e.data.size(), e.e_tag, std::nullopt};
  }

  // Caller holds the unique lock.
  ObjectStoreResult<PutResult> put_locked(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
    auto it = objects.find(path.as_str());
    switch (opts.mode) {
      case PutMode::Overwrite:
        break;
      case PutMode::Create:
        if (it != objects.end())
          return std::unexpected(ObjectStoreError::already_exists(path.as_str(), "Object already exists"));
        break;
      case PutMode::Update: {
        std::optional<std::string> found_etag;
        if (it != objects.end()) found_etag = it->second.e_tag;
        bool etag_ok = !opts.expected.e_tag || (found_etag && *found_etag == *opts.expected.e_tag);
        // This store keeps no versions, so an expected version never matches.
        bool version_ok = !opts.expected.version;
        if (!etag_ok || !version_ok)
          return std::unexpected(ObjectStoreError::precondition(
              path.as_str(), cas_failed_message(opts.expected, found_etag, std::nullopt)));
        break;
      }
    }
    Entry e{std::move(payload), std::to_string(++next_etag)};
    PutResult res{e.e_tag, std::nullopt};
    objects[path.as_str()] = std::move(e);
    return res;
  }
};

namespace {

class InMemoryUpload final : public MultipartUpload {
 public:
  InMemoryUpload(std::shared_ptr<InMemoryStore::Inner> store, ObjectPath path)
      : store_(std::move(store)), path_(std::move(path)) {}

  ObjectStoreResult<void> put_part(uint64_t part_number, Bytes data) override {
    std::lock_guard lock(mu_);
    if (done_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    parts_[part_number] = std::move(data);
    return {};
  }

  ObjectStoreResult<PutResult> complete() override {
    std::string body;
    {
      std::lock_guard lock(mu_);
      if (done_) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
      uint64_t expect = 0;
      for (auto& [n, part] : parts_) {
        if (n != expect++)
          return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("multipart upload is missing part {}", expect - 1)));
        body.append(part.view());
      }
      done_ = true;
    }
    std::unique_lock lock(store_->mu);
    return store_->put_locked(path_, Bytes(std::move(body)), PutOptions::overwrite());
  }

  ObjectStoreResult<void> abort() override {
    std::lock_guard lock(mu_);
    done_ = true;
    parts_.clear();
    return {};
  }

  std::string debug() const override { return fmt::format("InMemoryUpload {{ location: {} }}", path_.as_str()); }

 private:
  std::shared_ptr<InMemoryStore::Inner> store_;
  ObjectPath path_;
  std::mutex mu_;
  std::map<uint64_t, Bytes> parts_;
  bool done_ = false;
};

}  // namespace

InMemoryStore::InMemoryStore() : inner_(std::make_shared<Inner>()) {}

ObjectStoreResult<PutResult> InMemoryStore::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  if (opts.cancel && opts.cancel->is_cancelled()) return std::unexpected(ObjectStoreError::cancelled(kStore));
  std::unique_lock lock(inner_->mu);
  return inner_->put_locked(path, std::move(payload), opts);
}

ObjectStoreResult<std::unique_ptr<MultipartUpload>> InMemoryStore::put_multipart(const ObjectPath& path) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<InMemoryUpload>(inner_, path));
}

ObjectStoreResult<GetResult> InMemoryStore::get_opts(const ObjectPath& path, const GetOptions& opts) {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->objects.find(path.as_str());
  if (it == inner_->objects.end())
    return std::unexpected(ObjectStoreError::not_found(path.as_str(), "Object not found"));
  const Entry& e = it->second;
  if (opts.if_match && *opts.if_match != e.e_tag)
    return std::unexpected(ObjectStoreError::precondition(path.as_str(), fmt::format("e_tag {} does not match", e.e_tag)));
  if (opts.if_none_match && *opts.if_none_match == e.e_tag)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str(), fmt::format("e_tag {} matches", e.e_tag)));
  if (opts.version)
    return std::unexpected(ObjectStoreError::not_found(path.as_str(), "this store keeps no object versions"));
  GetResult r;
  // The key found is the path asked for: no need to parse it again.
  r.meta = ObjectMeta{path, e.data.size(), e.e_tag, std::nullopt};
  uint64_t start = 0, end = e.data.size();
  if (opts.range) {
    auto rr = opts.range->resolve(e.data.size());
    if (!rr) return std::unexpected(ObjectStoreError::generic(kStore, rr.error()));
    std::tie(start, end) = *rr;
  }
  r.range_start = start;
  r.range_end = end;
  if (!opts.head) {
    if (start == 0 && end == e.data.size())
      r.payload = e.data;
    else
      r.payload = Bytes(std::string(e.data.view().substr(start, end - start)));
  }
  return r;
}

ObjectStoreResult<void> InMemoryStore::delete_object(const ObjectPath& path) {
  std::unique_lock lock(inner_->mu);
  if (inner_->objects.erase(path.as_str()) == 0)
    return std::unexpected(ObjectStoreError::not_found(path.as_str(), "Object not found"));
  return {};
}

std::vector<ObjectStoreResult<ObjectMeta>> InMemoryStore::list(const ObjectPath& prefix) {
  std::shared_lock lock(inner_->mu);
  std::vector<ObjectStoreResult<ObjectMeta>> out;
  for (auto it = inner_->objects.lower_bound(prefix.as_str()); it != inner_->objects.end(); ++it) {
    if (it->first.compare(0, prefix.as_str().size(), prefix.as_str()) != 0) break;
    ObjectMeta m = inner_->meta_of(it->first, it->second);
    if (m.location.starts_with_parts(prefix) && m.location != prefix) out.emplace_back(std::move(m));
  }
  return out;
}

ObjectStoreResult<ListResult> InMemoryStore::list_with_delimiter(const ObjectPath& prefix) {
  std::vector<ObjectMeta> metas;
  for (auto& item : list(prefix)) metas.push_back(std::move(*item));
  return group_by_delimiter(prefix, metas);
}

ObjectStoreResult<void> InMemoryStore::copy(const ObjectPath& from, const ObjectPath& to) {
  std::unique_lock lock(inner_->mu);
  auto it = inner_->objects.find(from.as_str());
  if (it == inner_->objects.end())
    return std::unexpected(ObjectStoreError::not_found(from.as_str(), "Object not found"));
  VELK_TRY(inner_->put_locked(to, it->second.data, PutOptions::overwrite()));
  return {};
}

ObjectStoreResult<void> InMemoryStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  std::unique_lock lock(inner_->mu);
  auto it = inner_->objects.find(from.as_str());
  if (it == inner_->objects.end())
    return std::unexpected(ObjectStoreError::not_found(from.as_str(), "Object not found"));
  VELK_TRY(inner_->put_locked(to, it->second.data, PutOptions::create()));
  return {};
}

ObjectStoreResult<void> InMemoryStore::rename(const ObjectPath& from, const ObjectPath& to) {
  std::unique_lock lock(inner_->mu);
  auto it = inner_->objects.find(from.as_str());
  if (it == inner_->objects.end())
    return std::unexpected(ObjectStoreError::not_found(from.as_str(), "Object not found"));
  Bytes data = it->second.data;
  inner_->objects.erase(it);
  VELK_TRY(inner_->put_locked(to, std::move(data), PutOptions::overwrite()));
  return {};
}

ObjectStoreResult<void> InMemoryStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  std::unique_lock lock(inner_->mu);
  auto it = inner_->objects.find(from.as_str());
  if (it == inner_->objects.end())
    return std::unexpected(ObjectStoreError::not_found(from.as_str(), "Object not found"));
  if (inner_->objects.count(to.as_str()))
    return std::unexpected(ObjectStoreError::already_exists(to.as_str(), "Object already exists"));
  Bytes data = it->second.data;
  inner_->objects.erase(it);
  VELK_TRY(inner_->put_locked(to, std::move(data), PutOptions::overwrite()));
  return {};
}

}  // namespace velk
