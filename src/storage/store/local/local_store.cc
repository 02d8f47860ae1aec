#include "storage/store/local/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/env.h"
#include "core/profile.h"
#include "core/text.h"
#include "storage/store/local/mapped_range.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStore = LocalFileObjectStore::kStoreName;
constexpr std::string_view kPrivateDir = ".velkdb";

ObjectStoreError os_error(std::string_view what, int err) {
  return ObjectStoreError::generic(kStore, fmt::format("{}: {}", what, IoError::from_errno(err).message));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Direct writes go through one aligned buffer per thread, reused, so the
// bytes reach the disk without taking fresh pages for the page cache or
// for a buffer of their own (fresh pages can cost more than the write).
constexpr size_t kDirectAlign = 4096;
constexpr size_t kDirectBuffer = size_t{1} << 20;
constexpr size_t kDirectFrom = size_t{256} << 10;

struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};

char* direct_buffer() {
  thread_local std::unique_ptr<char, AlignedFree> buffer(static_cast<char*>(std::aligned_alloc(kDirectAlign, kDirectBuffer)));
  return buffer.get();
}

bool pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Writes `data` from the start of the empty file `fd`, its whole blocks
// with direct I/O and the tail (under one block) as a plain write. Where the
// file system refuses direct I/O, or a direct write comes back short or
// failed, the rest is written plainly from where it stopped, so a real
// error is reported by the plain write.
bool write_uncached(int fd, std::string_view data) {
  const size_t whole = data.size() / kDirectAlign * kDirectAlign;
  char* buffer = direct_buffer();
  const int flags = ::fcntl(fd, F_GETFL);
  size_t done = 0;
  if (buffer && whole > 0 && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
    while (done < whole) {
      const size_t n = std::min(kDirectBuffer, whole - done);
      std::memcpy(buffer, data.data() + done, n);
      ssize_t w;
      do w = ::pwrite(fd, buffer, n, static_cast<off_t>(done));
      while (w < 0 && errno == EINTR);
      if (w != static_cast<ssize_t>(n)) break;
      done += n;
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return false;
  }
  return pwrite_all(fd, data.substr(done), static_cast<off_t>(done));
}

// Starts the writeback of `n` bytes of `fd` from `at` (a hint: refused, it
// leaves the fsync the whole write).
void start_writeback(int fd, uint64_t at, uint64_t n) {
  (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

// Writes `data` from the start of the empty file `fd` through the page cache
// a step at a time, starting each step's writeback at once: the disk works
// while the rest is copied, so the fsync after it waits for little. On ext4
// this took half the time of the direct writes above, whose new blocks the
// fsync still had to commit. The pages go once they are durable.
bool write_streamed(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kDirectBuffer, data.size() - done);
    if (!pwrite_all(fd, data.substr(done, n), static_cast<off_t>(done))) return false;
    start_writeback(fd, done, n);
    done += n;
  }
  return true;
}

bool fsync_fd(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc < 0 && errno == EINTR);
  return rc == 0;
}

std::string etag_of(const struct stat& st) {
  uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  return fmt::format("{:x}-{:x}-{:x}", static_cast<uint64_t>(st.st_ino), mtime_ns, static_cast<uint64_t>(st.st_size));
}

bool hidden(std::string_view object_path) {
  return object_path.size() >= kPrivateDir.size() && object_path.substr(0, kPrivateDir.size()) == kPrivateDir;
}

