#pragma once

// Uploading the objects a flush built. In-memory bytes go up in one put
// below 5 MiB and as a multipart upload of 5 MiB parts from 5 MiB on;
// spooled objects go through the spooled-object upload. A flush runs its
// uploads at most four at a time and lets every one finish even after one
// has failed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk {

inline constexpr uint64_t kUploadPartBytes = 5242880;  // 5 MiB
inline constexpr size_t kUploadPartsInFlight = 8;
inline constexpr size_t kFlushUploadsInFlight = 4;

// One piece of a multipart part: bytes [offset, offset + length) of chunk
// `chunk`.
struct PartSlice {
  size_t chunk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PartSlice&) const = default;
};

// Cuts the chunks, in object order, into parts of exactly `part_size`
// bytes (the last one shorter, never empty); a chunk may be split between
// parts. Empty chunks contribute nothing.
std::vector<std::vector<PartSlice>> plan_upload_parts(const std::vector<SharedBuffer>& chunks, uint64_t part_size);

// Uploads in-memory bytes: one overwriting put below 5 MiB, else a
// multipart upload with at most 8 parts in flight; the first failed part
// stops further parts and aborts the upload once. Part transfers run on
// `rt`'s blocking pool (null: the calling thread's runtime, else the
// process-wide one).
StorageResult<PutResult> upload_bytes(ObjectStore& store, const ObjectPath& path, const SharedChunks& bytes,
                                      runtime::Runtime* rt = nullptr);

// Uploads one payload by its form and releases it, whatever the outcome.
// The object must come out `expected_length` bytes long.
StorageResult<PutResult> upload_object_payload(ObjectStore& store, const ObjectPath& path, ObjectPayload payload,
                                               uint64_t expected_length, MultipartSettings multipart,
                                               runtime::Runtime* rt = nullptr);

// Uploads the objects one at a time, in list order; the first error stops
// the rest, whose payloads are released unsent.
StorageResult<void> upload_in_order(ObjectStore& store, std::vector<PendingUpload> uploads,
                                    runtime::Runtime* rt = nullptr);

// The runtime that runs uploads and blocking work for `rt`: `rt` itself,
// else the calling thread's runtime, else the process-wide one.
runtime::Runtime& resolve_runtime(runtime::Runtime* rt);

// One upload, owned and ready to run once.
using UploadJob = std::move_only_function<StorageResult<PutResult>()>;

// A main object, a sidecar or a search object.
UploadJob upload_flushed_object(std::shared_ptr<ObjectStore> store, PendingUpload upload,
                                runtime::Runtime* rt = nullptr);
UploadJob upload_bloom_sidecar(std::shared_ptr<ObjectStore> store, BloomSidecarUpload bloom,
                               runtime::Runtime* rt = nullptr);

// Runs the jobs on `rt`'s blocking pool, started in list order with at most
// `limit` running; every job runs to its end. Returns the first error in
// completion order.
StorageResult<void> run_uploads(std::vector<UploadJob> jobs, size_t limit, runtime::Runtime* rt = nullptr);

}  // namespace velk
