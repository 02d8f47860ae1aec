#include "storage/lsm_base/flush_upload.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "storage/store/local/local_store.h"

namespace velk {

namespace {

// The first error reported, in the order the reports arrive.
struct FirstError {
  std::mutex mu;
  std::optional<StorageError> error;

  void record(StorageError e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
  }
  bool failed() {
    std::lock_guard lock(mu);
    return error.has_value();
  }
};

// A bound on running tasks where the caller decides, once a slot is free,
// whether to start anything more. A slot is given back when its task is
// destroyed, so a task the runtime drops cannot hold one.
class Slots {
 public:
  explicit Slots(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  void wait_free() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ < limit_; });
  }
  void wait_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  // Runs `f` on the blocking pool in a slot taken now.
  template <class F>
  void spawn(runtime::Runtime& rt, std::shared_ptr<Slots> self, F f) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    struct Release {
      std::shared_ptr<Slots> slots;
      ~Release() {
        if (slots) slots->give_back();
      }
    };
    auto release = std::make_shared<Release>();
    release->slots = std::move(self);
    rt.spawn_blocking([f = std::move(f), release]() mutable { f(); });
  }

 private:
  void give_back() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  size_t limit_;
};

Bytes gather(const std::vector<SharedBuffer>& chunks, const std::vector<PartSlice>& slices) {
  uint64_t n = 0;
  for (const auto& s : slices) n += s.length;
  std::string out;
  out.reserve(n);
  for (const auto& s : slices) out.append(chunks[s.chunk].view().substr(s.offset, s.length));
  return Bytes(std::move(out));
}

}  // namespace

std::vector<std::vector<PartSlice>> plan_upload_parts(const std::vector<SharedBuffer>& chunks, uint64_t part_size) {
  std::vector<std::vector<PartSlice>> parts;
  std::vector<PartSlice> current;
  uint64_t filled = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint64_t offset = 0;
    const uint64_t size = chunks[i].size();
    while (offset < size) {
      const uint64_t take = std::min(size - offset, part_size - filled);
      current.push_back(PartSlice{i, offset, take});
      offset += take;
      filled += take;
      if (filled == part_size) {
        parts.push_back(std::move(current));
        current.clear();
        filled = 0;
      }
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

StorageResult<PutResult> upload_bytes(ObjectStore& store, const ObjectPath& path, const SharedChunks& bytes,
                                      runtime::Runtime* rt) {
  const uint64_t total = bytes.size();
  if (bytes.file) {
    if (auto placed = VELK_TRY(place_spool_file(store, path, *bytes.file, total))) return std::move(*placed);
  }
  if (total < kUploadPartBytes) {
    std::string whole;
    whole.reserve(total);
    for (const auto& c : bytes.chunks) whole.append(c.view());
    auto put = store.put(path, Bytes(std::move(whole)));
    if (!put) return std::unexpected(StorageError(std::move(put).error()));
    return std::move(*put);
  }

  // The plan below fills every part but the last: a local store can place
  // each part as it comes.
  auto* local = dynamic_cast<LocalFileObjectStore*>(&store);
  auto started = local ? local->put_multipart_sized(path, kUploadPartBytes) : store.put_multipart(path);
  if (!started) return std::unexpected(StorageError(std::move(started).error()));
  runtime::Runtime& runtime = resolve_runtime(rt);
  MultipartUploadGuard guard(path, std::move(*started), &runtime);

  auto first = std::make_shared<FirstError>();
  auto slots = std::make_shared<Slots>(kUploadPartsInFlight);
  MultipartUpload* up = &guard.upload();
  const auto parts = plan_upload_parts(bytes.chunks, kUploadPartBytes);
  for (size_t n = 0; n < parts.size(); ++n) {
    // A part that failed has recorded its error before giving its slot back.
    slots->wait_free();
    if (first->failed()) break;
    slots->spawn(runtime, slots, [up, n, first, chunks = &bytes.chunks, slices = parts[n]] {
      auto r = up->put_part(n, gather(*chunks, slices));
      if (!r) first->record(StorageError(std::move(r).error()));
    });
  }
  slots->wait_all();

  if (first->error) {
    guard.abort();
    return std::unexpected(std::move(*first->error));
  }
  auto done = guard.complete();
  if (!done) {
    guard.abort();
    return std::unexpected(StorageError(std::move(done).error()));
  }
  return std::move(*done);
}

StorageResult<PutResult> upload_object_payload(ObjectStore& store, const ObjectPath& path, ObjectPayload payload,
                                               uint64_t expected_length, MultipartSettings multipart,
                                               runtime::Runtime* rt) {
  if (auto* shared = std::get_if<SharedChunks>(&payload.form)) {
    const uint64_t held = shared->size();
    if (held != expected_length) {
      return std::unexpected(StorageError::invariant(
          fmt::format("object payload for {} holds {} bytes, expected {}", path.as_str(), held, expected_length)));
    }
    return upload_bytes(store, path, *shared, rt);
  }
  SpooledObject obj = std::move(std::get<SpooledObject>(payload.form));
  // The spooled upload checks the bytes it reads against this length.
  obj.length = expected_length;
  SpooledObject::UploadOptions opts;
  opts.part_size = multipart.part_size;
  opts.concurrency = multipart.concurrency;
  opts.runtime = rt;
  return SpooledObject::upload_with_options(store, path, std::move(obj), opts);
}

StorageResult<void> upload_in_order(ObjectStore& store, std::vector<PendingUpload> uploads, runtime::Runtime* rt) {
  for (PendingUpload& u : uploads) {
    VELK_TRY(upload_object_payload(store, u.path, std::move(u.payload), u.expected_length, u.multipart, rt));
  }
  return {};
}

runtime::Runtime& resolve_runtime(runtime::Runtime* rt) {
  if (rt) return *rt;
  if (runtime::Runtime* current = runtime::Runtime::current()) return *current;
  return runtime::Runtime::global();
}

UploadJob upload_flushed_object(std::shared_ptr<ObjectStore> store, PendingUpload upload, runtime::Runtime* rt) {
  return [store = std::move(store), upload = std::move(upload), rt]() mutable -> StorageResult<PutResult> {
    PendingUpload owned = std::move(upload);
    auto put = upload_object_payload(*store, owned.path, std::move(owned.payload), owned.expected_length,
                                     owned.multipart, rt);
    if (put && owned.uploaded) owned.uploaded(*put);
    return put;
  };
}

UploadJob upload_bloom_sidecar(std::shared_ptr<ObjectStore> store, BloomSidecarUpload bloom, runtime::Runtime* rt) {
  return [store = std::move(store), bloom = std::move(bloom), rt]() mutable -> StorageResult<PutResult> {
    SharedChunks chunks;
    chunks.chunks.push_back(std::move(bloom.bytes));
    return upload_bytes(*store, bloom.path, chunks, rt);
  };
}

StorageResult<void> run_uploads(std::vector<UploadJob> jobs, size_t limit, runtime::Runtime* rt) {
  auto first = std::make_shared<FirstError>();
  {
    runtime::TaskGroup group(resolve_runtime(rt), limit == 0 ? 1 : limit, true);
    for (auto& job : jobs) {
      group.spawn([job = std::move(job), first]() mutable {
        auto r = job();
        job = nullptr;  // the payload goes as soon as its upload ends
        if (!r) first->record(std::move(r).error());
      });
    }
  }
  if (first->error) return std::unexpected(std::move(*first->error));
  return {};
}

}  // namespace velk