// A flushed staging file in "<root>/.velkdb/tmp", removed on destruction
// unless it was moved into place.
struct Staged {
  fs::path path;
  Fd fd;
  struct stat st {};
  bool keep = false;
  Staged() = default;
  Staged(Staged&& o) noexcept : path(std::move(o.path)), fd(std::move(o.fd)), st(o.st), keep(o.keep) { o.path.clear(); }
  ~Staged() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

ObjectStoreResult<Staged> create_staging(const fs::path& root, StagingOwner& owner) {
  fs::path dir = root / kPrivateDir / "tmp";
  Staged s;
  s.path = dir / owner.next_name();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = retry_open(s.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      s.fd = Fd(fd);
      return s;
    }
    if (errno != ENOENT || attempt == 1) {
      int err = errno;
      s.path.clear();
      return std::unexpected(os_error(fmt::format("cannot create staging file in {}", dir.string()), err));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  s.path.clear();
  return std::unexpected(ObjectStoreError::generic(kStore, "cannot create staging file"));
}

ObjectStoreResult<void> finish_staging(Staged& s, bool drop_pages = false) {
  if (!fsync_fd(s.fd.fd)) return std::unexpected(os_error(fmt::format("cannot flush {}", s.path.string()), errno));
  // Durable pages are clean: dropping them is a hint that cannot lose data.
  if (drop_pages) (void)::posix_fadvise(s.fd.fd, 0, 0, POSIX_FADV_DONTNEED);
  if (::fstat(s.fd.fd, &s.st) != 0) return std::unexpected(os_error("cannot stat staging file", errno));
  s.fd.reset();
  return {};
}

// Creates the directories between the root and `file`; returns every
// directory whose entries changed or may change, to be flushed afterwards.
ObjectStoreResult<std::vector<fs::path>> make_parents(const fs::path& root, const fs::path& file) {
  std::vector<fs::path> to_sync;
  fs::path rel = file.lexically_relative(root);
  fs::path cur = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    auto next = std::next(it);
    if (next == rel.end()) break;
    fs::path parent = cur;
    cur /= *it;
    if (::mkdir(cur.c_str(), 0755) == 0) {
      to_sync.push_back(parent);
    } else if (errno != EEXIST) {
      return std::unexpected(os_error(fmt::format("cannot create directory {}", cur.string()), errno));
    }
  }
  to_sync.push_back(file.parent_path());
  return to_sync;
}

ObjectStoreResult<void> sync_dirs(const std::vector<fs::path>& dirs) {
  std::set<fs::path> seen;
  for (const auto& d : dirs) {
    if (!seen.insert(d).second) continue;
    VELK_TRY(LocalFileObjectStore::sync_file(d));
  }
  return {};
}

// Flushes a written staging file and moves it over `target` (replacing
// what is there), then makes the new name durable.
ObjectStoreResult<PutResult> place_staged(Staged& staged, const fs::path& root, const fs::path& target) {
  VELK_TRY(finish_staging(staged));
  auto dirs = VELK_TRY(make_parents(root, target));
  if (::rename(staged.path.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error(fmt::format("cannot write {}", target.string()), errno));
  staged.keep = true;
  VELK_TRY(sync_dirs(dirs));
  return PutResult{etag_of(staged.st), std::nullopt};
}

ObjectStoreError not_found(const ObjectPath& p) {
  return ObjectStoreError::not_found(p.as_str(), "No such file or directory (os error 2)");
}

const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

// Opens the file of an object for reading. A directory is no object (not
// found); FIFOs, sockets and devices are refused before they are opened, and
// the open itself cannot block, so one swapped in meanwhile is refused too.
ObjectStoreResult<Fd> open_object(const fs::path& file, const ObjectPath& path, struct stat& st) {
  auto check = [&](const struct stat& s) -> ObjectStoreResult<void> {
    if (S_ISDIR(s.st_mode)) return std::unexpected(not_found(path));
    if (!S_ISREG(s.st_mode))
      return std::unexpected(ObjectStoreError{
          ObjectStoreError::Kind::Generic, kStore, path.as_str(),
          fmt::format("invalid object {}: {} is a {}, not a regular file", path.as_str(), file.string(),
                      file_type_name(s.st_mode))});
    return {};
  };
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_found(path));
    return std::unexpected(os_error(fmt::format("cannot stat {}", file.string()), errno));
  }
  VELK_TRY(check(st));
  Fd fd(retry_open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_found(path));
    return std::unexpected(os_error(fmt::format("cannot open {}", file.string()), errno));
  }
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(os_error(fmt::format("cannot stat {}", file.string()), errno));
  VELK_TRY(check(st));
  return fd;
}

}  // namespace

// ---- opening and helpers ----

ObjectStoreResult<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(std::string_view dir) {
  fs::path root{std::string(dir)};
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} (os error {})", ec.message(), ec.value())));
  fs::create_directories(root / kPrivateDir, ec);
  if (ec) return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} (os error {})", ec.message(), ec.value())));
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} (os error {})", ec.message(), ec.value())));
  if (!fs::is_directory(canonical, ec))
    return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} is not a directory", root.string())));
  return std::make_shared<LocalFileObjectStore>(std::move(root), std::move(canonical));
}

