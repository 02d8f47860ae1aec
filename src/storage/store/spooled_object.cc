#include "storage/store/spooled_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <zstd.h>

#include "core/env.h"
#include "storage/store/local/local_store.h"

namespace velk {

namespace fs = std::filesystem;

uint64_t default_part_size(uint64_t length) {
  uint64_t by_count = length / kMaxParts + (length % kMaxParts != 0);
  return std::max(kMinPartBytes, by_count);
}

// ---- spool files ----

namespace {
std::atomic<bool> g_unnamed_allowed{true};

IoError eof_error() { return IoError::other("failed to fill whole buffer"); }

// Fills `out`, at `offset` when given, else from the file's position; an
// end of file first (or a broken pipe) is the unexpected-end error.
Result<void, IoError> read_full(int fd, std::span<uint8_t> out, std::optional<uint64_t> offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = offset ? ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(*offset + done))
                       : ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return std::unexpected(eof_error());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(eof_error());
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes every byte, at `offset` when given, else at the position, adding
// each written count to `counter` when given.
Result<void, IoError> write_full(int fd, std::string_view bytes, std::optional<uint64_t> offset, uint64_t* counter) {
  uint64_t at = offset.value_or(0);
  while (!bytes.empty()) {
    ssize_t n = offset ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at))
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    if (counter) {
      if (*counter > UINT64_MAX - static_cast<uint64_t>(n))
        return std::unexpected(IoError::other("edge spool length exceeds u64"));
      *counter += static_cast<uint64_t>(n);
    }
    at += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
}  // namespace

void set_spool_unnamed_files_allowed(bool allowed) { g_unnamed_allowed.store(allowed); }

fs::path spool_directory() {
  // Any bytes are a directory name, so the raw value is used.
  if (const char* v = std::getenv("VELKDB_SPOOL_DIR"); v && *v) return fs::path(v);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

SpoolFile::SpoolFile(SpoolFile&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), keep_(o.keep_), len_(o.len_) {
  o.fd_ = -1;
  o.path_.reset();
  o.len_ = 0;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    keep_ = o.keep_;
    len_ = o.len_;
    o.fd_ = -1;
    o.path_.reset();
    o.len_ = 0;
  }
  return *this;
}

SpoolFile::~SpoolFile() { release(); }

namespace {

// The directory of every open spool file by descriptor, so that a failed
// write through the bare descriptor still names where it went.
std::mutex g_spool_dirs_mu;
std::unordered_map<int, fs::path>& spool_dirs() {
  static auto* dirs = new std::unordered_map<int, fs::path>();
  return *dirs;
}

SpoolFile in_directory_file(int fd, const fs::path& dir) {
  {
    std::lock_guard lock(g_spool_dirs_mu);
    spool_dirs()[fd] = dir;
  }
  return SpoolFile(fd);
}

}  // namespace

IoError SpoolFile::in_directory(int fd, IoError e) {
  if (e.code == 0 || fd < 0) return e;
  std::lock_guard lock(g_spool_dirs_mu);
  const auto it = spool_dirs().find(fd);
  if (it == spool_dirs().end()) return e;
  return IoError{e.code, fmt::format("spool file in {}: {}", it->second.string(), e.message)};
}

StorageError SpoolFile::in_directory(int fd, StorageError e) {
  if (const IoError* io = e.get_if<IoError>()) return StorageError(in_directory(fd, *io));
  return e;
}

void SpoolFile::release() {
  if (path_ && !keep_) ::unlink(path_->c_str());  // failure ignored
  if (fd_ >= 0) {
    std::lock_guard lock(g_spool_dirs_mu);
    spool_dirs().erase(fd_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.reset();
}

Result<SpoolFile, IoError> SpoolFile::create(const fs::path& dir) {
  auto failed = [&](int err) {
    return std::unexpected(IoError{err, fmt::format("spool file in {}: {}", dir.string(), IoError::from_errno(err).message)});
  };
  int fd = -1;
#ifdef O_TMPFILE
  if (g_unnamed_allowed.load()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return in_directory_file(fd, dir);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failed(errno);
  }
#endif
  std::string tmpl = (dir / "velk-spool-XXXXXX").string();
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600, exclusive
  if (fd < 0) return failed(errno);
  ::unlink(tmpl.c_str());
  return in_directory_file(fd, dir);
}

Result<int, IoError> SpoolFile::ensure_created() {
  if (fd_ >= 0) return fd_;
  auto f = create(spool_directory());
  if (!f) return std::unexpected(std::move(f).error());
  fd_ = f->fd_;
  f->fd_ = -1;
  len_ = 0;
  return fd_;
}

Result<void, IoError> SpoolFile::write_all(std::string_view bytes) {
  VELK_TRY(ensure_created());
  auto r = write_full(fd_, bytes, std::nullopt, &len_);
  if (!r) return std::unexpected(in_directory(fd_, std::move(r).error()));
  return {};
}

Result<void, IoError> SpoolFile::write_at(uint64_t offset, std::string_view bytes) {
  VELK_TRY(ensure_created());
  auto r = write_full(fd_, bytes, offset, nullptr);
  if (!r) return std::unexpected(in_directory(fd_, std::move(r).error()));
  return {};
}

Result<void, IoError> SpoolFile::read_at(uint64_t offset, std::span<uint8_t> out) {
  VELK_TRY(ensure_created());
  return read_full(fd_, out, offset);
}

Result<void, IoError> SpoolFile::seek(uint64_t offset) {
  VELK_TRY(ensure_created());
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

Result<void, IoError> SpoolFile::truncate() {
  VELK_TRY(ensure_created());
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(IoError::from_errno(errno));
  len_ = 0;
  return {};
}

Result<uint64_t, IoError> SpoolFile::copy_from(int fd) {
  char buf[8192];
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return copied;
    VELK_TRY(write_all(std::string_view(buf, static_cast<size_t>(n))));
    copied += static_cast<uint64_t>(n);
  }
}

Result<void, IoError> SpoolFile::sync() {
  VELK_TRY(ensure_created());
  // An unnamed or unlinked spool dies with its descriptor, so making it
  // durable buys nothing; only a kept file is worth the fsync.
  if (!keep_) return {};
  if (::fsync(fd_) != 0) return std::unexpected(in_directory(fd_, IoError::from_errno(errno)));
  return {};
}

Result<uint64_t, IoError> SpoolFile::file_size() {
  VELK_TRY(ensure_created());
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

StorageResult<SpoolFile> SpoolFile::into_reader() {
  VELK_TRY(ensure_created());
  SpoolFile out(std::move(*this));  // this spool is left not created
  VELK_TRY(out.sync());
  uint64_t size = VELK_TRY(out.file_size());
  if (size != out.len_)
    return std::unexpected(
        StorageError::invariant(fmt::format("edge spool length {} disagrees with file length {}", out.len_, size)));
  VELK_TRY(out.rewind());
  return out;
}

Result<void, IoError> spool_read_exact(int fd, std::span<uint8_t> out) { return read_full(fd, out, std::nullopt); }

Result<size_t, IoError> SpoolReadBuffer::fill(int fd) {
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return 0;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    end_ = static_cast<size_t>(n);
    return end_;
  }
}

Result<void, IoError> SpoolReadBuffer::read_exact(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      // A large read bypasses the buffer.
      if (out.size() - done >= buf_.size()) return spool_read_exact(fd, out.subspan(done));
      if (VELK_TRY(fill(fd)) == 0) return std::unexpected(eof_error());
    }
    size_t take = std::min(out.size() - done, end_ - pos_);
    std::memcpy(out.data() + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return {};
}

Result<std::optional<uint8_t>, IoError> SpoolReadBuffer::read_byte(int fd) {
  if (pos_ == end_ && VELK_TRY(fill(fd)) == 0) return std::optional<uint8_t>();
  return std::optional<uint8_t>(buf_[pos_++]);
}

// ---- zstd spool writer ----

struct ZstdSpoolWriter::Ctx {
  ZSTD_CCtx* cctx = nullptr;
  ~Ctx() { ZSTD_freeCCtx(cctx); }
};

ZstdSpoolWriter::ZstdSpoolWriter(ZstdSpoolWriter&&) noexcept = default;
ZstdSpoolWriter& ZstdSpoolWriter::operator=(ZstdSpoolWriter&&) noexcept = default;
ZstdSpoolWriter::~ZstdSpoolWriter() = default;

Result<ZstdSpoolWriter, IoError> ZstdSpoolWriter::create(SpoolFile spool) {
  ZstdSpoolWriter w;
  w.ctx_ = std::make_unique<Ctx>();
  w.ctx_->cctx = ZSTD_createCCtx();
  if (!w.ctx_->cctx) return std::unexpected(IoError::other("zstd compression context could not be created"));
  size_t rc = ZSTD_CCtx_setParameter(w.ctx_->cctx, ZSTD_c_compressionLevel, 3);
  if (ZSTD_isError(rc)) return std::unexpected(IoError::other(ZSTD_getErrorName(rc)));
  w.spool_ = std::move(spool);
  w.out_.resize(32768);
  return w;
}

Result<void, IoError> ZstdSpoolWriter::feed(std::string_view bytes, bool end) {
  if (finished_) return std::unexpected(IoError::other("zstd spool writer used after finish"));
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(ctx_->cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return std::unexpected(IoError::other(ZSTD_getErrorName(rc)));
    if (out.pos > 0) VELK_TRY(spool_.write_all(std::string_view(out_.data(), out.pos)));
    bool drained = end ? rc == 0 : in.pos == in.size;
    if (drained) return {};
  }
}

Result<void, IoError> ZstdSpoolWriter::write(std::string_view bytes) { return feed(bytes, false); }

Result<uint64_t, IoError> ZstdSpoolWriter::copy_from(int fd) {
  char buf[8192];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) return total;
    VELK_TRY(feed(std::string_view(buf, static_cast<size_t>(n)), false));
    total += static_cast<uint64_t>(n);
  }
}

Result<SpoolFile, IoError> ZstdSpoolWriter::finish() {
  VELK_TRY(feed({}, true));
  finished_ = true;
  return std::move(spool_);
}

// ---- reader ----

namespace {

constexpr const char* kMismatch = "spooled object length disagrees with descriptor: expected {} bytes, observed at least {}: {}";

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

StorageResult<SpooledReader> rewind_spool_files(SpooledObject obj) {
  for (auto& f : obj.files) {
    if (::lseek(f.fd(), 0, SEEK_SET) < 0) {
      IoError err = IoError::from_errno(errno);
      return std::unexpected(StorageError(std::move(err)));  // `obj` is released on return
    }
  }
  SpooledReader r;
  r.chunks_ = std::move(obj.chunks);
  r.files_ = std::move(obj.files);
  r.expected_ = obj.length;
  return r;
}

Result<size_t, IoError> SpooledReader::read_file(size_t index, char* out, size_t n) {
  n = std::min<size_t>(n, kSpoolReadBytes);
  for (;;) {
    ssize_t got = ::read(files_[index].fd(), out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<size_t>(got);
  }
}

StorageResult<void> SpooledReader::end_check() {
  auto fail = [&](const char* reason) {
    return std::unexpected(StorageError::invariant(fmt::format(kMismatch, expected_, sat_add(produced_, 1), reason)));
  };
  if (chunk_ < chunks_.size() && chunk_pos_ < chunks_[chunk_].size()) return fail("prefix contains trailing bytes");
  for (size_t i = chunk_ + 1; i < chunks_.size(); ++i)
    if (!chunks_[i].empty()) return fail("prefix contains trailing chunks");
  for (size_t i = file_; i < files_.size(); ++i) {
    char byte;
    auto got = read_file(i, &byte, 1);
    if (!got) return std::unexpected(StorageError(got.error()));
    if (*got > 0) return fail("spool file contains trailing bytes");
  }
  return {};
}

StorageResult<std::optional<Bytes>> SpooledReader::next_part(uint64_t max_len) {
  if (finished_) return std::optional<Bytes>();
  if (produced_ > expected_)
    return std::unexpected(StorageError::invariant("spooled object produced more bytes than its descriptor"));
  if (produced_ == expected_) {
    VELK_TRY(end_check());
    finished_ = true;
    return std::optional<Bytes>();
  }
  uint64_t len = std::min(max_len, expected_ - produced_);
  std::string buf(len, '\0');
  size_t filled = 0;
  while (filled < len && chunk_ < chunks_.size()) {
    std::string_view c = chunks_[chunk_].view().substr(chunk_pos_);
    size_t take = std::min<size_t>(c.size(), len - filled);
    std::copy_n(c.data(), take, buf.data() + filled);
    filled += take;
    chunk_pos_ += take;
    if (chunk_pos_ >= chunks_[chunk_].size() && filled < len) {
      ++chunk_;
      chunk_pos_ = 0;
    }
    if (filled == len) break;
  }
  while (filled < len && file_ < files_.size()) {
    auto got = read_file(file_, buf.data() + filled, len - filled);
    if (!got) return std::unexpected(StorageError(got.error()));
    if (*got == 0) {
      ++file_;
      continue;
    }
    filled += *got;
  }
  if (filled < len)
    return std::unexpected(StorageError::invariant(
        fmt::format(kMismatch, expected_, sat_add(produced_, filled), "spool ended before the descriptor length")));
  if (produced_ > UINT64_MAX - len) return std::unexpected(StorageError::invariant("spooled object byte count exceeds u64"));
  produced_ += len;
  if (produced_ == expected_) {
    VELK_TRY(end_check());
    finished_ = true;
  }
  return std::optional<Bytes>(Bytes(std::move(buf)));
}

// ---- multipart guard ----

MultipartUploadGuard::~MultipartUploadGuard() {
  if (!upload_) return;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) rt = rt_;
  if (!rt) return;  // no runtime: the upload is released without an abort
  std::shared_ptr<MultipartUpload> up(std::move(upload_));
  rt->spawn_blocking([up, path = path_] { (void)up->abort(); });
}

ObjectStoreResult<PutResult> MultipartUploadGuard::complete() {
  VELK_ASSERT(upload_ != nullptr, "multipart upload guard used after completion");
  auto r = upload_->complete();
  if (r) upload_.reset();
  return r;
}

void MultipartUploadGuard::abort() {
  if (!upload_) return;
  if (upload_->abort()) upload_.reset();
}

// ---- upload ----

namespace {

StorageResult<PutResult> verify(ObjectStore& store, const ObjectPath& path, uint64_t length, PutResult put) {
  auto meta = store.head(path);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location != path || meta->size != length)
    return std::unexpected(StorageError::invariant(
        fmt::format("uploaded object verification failed for {}: HEAD returned {} with {} bytes, expected {}",
                    path.as_str(), meta->location.as_str(), meta->size, length)));
  return put;
}

// The object's chunks and spool files as pieces a local store places
// itself; nothing when their lengths do not add up to `length` or a file
// cannot be measured (the reader then reports what is wrong).
std::optional<std::vector<LocalFileObjectStore::Piece>> local_pieces(const SpooledObject& obj, uint64_t length) {
  std::vector<LocalFileObjectStore::Piece> out;
  uint64_t total = 0;
  for (const Bytes& c : obj.chunks) {
    if (c.empty()) continue;
    out.push_back({c.view(), -1, c.size()});
    total += c.size();
  }
  for (const SpoolFile& f : obj.files) {
    if (!f.created()) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0 || st.st_size < 0) return std::nullopt;
    const uint64_t n = static_cast<uint64_t>(st.st_size);
    if (n == 0) continue;
    out.push_back({{}, f.fd(), n});
    total += n;
  }
  if (total != length) return std::nullopt;
  return out;
}

}  // namespace

