#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/store/shared_buffer.h"
#include "storage/store/object_store.h"
#include "storage/storage_error.h"

namespace velk {

// Limits of S3-compatible stores, applied to every store.
inline constexpr uint64_t kMaxObjectBytes = 5497558138880ull;  // 5 TiB
inline constexpr uint64_t kMaxPartBytes = 5368709120ull;       // 5 GiB
inline constexpr uint64_t kMaxParts = 10000;
inline constexpr uint64_t kMinPartBytes = 5242880;  // 5 MiB
inline constexpr uint64_t kDefaultUploadConcurrency = 8;
inline constexpr uint64_t kSpoolReadBytes = 2097152;  // largest single read of a spool file

// The default part size of an object: at least 5 MiB, and large enough that
// no object needs more than 10000 parts.
uint64_t default_part_size(uint64_t length);

// The directory of spool, scratch and run files: VELKDB_SPOOL_DIR when set
// and not empty, else the system temporary directory.
std::filesystem::path spool_directory();

// A local file staging one growing byte stream outside memory. A default
// spool is not created: its file appears with the first write, rewind or
// read hand-off, in `spool_directory()`, with no name anyone can open.
// Closed on destruction; a file with a path is also deleted then, unless
// `keep`.
class SpoolFile {
 public:
  SpoolFile() = default;
  explicit SpoolFile(int fd, std::optional<std::filesystem::path> path = std::nullopt, bool keep = false)
      : fd_(fd), path_(std::move(path)), keep_(keep) {}
  SpoolFile(SpoolFile&& o) noexcept;
  SpoolFile& operator=(SpoolFile&& o) noexcept;
  ~SpoolFile();

  // A new spool file in `dir` that no other process can open: unnamed
  // (O_TMPFILE) where the file system allows, else created exclusively with
  // mode 0600 and unlinked at once.
  static Result<SpoolFile, IoError> create(const std::filesystem::path& dir);

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Bytes written through write_all since creation or the last truncation.
  uint64_t len() const { return len_; }

  // Creates the file when not created yet; a failure leaves it not created.
  Result<int, IoError> ensure_created();
  // Writes every byte at the current position and counts them in len().
  Result<void, IoError> write_all(std::string_view bytes);
  Result<void, IoError> append(std::string_view bytes) { return write_all(bytes); }
  // Overwrites bytes at `offset` without moving the position or len().
  Result<void, IoError> write_at(uint64_t offset, std::string_view bytes);
  // Fills `out` from `offset` without moving the position.
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> out);
  Result<void, IoError> rewind() { return seek(0); }
  Result<void, IoError> seek(uint64_t offset);
  // Length 0, position 0, len() 0.
  Result<void, IoError> truncate();
  // Copies `fd` from its position to its end; returns the bytes copied.
  Result<uint64_t, IoError> copy_from(int fd);
  Result<void, IoError> sync();
  // The file's length as the operating system reports it.
  Result<uint64_t, IoError> file_size();
  // An operating-system failure on the spool file open as `fd` names the
  // directory the file lives in, so that a full spool disk is told apart
  // from a full store; other errors, and descriptors of no spool file, pass
  // unchanged. For writers that hold the bare descriptor.
  static IoError in_directory(int fd, IoError e);
  static StorageError in_directory(int fd, StorageError e);

  // Hands the file on for reading: this spool is left not created; the
  // returned one is synced (when kept), checked against len() and rewound, its len()
  // the length.
  StorageResult<SpoolFile> into_reader();

 private:
  void release();
  int fd_ = -1;
  std::optional<std::filesystem::path> path_;
  bool keep_ = false;
  uint64_t len_ = 0;
};

// Fills `out` from the file's position; an end of file first is the
// unexpected-end-of-file error.
Result<void, IoError> spool_read_exact(int fd, std::span<uint8_t> out);

// Tests only: with false, spool files take the named-then-unlinked path even
// where unnamed files are possible.
void set_spool_unnamed_files_allowed(bool allowed);

// Sequential buffered reads of a spool file from its current position, with
// the end-of-file rules of spool_read_exact.
class SpoolReadBuffer {
 public:
  explicit SpoolReadBuffer(size_t capacity = 32768) : buf_(capacity) {}
  Result<void, IoError> read_exact(int fd, std::span<uint8_t> out);
  // One byte when the file has one more, none at its end.
  Result<std::optional<uint8_t>, IoError> read_byte(int fd);

 private:
  Result<size_t, IoError> fill(int fd);
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Compresses a stream into a spool file (zstd level 3, 32 KiB output writes).
class ZstdSpoolWriter {
 public:
  static Result<ZstdSpoolWriter, IoError> create(SpoolFile spool);
  ZstdSpoolWriter(ZstdSpoolWriter&&) noexcept;
  ZstdSpoolWriter& operator=(ZstdSpoolWriter&&) noexcept;
  ~ZstdSpoolWriter();