ObjectStoreResult<std::shared_ptr<StagingOwner>> LocalFileObjectStore::staging_owner() {
  std::lock_guard lock(owner_mu_);
  if (!owner_) {
    owner_ = VELK_TRY(StagingOwner::register_in(canonical_ / kPrivateDir));
    // The first write of this store clears what killed writers left behind.
    remove_abandoned_staging(canonical_ / kPrivateDir);
  }
  return owner_;
}

ObjectStoreResult<fs::path> LocalFileObjectStore::file_path(const ObjectPath& path) const {
  auto parts = path.parts();
  if (parts.empty())
    return std::unexpected(ObjectStoreError{ObjectStoreError::Kind::InvalidPath, kStore, path.as_str(), "empty object path"});
  if (parts.front() == kPrivateDir)
    return std::unexpected(ObjectStoreError{ObjectStoreError::Kind::InvalidPath, kStore, path.as_str(),
                                            fmt::format("{} is reserved by the store", path.as_str())});
  fs::path out = canonical_;
  for (auto part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('/') != std::string_view::npos)
      return std::unexpected(ObjectStoreError{ObjectStoreError::Kind::InvalidPath, kStore, path.as_str(),
                                              fmt::format("path part {} is not a file name", text::debug_quoted(part))});
    out /= std::string(part);
  }
  return out;
}

ObjectStoreResult<void> LocalFileObjectStore::sync_file(const fs::path& path) {
  Fd fd(retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(fmt::format("cannot open {} for flushing", path.string()), errno));
  }
  if (!fsync_fd(fd.fd)) return std::unexpected(os_error(fmt::format("cannot flush {}", path.string()), errno));
  return {};
}

LocalFileObjectStore::CasLockGuard::~CasLockGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