StorageResult<std::optional<PutResult>> place_spool_file(ObjectStore& store, const ObjectPath& path,
                                                         const SpoolFile& file, uint64_t length) {
  auto* local = dynamic_cast<LocalFileObjectStore*>(&store);
  if (!local || !file.created() || file.path() || env::exactly_one(kCopiedSpoolsVar)) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != length) return std::nullopt;
  auto linked = local->put_linked(path, file.fd());
  if (!linked) return std::unexpected(StorageError(std::move(linked).error()));
  return std::move(*linked);
}

StorageResult<void> SpooledObject::upload(ObjectStore& store, const ObjectPath& path, SpooledObject obj,
                                          runtime::Runtime* rt) {
  if (obj.length > kMaxObjectBytes)
    return std::unexpected(StorageError::invariant(
        fmt::format("spooled object length {} exceeds the S3 object limit {}", obj.length, kMaxObjectBytes)));
  UploadOptions opts;
  opts.part_size = default_part_size(obj.length);
  opts.runtime = rt;
  VELK_TRY(upload_with_options(store, path, std::move(obj), opts));
  return {};
}

StorageResult<PutResult> SpooledObject::upload_with_options(ObjectStore& store, const ObjectPath& path, SpooledObject obj,
                                                       UploadOptions opts) {
  const uint64_t P = opts.part_size, C = opts.concurrency, L = obj.length;
  if (P == 0 || C == 0)
    return std::unexpected(StorageError::invariant("spooled multipart part size and concurrency must be non-zero"));
  if (L > kMaxObjectBytes)
    return std::unexpected(StorageError::invariant(
        fmt::format("spooled object length {} exceeds the S3 object limit {}", L, kMaxObjectBytes)));
  if (P > kMaxPartBytes)
    return std::unexpected(
        StorageError::invariant(fmt::format("spooled multipart part size {} exceeds the S3 limit {}", P, kMaxPartBytes)));
  uint64_t parts = L / P + (L % P != 0);
  if (parts > kMaxParts)
    return std::unexpected(StorageError::invariant(
        fmt::format("spooled object would require {} multipart parts, above the S3 limit {}", parts, kMaxParts)));

  // A local store places a multipart-sized object from the spool files
  // itself: the bytes are copied once, inside the kernel, instead of read
  // into parts and written again.
  auto* local = dynamic_cast<LocalFileObjectStore*>(&store);
  if (local && L >= P) {
    if (opts.cancel && opts.cancel->is_cancelled())
      return std::unexpected(StorageError(ObjectStoreError::cancelled(store.display())));
    if (auto pieces = local_pieces(obj, L)) {
      // One unnamed spool file holding the whole object becomes the object
      // where the store's file system allows it, instead of being copied.
      if (pieces->size() == 1 && pieces->front().fd >= 0) {
        for (const SpoolFile& f : obj.files) {
          if (f.fd() != pieces->front().fd) continue;
          if (auto placed = VELK_TRY(place_spool_file(store, path, f, L))) return verify(store, path, L, std::move(*placed));
        }
      }
      auto put = local->put_pieces(path, *pieces);
      if (!put) return std::unexpected(StorageError(std::move(put).error()));
      return verify(store, path, L, std::move(*put));
    }
  }

  SpooledReader reader = VELK_TRY(rewind_spool_files(std::move(obj)));

  if (L < P) {
    auto part = VELK_TRY(reader.next_part(P));
    Bytes body = part ? *part : Bytes(std::string());
    auto extra = VELK_TRY(reader.next_part(1));
    if (extra || body.size() != L || reader.produced() != L)
      return std::unexpected(StorageError::invariant("spooled single-PUT byte count disagrees with descriptor"));
    auto put = store.put_opts(path, std::move(body), PutOptions::create());
    if (!put) return std::unexpected(StorageError(std::move(put).error()));
    return verify(store, path, L, std::move(*put));
  }

  runtime::Runtime* rt = opts.runtime ? opts.runtime : runtime::Runtime::current();
  if (!rt) rt = &runtime::Runtime::global();
  // Every part but the last is read whole (checked below): a local store
  // can place each part as it comes.
  auto created = local ? local->put_multipart_sized(path, P) : store.put_multipart(path);
  if (!created) return std::unexpected(StorageError(std::move(created).error()));
  MultipartUploadGuard guard(path, std::move(*created), rt);

  struct Shared {
    std::mutex mu;
    std::optional<StorageError> first;
    void record(StorageError e) {
      std::lock_guard lock(mu);
      if (!first) first = std::move(e);
    }
    bool failed() {
      std::lock_guard lock(mu);
      return first.has_value();
    }
  };
  auto shared = std::make_shared<Shared>();
  bool cancelled = false;
  {
    runtime::TaskGroup transfers(*rt, C, true);
    MultipartUpload* up = &guard.upload();
    for (uint64_t n = 0;; ++n) {
      if (shared->failed()) break;
      if (opts.cancel && opts.cancel->is_cancelled()) {
        cancelled = true;
        break;
      }
      auto part = reader.next_part(P);
      if (!part) {
        shared->record(std::move(part).error());
        break;
      }
      if (!*part) break;
      Bytes bytes = std::move(**part);
      if (bytes.size() > P || (bytes.size() < P && reader.produced() != L)) {
        shared->record(StorageError::invariant("spooled multipart produced an invalid part size"));
        break;
      }
      transfers.spawn([up, n, bytes = std::move(bytes), shared]() mutable {
        auto r = up->put_part(n, std::move(bytes));
        if (!r) shared->record(StorageError(std::move(r).error()));
      });
    }
  }  // every transfer has finished here
  if (cancelled) return std::unexpected(StorageError(ObjectStoreError::cancelled(store.display())));  // guard aborts
  if (shared->first) {
    guard.abort();
    return std::unexpected(std::move(*shared->first));
  }
  if (reader.produced() != L || !reader.finished()) {
    guard.abort();
    return std::unexpected(StorageError::invariant("spooled multipart byte count disagrees with descriptor"));
  }
  auto done = guard.complete();
  if (!done) {
    guard.abort();
    return std::unexpected(StorageError(std::move(done).error()));
  }
  return verify(store, path, L, std::move(*done));
}

