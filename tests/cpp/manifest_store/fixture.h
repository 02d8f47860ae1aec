#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/manifest_store/manifest_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/testing/fault_store.h"

namespace velk::manifest_store_test {

// Passes every call to the inner store, but can hide objects from listings
// (a listing that lags behind), claim that every HEAD finds an object, and
// run a hook before each put.
class ShapedStore final : public ObjectStore {
 public:
  explicit ShapedStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  std::function<bool(const ObjectPath&)> hide_from_list;
  std::function<void(const ObjectPath&)> before_put;
  bool every_head_exists = false;

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override {
    if (before_put) before_put(path);
    return inner_->put_opts(path, std::move(payload), opts);
  }
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    if (opts.head && every_head_exists) return GetResult{ObjectMeta{path, 1, std::nullopt, std::nullopt}, 0, 0, {}};
    return inner_->get_opts(path, opts);
  }
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override {
    auto all = inner_->list(prefix);
    if (!hide_from_list) return all;
    std::vector<ObjectStoreResult<ObjectMeta>> out;
    for (auto& item : all)
      if (!item || !hide_from_list(item->location)) out.push_back(std::move(item));
    return out;
  }
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override { return inner_->copy(from, to); }
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override {
    return inner_->copy_if_not_exists(from, to);
  }
  std::string display() const override { return "Shaped(" + inner_->display() + ")"; }
  std::string debug() const override { return display(); }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

// A memory store seen through ShapedStore and FaultStore, as namespace "ns".
struct StoreFixture {
  std::shared_ptr<InMemoryStore> mem = InMemoryStore::create();
  std::shared_ptr<ShapedStore> shaped = std::make_shared<ShapedStore>(mem);
  std::shared_ptr<testing::FaultStore> fault = std::make_shared<testing::FaultStore>(shaped);
  StoreHandle h{fault, "", "ns"};
  // The same objects without faults, for setting up and inspecting.
  StoreHandle raw{mem, "", "ns"};

  bool exists(const ObjectPath& p) const { return mem->head(p).has_value(); }
  std::string read(const ObjectPath& p) const {
    auto g = mem->get(p);
    return g ? g->payload.to_string() : std::string("<missing>");
  }
  void put(const ObjectPath& p, std::string bytes) { ASSERT_TRUE(mem->put(p, Bytes(std::move(bytes)))); }
};

inline Manifest make_manifest(std::uint64_t version, std::uint64_t epoch, Uuid writer = Uuid::new_v7()) {
  Manifest m = manifest::initial_manifest(writer);
  m.version = version;
  m.epoch = epoch;
  return m;
}

inline ManifestPointer pointer_for(const StoreHandle& h, const Manifest& m) {
  return ManifestPointer{m.version, m.epoch, paths::manifest_body(h, m.version).as_str()};
}

inline void put_body(const StoreHandle& h, const Manifest& m) {
  auto json = m.to_json();
  ASSERT_TRUE(json.has_value());
  ASSERT_TRUE(h.store->put(paths::manifest_body(h, m.version), Bytes(std::move(*json))));
}

inline void put_pointer(const StoreHandle& h, const Manifest& m, bool hint = true) {
  const std::string bytes = pointer_for(h, m).to_json();
  ASSERT_TRUE(h.store->put(paths::manifest_pointer(h, m.version), Bytes(bytes)));
  if (hint) {
    ASSERT_TRUE(h.store->put(paths::join(h, paths::kCurrentPointer), Bytes(bytes)));
  }
}

// Body, pointer and hint of each version 0..last with the given epoch.
inline std::vector<Manifest> seed_versions(const StoreHandle& h, std::uint64_t last, std::uint64_t epoch = 0) {
  std::vector<Manifest> out;
  for (std::uint64_t v = 0; v <= last; ++v) {
    out.push_back(make_manifest(v, epoch));
    put_body(h, out.back());
    put_pointer(h, out.back());
  }
  return out;
}

inline std::string err_text(const StorageError& e) { return e.to_string(); }

template <class R>
std::string text_of(const R& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// A directory removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-mstore-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velk::manifest_store_test