ObjectStoreResult<LocalFileObjectStore::CasLockGuard> LocalFileObjectStore::lock_cas() const {
  fs::path lock_path = canonical_ / kPrivateDir / "cas.lock";
  Fd fd(retry_open(lock_path.c_str(), O_RDWR | O_CREAT, 0644));
  if (fd.fd < 0) return std::unexpected(os_error(fmt::format("cannot open {}", lock_path.string()), errno));
  int rc;
  do rc = ::flock(fd.fd, LOCK_EX);
  while (rc < 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(os_error(fmt::format("cannot lock {}", lock_path.string()), errno));
  CasLockGuard guard(fd.fd);
  fd.fd = -1;
  return guard;
}

std::string LocalFileObjectStore::display() const {
  std::string s = root_.string();
  if (!text::is_valid_utf8(s)) {
    std::string fixed;
    for (size_t i = 0; i < s.size();) text::append_utf8(fixed, text::next_code_point(s, i));
    s = std::move(fixed);
  }
  return fmt::format("LocalFileObjectStore({})", s);
}

std::string LocalFileObjectStore::debug() const {
  return fmt::format("LocalFileObjectStore {{ root: {} }}", text::debug_quoted(root_.string()));
}

// ---- puts ----

ObjectStoreResult<PutResult> LocalFileObjectStore::put_file(const ObjectPath& path, Bytes payload, bool create_only,
                                                            bool uncached) {
  fs::path target = VELK_TRY(file_path(path));
  auto owner = VELK_TRY(staging_owner());
  Staged staged = VELK_TRY(create_staging(canonical_, *owner));
  // Small objects gain nothing from a direct write.
  // A large object is written back while it is written, its fsync follows;
  // the switch keeps the earlier road (log segments direct, the rest plain).
  const bool large = payload.size() >= kDirectFrom;
  const bool unstreamed = large && env::exactly_one(std::string(kUnstreamedPutsVar));
  const bool written = !large       ? write_all(staged.fd.fd, payload.view())
                       : !unstreamed ? write_streamed(staged.fd.fd, payload.view())
                       : uncached    ? write_uncached(staged.fd.fd, payload.view())
                                     : write_all(staged.fd.fd, payload.view());
  if (!written) return std::unexpected(os_error(fmt::format("cannot write {}", staged.path.string()), errno));
  VELK_TRY(finish_staging(staged, large && uncached && !unstreamed));
  auto dirs = VELK_TRY(make_parents(canonical_, target));
  if (create_only) {
    // link(2) refuses an existing name atomically, across processes too.
    if (::link(staged.path.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return std::unexpected(ObjectStoreError::already_exists(path.as_str(), "File exists (os error 17)"));
      return std::unexpected(os_error(fmt::format("cannot create {}", target.string()), errno));
    }
  } else {
    if (::rename(staged.path.c_str(), target.c_str()) != 0)
      return std::unexpected(os_error(fmt::format("cannot write {}", target.string()), errno));
    staged.keep = true;
  }
  VELK_TRY(sync_dirs(dirs));
  return PutResult{etag_of(staged.st), std::nullopt};
}

ObjectStoreResult<PutResult> LocalFileObjectStore::put_update(const ObjectPath& path, Bytes payload,
                                                              const PutOptions& opts) {
  auto cancelled = [&] { return opts.cancel && opts.cancel->is_cancelled(); };
  if (cancelled()) return std::unexpected(ObjectStoreError::cancelled(kStore));
  VELK_TRY(file_path(path));
  auto guard = VELK_TRY(lock_cas());
  if (cancelled()) return std::unexpected(ObjectStoreError::cancelled(kStore));
  std::optional<std::string> found_etag, found_version;
  auto meta = head(path);
  if (meta) {
    found_etag = meta->e_tag;
    found_version = meta->version;
  } else if (meta.error().kind != ObjectStoreError::Kind::NotFound) {
    return std::unexpected(std::move(meta).error());
  }
  if (update_hook_) update_hook_();
  if (cancelled()) return std::unexpected(ObjectStoreError::cancelled(kStore));
  auto matches = [](const std::optional<std::string>& want, const std::optional<std::string>& found) {
    return !want || (found && *found == *want);
  };
  if (!matches(opts.expected.e_tag, found_etag) || !matches(opts.expected.version, found_version))
    return std::unexpected(
        ObjectStoreError::precondition(path.as_str(), cas_failed_message(opts.expected, found_etag, found_version)));
  return put_file(path, std::move(payload), false, false);
}

ObjectStoreResult<PutResult> LocalFileObjectStore::put_opts(const ObjectPath& path, Bytes payload,
                                                            const PutOptions& opts) {
  if (opts.cancel && opts.cancel->is_cancelled()) return std::unexpected(ObjectStoreError::cancelled(kStore));
  switch (opts.mode) {
    case PutMode::Overwrite: return put_file(path, std::move(payload), false, false);
    case PutMode::Create: return put_file(path, std::move(payload), true, false);
    case PutMode::Update: return put_update(path, std::move(payload), opts);
  }
  return std::unexpected(ObjectStoreError::generic(kStore, "unknown put mode"));
}

// ---- multipart ----

class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(fs::path root, std::shared_ptr<StagingOwner> owner, ObjectPath path, fs::path target, fs::path staging,
              uint64_t part_size)
      : root_(std::move(root)),
        owner_(std::move(owner)),
        path_(std::move(path)),
        target_(std::move(target)),
        staging_(std::move(staging)),
        part_size_(part_size) {}
  ~LocalUpload() override {
    if (!done_) cleanup();
  }

  ObjectStoreResult<void> put_part(uint64_t n, Bytes data) override {
    if (done_.load()) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    if (part_size_ != 0) return place_part(n, std::move(data));
    fs::path part = staging_ / fmt::format("{:020}", n);
    Fd fd(retry_open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.fd < 0) return std::unexpected(os_error(fmt::format("cannot create part {}", part.string()), errno));
    if (!write_all(fd.fd, data.view()))
      return std::unexpected(os_error(fmt::format("cannot write part {}", part.string()), errno));
    std::lock_guard lock(mu_);
    parts_.insert(n);
    return {};
  }

  ObjectStoreResult<PutResult> complete() override {
    if (done_.exchange(true)) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload already finished"));
    std::set<uint64_t> parts;
    std::map<uint64_t, uint64_t> placed;
    {
      std::lock_guard lock(mu_);
      parts = parts_;
      placed = placed_;
    }
    auto r = placed.empty() ? assemble(parts) : finish_placed(placed);
    cleanup();
    return r;
  }

  ObjectStoreResult<void> abort() override {
    done_ = true;
    cleanup();
    return {};
  }

  std::string debug() const override {
    return fmt::format("FsyncMultipartUpload {{ inner: LocalUpload {{ dest: {} }}, fs_path: {} }}",
                       text::debug_quoted(path_.as_str()), text::debug_quoted(target_.string()));
  }

 private:
  ObjectStoreResult<PutResult> assemble(const std::set<uint64_t>& parts) {
    uint64_t expect = 0;
    for (uint64_t n : parts)
      if (n != expect++)
        return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("multipart upload is missing part {}", expect - 1)));
    Staged staged = VELK_TRY(create_staging(root_, *owner_));
    std::string buf;
    // Parts are copied inside the kernel where it can; else (another file
    // system, an old kernel) through a buffer.
    bool in_kernel = true;
    for (uint64_t n : parts) {
      fs::path part = staging_ / fmt::format("{:020}", n);
      Fd in(retry_open(part.c_str(), O_RDONLY));
      if (in.fd < 0) return std::unexpected(os_error(fmt::format("cannot open part {}", part.string()), errno));
      while (in_kernel) {
        const ssize_t got = ::copy_file_range(in.fd, nullptr, staged.fd.fd, nullptr, size_t{1} << 30, 0);
        if (got > 0) continue;
        if (got == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
          return std::unexpected(os_error(fmt::format("cannot read part {}", part.string()), errno));
        // Both file offsets stand where the kernel stopped: the rest goes
        // through the buffer.
        in_kernel = false;
      }
      if (in_kernel) continue;
      if (buf.empty()) buf.assign(1 << 20, '\0');
      for (;;) {
        ssize_t got = ::read(in.fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error(fmt::format("cannot read part {}", part.string()), errno));
        if (got == 0) break;
        if (!write_all(staged.fd.fd, std::string_view(buf.data(), static_cast<size_t>(got))))
          return std::unexpected(os_error("cannot write multipart staging file", errno));
      }
    }
    return place_staged(staged, root_, target_);
  }

  // With a promised part size, part n goes straight to its place in one
  // joined file: the object's bytes are written once instead of once into
  // part files and again when they are joined.
  ObjectStoreResult<void> place_part(uint64_t n, Bytes data) {
    const uint64_t size = data.size();
    std::shared_ptr<Fd> joined;
    if (size > part_size_ || n > (UINT64_MAX - size) / part_size_) {
      return std::unexpected(ObjectStoreError::generic(
          kStore, fmt::format("multipart part {} holds {} bytes, above the promised part size {}", n, size, part_size_)));
    }
    {
      std::lock_guard lock(mu_);
      if (!joined_) {
        auto fd = std::make_shared<Fd>(retry_open((staging_ / "joined").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (fd->fd < 0) return std::unexpected(os_error(fmt::format("cannot create part {}", n), errno));
        joined_ = std::move(fd);
      }
      // Held while writing: an abort meanwhile cannot close the descriptor
      // under this write (and hand its number to another file).
      joined = joined_;
    }
    if (!pwrite_all(joined->fd, data.view(), static_cast<off_t>(n * part_size_)))
      return std::unexpected(os_error(fmt::format("cannot write part {}", n), errno));
    std::lock_guard lock(mu_);
    placed_[n] = size;
    return {};
  }

  ObjectStoreResult<PutResult> finish_placed(const std::map<uint64_t, uint64_t>& placed) {
    uint64_t expect = 0;
    for (const auto& [n, size] : placed) {
      if (n != expect++)
        return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("multipart upload is missing part {}", expect - 1)));
      if (size != part_size_ && n + 1 != placed.size())
        return std::unexpected(ObjectStoreError::generic(
            kStore, fmt::format("multipart part {} holds {} bytes, not the promised part size {}", n, size, part_size_)));
    }
    std::shared_ptr<Fd> joined;
    {
      std::lock_guard lock(mu_);
      joined = std::move(joined_);
    }
    if (!joined) return std::unexpected(ObjectStoreError::generic(kStore, "multipart upload lost its joined file"));
    const fs::path file = staging_ / "joined";
    if (!fsync_fd(joined->fd)) return std::unexpected(os_error(fmt::format("cannot flush {}", file.string()), errno));
    struct stat st {};
    if (::fstat(joined->fd, &st) != 0) return std::unexpected(os_error("cannot stat staging file", errno));
    joined.reset();
    auto dirs = VELK_TRY(make_parents(root_, target_));
    if (::rename(file.c_str(), target_.c_str()) != 0)
      return std::unexpected(os_error(fmt::format("cannot write {}", target_.string()), errno));
    VELK_TRY(sync_dirs(dirs));
    return PutResult{etag_of(st), std::nullopt};
  }

  void cleanup() {
    {
      std::lock_guard lock(mu_);
      joined_.reset();
    }
    std::error_code ec;
    fs::remove_all(staging_, ec);
  }

  fs::path root_;
  // Keeps the staging folder claimed while the upload outlives its store.
  std::shared_ptr<StagingOwner> owner_;
  ObjectPath path_;
  fs::path target_;
  fs::path staging_;
  std::mutex mu_;
  std::set<uint64_t> parts_;
  // With a promised part size (0: none): the joined file and the size of
  // each part placed in it.
  const uint64_t part_size_;
  std::shared_ptr<Fd> joined_;
  std::map<uint64_t, uint64_t> placed_;
  std::atomic<bool> done_{false};
};

ObjectStoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(const ObjectPath& path) {
  return put_multipart_sized(path, 0);
}

ObjectStoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart_sized(const ObjectPath& path,
                                                                                              uint64_t part_size) {
  fs::path target = VELK_TRY(file_path(path));
  auto owner = VELK_TRY(staging_owner());
  fs::path staging = canonical_ / kPrivateDir / "mpu" / owner->next_name();
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(os_error(fmt::format("cannot create {}", staging.string()), ec.value()));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<LocalUpload>(canonical_, std::move(owner), path, std::move(target), std::move(staging),
                                    part_size));
}

// Copies the first `length` bytes of `in` to the end of `out`, which holds
// `out_at` bytes: inside the kernel where it can, else (another file system,
// an old kernel) through a buffer from where the kernel stopped. `streamed`
// copies a step at a time and starts each step's writeback, as
// write_streamed does.
static ObjectStoreResult<void> copy_file_piece(int in, uint64_t length, int out, uint64_t out_at, bool streamed) {
  const uint64_t step = streamed ? kDirectBuffer : UINT64_MAX;
  uint64_t done = 0;
  bool in_kernel = true;
  while (done < length && in_kernel) {
    loff_t from = static_cast<loff_t>(done);
    const ssize_t got = ::copy_file_range(in, &from, out, nullptr, std::min(step, length - done), 0);
    if (got > 0) {
      if (streamed) start_writeback(out, out_at + done, static_cast<uint64_t>(got));
      done += static_cast<uint64_t>(got);
      continue;
    }
    if (got == 0) return std::unexpected(ObjectStoreError::generic(kStore, "object piece ended before its length"));
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return std::unexpected(os_error("cannot copy object piece", errno));
    in_kernel = false;
  }
  std::string buf;
  while (done < length) {
    if (buf.empty()) buf.assign(std::min<uint64_t>(length - done, uint64_t{1} << 20), '\0');
    const ssize_t got = ::pread(in, buf.data(), std::min<uint64_t>(buf.size(), length - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error("cannot read object piece", errno));
    if (got == 0) return std::unexpected(ObjectStoreError::generic(kStore, "object piece ended before its length"));
    if (!write_all(out, std::string_view(buf.data(), static_cast<size_t>(got))))
      return std::unexpected(os_error("cannot write staging file", errno));
    if (streamed) start_writeback(out, out_at + done, static_cast<uint64_t>(got));
    done += static_cast<uint64_t>(got);
  }
  return {};
}

ObjectStoreResult<PutResult> LocalFileObjectStore::put_pieces(const ObjectPath& path, std::span<const Piece> pieces) {
  fs::path target = VELK_TRY(file_path(path));
  auto owner = VELK_TRY(staging_owner());
  Staged staged = VELK_TRY(create_staging(canonical_, *owner));
  // Written back as it is copied, so that the fsync waits for little: the
  // flush's largest objects come this way, at its end (the switch keeps the
  // whole write for the fsync).
  const bool streamed = !env::exactly_one(std::string(kUnstreamedPutsVar));
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    if (p.fd < 0) {
      if (!write_all(staged.fd.fd, p.bytes)) return std::unexpected(os_error("cannot write staging file", errno));
      if (streamed && !p.bytes.empty()) start_writeback(staged.fd.fd, at, p.bytes.size());
      at += p.bytes.size();
    } else {
      VELK_TRY(copy_file_piece(p.fd, p.length, staged.fd.fd, at, streamed));
      at += p.length;
    }
  }
  return place_staged(staged, canonical_, target);
}