  Result<void, IoError> write(std::string_view bytes);
  // Reads `fd` to its end through the compressor; returns the bytes read.
  Result<uint64_t, IoError> copy_from(int fd);
  // Ends the frame; the spool's len() is the compressed length.
  Result<SpoolFile, IoError> finish();

 private:
  ZstdSpoolWriter() = default;
  Result<void, IoError> feed(std::string_view bytes, bool end);
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  SpoolFile spool_;
  std::vector<char> out_;
  bool finished_ = false;
};

// An object staged for upload: in-memory chunks, then spool files, with the
// exact length the object must have.
struct SpooledObject {
  std::vector<Bytes> chunks;
  std::vector<SpoolFile> files;
  uint64_t length = 0;

  struct UploadOptions {
    uint64_t part_size = kMinPartBytes;
    uint64_t concurrency = kDefaultUploadConcurrency;
    // Part transfers run on this runtime's blocking pool; null: the calling
    // thread's runtime, else the process-wide one.
    runtime::Runtime* runtime = nullptr;
    // Checked between parts; a cancelled upload is abandoned (and aborted).
    const runtime::CancellationToken* cancel = nullptr;
  };

  // Stores the object by one create-only PUT when it is smaller than the
  // part size, else by a multipart upload, and verifies it by HEAD.
  static StorageResult<void> upload(ObjectStore& store, const ObjectPath& path, SpooledObject obj,
                                    runtime::Runtime* rt = nullptr);
  // The same with the identity the put reported.
  static StorageResult<PutResult> upload_with_options(ObjectStore& store, const ObjectPath& path, SpooledObject obj,
                                                      UploadOptions opts);
};

// Makes the unnamed spool file `file`, holding exactly `length` bytes and
// never written again, the object at `path` without copying it, where
// `store` is a local store on its file system (VELKDB_LOCAL_COPY_SPOOLS=1:
// never). Nothing when it cannot; the caller then writes the bytes.
StorageResult<std::optional<PutResult>> place_spool_file(ObjectStore& store, const ObjectPath& path,
                                                         const SpoolFile& file, uint64_t length);

// Reads a spooled object part by part, checking it against its length.
class SpooledReader {
 public:
  // The next part (at most `max_len` bytes, never past the length), nothing
  // once the whole object was read and found to end there.
  StorageResult<std::optional<Bytes>> next_part(uint64_t max_len);
  uint64_t produced() const { return produced_; }
  bool finished() const { return finished_; }

 private:
  friend StorageResult<SpooledReader> rewind_spool_files(SpooledObject obj);
  StorageResult<void> end_check();
  Result<size_t, IoError> read_file(size_t index, char* out, size_t n);

  std::vector<Bytes> chunks_;
  size_t chunk_ = 0;
  size_t chunk_pos_ = 0;
  std::vector<SpoolFile> files_;
  size_t file_ = 0;
  uint64_t expected_ = 0;
  uint64_t produced_ = 0;
  bool finished_ = false;
};

// Seeks every spool file to its start and builds the reader.
StorageResult<SpooledReader> rewind_spool_files(SpooledObject obj);

// An open multipart upload that is aborted unless completed. Dropped while
// still open, it hands the abort to a task on the current runtime.
class MultipartUploadGuard {
 public:
  MultipartUploadGuard(ObjectPath path, std::unique_ptr<MultipartUpload> upload, runtime::Runtime* rt)
      : path_(std::move(path)), upload_(std::move(upload)), rt_(rt) {}
  MultipartUploadGuard(const MultipartUploadGuard&) = delete;
  ~MultipartUploadGuard();

  MultipartUpload& upload() { return *upload_; }
  bool open() const { return upload_ != nullptr; }
  // Completes the upload; on failure it stays open so it can be aborted.
  ObjectStoreResult<PutResult> complete();
  // Aborts an open upload; an abort failure is ignored.
  void abort();

 private:
  ObjectPath path_;
  std::unique_ptr<MultipartUpload> upload_;
  runtime::Runtime* rt_;
};

// Settings of the vector index builder's external build.
struct IndexBuildSettings {
  std::filesystem::path spool_dir;
  uint64_t memory_budget_bytes = 268435456;
  uint64_t quantile_sample_rows = 16384;
};

// Reads the settings from the environment and checks them (creating the
// spool directory).
StorageResult<IndexBuildSettings> index_build_settings();
// The same over an explicit variable lookup.
StorageResult<IndexBuildSettings> index_build_settings_from(
    const std::function<std::optional<std::string>(const char*)>& lookup);
// The builder's checks: budget, sample rows, then the spool directory.
StorageResult<void> prepare_index_build(const IndexBuildSettings& s);

// Unsigned decimal with an optional leading "+"; on failure the reason
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
Result<uint64_t, std::string> parse_u64_strict(std::string_view text);

// The first `length` bytes of `file`, mapped read-only. The mapping keeps
// the file open: an unnamed spool file lives until the last holder of the
// buffer drops it.
Result<SharedBuffer, IoError> map_spool_read_only(const SpoolFile& file, uint64_t length);

}  // namespace velk
