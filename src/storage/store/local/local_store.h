#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/store/local/staging_owner.h"
#include "storage/store/object_store.h"

namespace velk {

// "1": large objects are written as before their writeback was started
// while they are written (log segments with direct I/O, the rest plainly),
// for comparing the two roads.
inline constexpr const char* kUnstreamedPutsVar = "VELKDB_UNSTREAMED_PUTS";
// "1": a spooled object is copied into place even when its one spool file
// could become the object itself, for comparing the two roads.
inline constexpr const char* kCopiedSpoolsVar = "VELKDB_LOCAL_COPY_SPOOLS";

// Objects as files under one root directory. Every put, completed multipart
// upload, copy and rename is on stable storage (file and directory entry)
// before it reports success. Update-mode puts are serialised across threads
// and processes by a whole-file lock on "<root>/.velkdb/cas.lock"; create
// puts are atomic by themselves (link of a flushed staging file). Staging
// files live in "<root>/.velkdb/tmp"; the first write of a store removes
// those that killed writers left behind (see StagingOwner).
class LocalFileObjectStore final : public ObjectStore {
 public:
  static constexpr const char* kStoreName = "LocalFileObjectStore";

  // Creates `dir` and "<dir>/.velkdb" (with missing parents) and resolves the
  // directory. Failures are generic errors of this store.
  static ObjectStoreResult<std::shared_ptr<LocalFileObjectStore>> open(std::string_view dir);

  // The directory as given to open(); `canonical_root` is where files live.
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& canonical_root() const { return canonical_; }

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override;
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override;
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override;
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

  std::string display() const override;
  std::string debug() const override;
  bool completes_in_process() const override { return true; }

  // The exclusive lock on cas.lock, held by an open file of its own, so it
  // also excludes other handles of this process. Released (unlock, close)
  // when the guard is destroyed.
  class CasLockGuard {
   public:
    explicit CasLockGuard(int fd) : fd_(fd) {}
    CasLockGuard(CasLockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    CasLockGuard& operator=(CasLockGuard&&) = delete;
    ~CasLockGuard();

   private:
    int fd_;
  };
  ObjectStoreResult<CasLockGuard> lock_cas() const;

  // Flushes a file or directory to stable storage; a missing one is no error.
  static ObjectStoreResult<void> sync_file(const std::filesystem::path& path);

  // Runs inside an update-mode put while the lock is held, after the HEAD.
  // Lets tests abandon an update at that point.
  void set_update_hook(std::function<void()> hook) { update_hook_ = std::move(hook); }

  // A create-only put of an object written once and seldom read back soon
  // (a log segment): a large one leaves the page cache once durable (with
  // kUnstreamedPutsVar, it goes to the disk past the page cache where the
  // file system allows it). Same bytes and outcomes as put_opts.
  ObjectStoreResult<PutResult> put_uncached(const ObjectPath& path, Bytes payload) {
    return put_file(path, std::move(payload), true, true);
  }

  // A multipart upload whose caller promises that every part but the last
  // holds exactly `part_size` bytes (the last at most that): each part is
  // written once, straight to its place in the object, instead of into a
  // part file copied again at completion. A part larger than promised is
  // refused; completion refuses a shorter part before the last. 0: no
  // promise, as put_multipart.
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart_sized(const ObjectPath& path, uint64_t part_size);

  // One piece of an object given to put_pieces: bytes in memory, or the
  // first `length` bytes of the open file `fd` (read at their offsets; the
  // file's position does not matter and does not move).
  struct Piece {
    std::string_view bytes;
    int fd = -1;
    uint64_t length = 0;
  };
  // Writes the pieces in order as one object and moves it into place as a
  // completed multipart upload does (replacing an object there). File
  // pieces are copied inside the kernel where the file systems allow it,
  // so their bytes never pass through this process. A file shorter than
  // its piece fails the put.
  ObjectStoreResult<PutResult> put_pieces(const ObjectPath& path, std::span<const Piece> pieces);

  // Gives the open, unnamed file `fd` (a finished spool file holding exactly
  // the object's bytes, never written again) a staging name and moves it
  // into place as put_pieces does, flushed first, with a staging file's
  // mode: its bytes are not copied at all. Nothing when the file cannot be
  // named there (another file system, a file already unlinked, no /proc);
  // the caller then copies it.
  ObjectStoreResult<std::optional<PutResult>> put_linked(const ObjectPath& path, int fd);

  // The file of an object; fails for parts that are empty, "." or "..", hold
  // NUL, or that reach into ".velkdb".
  ObjectStoreResult<std::filesystem::path> file_path(const ObjectPath& path) const;

  LocalFileObjectStore(std::filesystem::path root, std::filesystem::path canonical)
      : root_(std::move(root)), canonical_(std::move(canonical)) {}

 private:
  ObjectStoreResult<PutResult> put_file(const ObjectPath& path, Bytes payload, bool create_only, bool uncached);
  ObjectStoreResult<PutResult> put_update(const ObjectPath& path, Bytes payload, const PutOptions& opts);
  ObjectStoreResult<void> copy_impl(const ObjectPath& from, const ObjectPath& to, bool create_only);
  ObjectStoreResult<void> rename_impl(const ObjectPath& from, const ObjectPath& to, bool create_only);

  // This store's claim on its staging files, made at its first write.
  ObjectStoreResult<std::shared_ptr<StagingOwner>> staging_owner();

  friend class LocalUpload;

  std::filesystem::path root_;
  std::filesystem::path canonical_;
  std::function<void()> update_hook_;
  std::mutex owner_mu_;
  std::shared_ptr<StagingOwner> owner_;
};

}  // namespace velk