namespace {

// The mode a staging file is created with (0644 less the umask), read
// without changing the umask.
mode_t staging_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = static_cast<mode_t>(m);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0644 & ~mask);
  }();
  return mode;
}

}  // namespace

ObjectStoreResult<std::optional<PutResult>> LocalFileObjectStore::put_linked(const ObjectPath& path, int fd) {
  fs::path target = VELK_TRY(file_path(path));
  auto owner = VELK_TRY(staging_owner());
  const fs::path dir = canonical_ / kPrivateDir / "tmp";
  Staged staged;
  staged.path = dir / owner->next_name();
  // An unnamed file is reached through its descriptor's entry; the kernel
  // refuses one that was unlinked or lives on another file system.
  const std::string source = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, staged.path.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    std::error_code ec;
    if (errno == ENOENT && attempt == 0 && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      continue;
    }
    staged.path.clear();
    return std::optional<PutResult>();
  }
  staged.fd = Fd(::dup(fd));
  if (staged.fd.fd < 0) return std::unexpected(os_error("cannot open staging file", errno));
  if (::fchmod(staged.fd.fd, staging_mode()) != 0)
    return std::unexpected(os_error(fmt::format("cannot set the mode of {}", staged.path.string()), errno));
  return std::optional<PutResult>(VELK_TRY(place_staged(staged, canonical_, target)));
}