// ---- settings ----

Result<uint64_t, std::string> parse_u64_strict(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

StorageResult<void> prepare_index_build(const IndexBuildSettings& s) {
  if (s.memory_budget_bytes < 65536)
    return std::unexpected(StorageError::invariant(
        fmt::format("vector v5 external memory budget {} is below the minimum {}", s.memory_budget_bytes, 65536)));
  if (s.quantile_sample_rows < 2)
    return std::unexpected(StorageError::invariant("vector v5 external quantile_sample_rows must be at least 2"));
  std::error_code ec;
  // An empty path is left alone; the directory check below refuses it.
  if (!s.spool_dir.empty()) fs::create_directories(s.spool_dir, ec);
  if (ec)
    return std::unexpected(StorageError::invariant(fmt::format("cannot create vector v5 spool directory {}: {}",
                                                               s.spool_dir.string(),
                                                               IoError::from_errno(ec.value()).message)));
  if (!fs::is_directory(s.spool_dir, ec))
    return std::unexpected(
        StorageError::invariant(fmt::format("vector v5 spool path {} is not a directory", s.spool_dir.string())));
  return {};
}

StorageResult<IndexBuildSettings> index_build_settings_from(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  IndexBuildSettings s;
  std::error_code ec;
  s.spool_dir = fs::temp_directory_path(ec);
  if (ec) s.spool_dir = "/tmp";
  for (const char* var : {"VELKDB_INDEX_BUILD_SPOOL_DIR", "VELKDB_COMPACTION_SPOOL_DIR", "VELKDB_SPOOL_DIR"}) {
    if (auto v = lookup(var)) {
      s.spool_dir = *v;
      break;
    }
  }
  if (auto v = lookup("VELKDB_INDEX_BUILD_MEMORY_BYTES")) {
    auto n = parse_u64_strict(*v);
    if (!n)
      return std::unexpected(
          StorageError::invariant(fmt::format("VELKDB_INDEX_BUILD_MEMORY_BYTES must be an integer: {}", n.error())));
    s.memory_budget_bytes = *n;
  }
  VELK_TRY(prepare_index_build(s));
  return s;
}

StorageResult<IndexBuildSettings> index_build_settings() {
  return index_build_settings_from([](const char* name) { return env::get(name); });
}

namespace {

struct ReadOnlyMapping {
  void* addr = nullptr;
  size_t length = 0;
  ~ReadOnlyMapping() {
    if (addr) ::munmap(addr, length);
  }
};

}  // namespace

Result<SharedBuffer, IoError> map_spool_read_only(const SpoolFile& file, uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<ssize_t>::max())) {
    return std::unexpected(IoError::from_errno(EOVERFLOW));
  }
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (addr == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
  auto mapping = std::make_shared<ReadOnlyMapping>();
  mapping->addr = addr;
  mapping->length = length;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(addr), length);
  return SharedBuffer(std::move(mapping), bytes);
}

}  // namespace velk