// ---- reads ----

ObjectStoreResult<GetResult> LocalFileObjectStore::get_opts(const ObjectPath& path, const GetOptions& opts) {
  fs::path file = VELK_TRY(file_path(path));
  struct stat st {};
  Fd fd = VELK_TRY(open_object(file, path, st));
  std::string etag = etag_of(st);
  if (opts.if_match && *opts.if_match != etag)
    return std::unexpected(ObjectStoreError::precondition(path.as_str(), fmt::format("e_tag {} does not match", etag)));
  if (opts.if_none_match && *opts.if_none_match == etag)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str(), fmt::format("e_tag {} matches", etag)));
  if (opts.version)
    return std::unexpected(ObjectStoreError::not_found(path.as_str(), "this store keeps no object versions"));
  GetResult r;
  r.meta = ObjectMeta{path, static_cast<uint64_t>(st.st_size), etag, std::nullopt};
  uint64_t start = 0, end = r.meta.size;
  if (opts.range) {
    auto rr = opts.range->resolve(r.meta.size);
    if (!rr) return std::unexpected(ObjectStoreError::generic(kStore, rr.error()));
    std::tie(start, end) = *rr;
  }
  r.range_start = start;
  r.range_end = end;
  if (opts.head) return r;
  if (opts.may_map && (opts.map_lazily || end - start >= kMappedRangeMinBytes)) {
    if (auto mapped = map_file_range(fd.fd, start, end, !opts.map_lazily)) {
      profile::record("storage::mapped_ranges", 0);
      r.payload = std::move(*mapped);
      return r;
    }
  }
  if (opts.map_lazily) return std::unexpected(ObjectStoreError::precondition(path.as_str(), "the range cannot be mapped"));
  // Read straight into the buffer's spare room: zeroing a large object first
  // costs as much as a cold read of it.
  std::string buf;
  int read_errno = 0;
  buf.resize_and_overwrite(end - start, [&](char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd.fd, p + done, n - done, static_cast<off_t>(start + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read_errno = got < 0 ? errno : 0;
        break;
      }
      done += static_cast<size_t>(got);
    }
    return done;
  });
  if (read_errno != 0) return std::unexpected(os_error(fmt::format("cannot read {}", file.string()), read_errno));
  if (buf.size() != end - start)
    return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} shrank while being read", file.string())));
  r.payload = Bytes(std::move(buf));
  return r;
}

ObjectStoreResult<void> LocalFileObjectStore::delete_object(const ObjectPath& path) {
  fs::path file = VELK_TRY(file_path(path));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::unexpected(not_found(path));
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(not_found(path));
    return std::unexpected(os_error(fmt::format("cannot delete {}", file.string()), errno));
  }
  return sync_file(file.parent_path());
}

std::vector<ObjectStoreResult<ObjectMeta>> LocalFileObjectStore::list(const ObjectPath& prefix) {
  std::vector<ObjectStoreResult<ObjectMeta>> out;
  fs::path start = canonical_;
  for (auto part : prefix.parts()) start /= std::string(part);
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return out;
  std::vector<ObjectMeta> metas;
  auto it = fs::recursive_directory_iterator(start, fs::directory_options::none, ec);
  if (ec) {
    out.emplace_back(std::unexpected(os_error(fmt::format("cannot list {}", start.string()), ec.value())));
    return out;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.emplace_back(std::unexpected(os_error(fmt::format("cannot list {}", start.string()), ec.value())));
      break;
    }
    std::string rel = it->path().lexically_relative(canonical_).generic_string();
    if (hidden(rel)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto loc = ObjectPath::parse(rel);
    if (!loc) {
      out.emplace_back(std::unexpected(
          ObjectStoreError{ObjectStoreError::Kind::InvalidPath, kStore, rel, loc.error().message}));
      continue;
    }
    metas.push_back(ObjectMeta{std::move(*loc), static_cast<uint64_t>(st.st_size), etag_of(st), std::nullopt});
  }
  std::sort(metas.begin(), metas.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  for (auto& m : metas) out.emplace_back(std::move(m));
  return out;
}

ObjectStoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  fs::path dir = canonical_;
  for (auto part : prefix.parts()) dir /= std::string(part);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(os_error(fmt::format("cannot list {}", dir.string()), errno));
  }
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix.empty() ? std::string(name) : prefix.as_str() + "/" + std::string(name);
    if (hidden(rel)) continue;
    auto loc = ObjectPath::parse(rel);
    if (!loc) continue;
    struct stat st {};
    if (::stat((dir / std::string(name)).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      out.common_prefixes.push_back(std::move(*loc));
    else if (S_ISREG(st.st_mode))
      out.objects.push_back(ObjectMeta{std::move(*loc), static_cast<uint64_t>(st.st_size), etag_of(st), std::nullopt});
  }
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

// ---- copy and rename ----

ObjectStoreResult<void> LocalFileObjectStore::copy_impl(const ObjectPath& from, const ObjectPath& to, bool create_only) {
  fs::path src = VELK_TRY(file_path(from));
  VELK_TRY(file_path(to));
  struct stat st {};
  Fd in = VELK_TRY(open_object(src, from, st));
  // Read whole: objects copied by the engine are small, and put_file gives
  // the same flush and atomicity rules as a put.
  std::string body;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t got = ::read(in.fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(fmt::format("cannot read {}", src.string()), errno));
    if (got == 0) break;
    body.append(buf.data(), static_cast<size_t>(got));
  }
  VELK_TRY(put_file(to, Bytes(std::move(body)), create_only, false));
  return {};
}

ObjectStoreResult<void> LocalFileObjectStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, false);
}
ObjectStoreResult<void> LocalFileObjectStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, true);
}

ObjectStoreResult<void> LocalFileObjectStore::rename_impl(const ObjectPath& from, const ObjectPath& to, bool create_only) {
  fs::path src = VELK_TRY(file_path(from));
  fs::path dst = VELK_TRY(file_path(to));
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_found(from));
  auto dirs = VELK_TRY(make_parents(canonical_, dst));
  dirs.push_back(src.parent_path());
  if (create_only) {
    long rc = ::syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 1u /* RENAME_NOREPLACE */);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without RENAME_NOREPLACE: link refuses an existing name too.
      rc = ::link(src.c_str(), dst.c_str());
      if (rc == 0) ::unlink(src.c_str());
    }
    if (rc != 0) {
      if (errno == EEXIST) return std::unexpected(ObjectStoreError::already_exists(to.as_str(), "File exists (os error 17)"));
      if (errno == ENOENT) return std::unexpected(not_found(from));
      return std::unexpected(os_error(fmt::format("cannot rename {} to {}", src.string(), dst.string()), errno));
    }
  } else if (::rename(src.c_str(), dst.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(not_found(from));
    return std::unexpected(os_error(fmt::format("cannot rename {} to {}", src.string(), dst.string()), errno));
  }
  return sync_dirs(dirs);
}

ObjectStoreResult<void> LocalFileObjectStore::rename(const ObjectPath& from, const ObjectPath& to) {
  return rename_impl(from, to, false);
}
ObjectStoreResult<void> LocalFileObjectStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  return rename_impl(from, to, true);
}

}  // namespace velk
