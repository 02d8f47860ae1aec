#include "storage/store/spool_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace velk {

namespace {

constexpr size_t kBufferBytes = 65536;

StorageError io_errno(int err) { return StorageError(IoError::from_errno(err)); }

StorageResult<void> write_fd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(StorageError(SpoolFile::in_directory(fd, IoError::from_errno(errno))));
    if (w == 0) return std::unexpected(StorageError(IoError::other("failed to write whole buffer")));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

std::filesystem::path SpoolStream::directory() {
  if (const char* d = std::getenv("VELKDB_SPOOL_DIR"); d && *d) return d;
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

StorageResult<void> SpoolStream::ensure_created() {
  if (created()) return {};
  auto f = SpoolFile::create(directory());
  if (!f) return std::unexpected(StorageError(std::move(f).error()));
  file_ = std::move(*f);
  return {};
}

StorageResult<void> SpoolStream::drain() {
  if (buf_.empty()) return {};
  VELK_TRY(ensure_created());
  VELK_TRY(write_fd(file_.fd(), buf_.data(), buf_.size()));
  buf_.clear();
  return {};
}

StorageResult<void> SpoolStream::write_all(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (len_ > UINT64_MAX - bytes.size()) return std::unexpected(StorageError(IoError::other(messages_.overflow)));
  VELK_TRY(ensure_created());
  if (buf_.size() + bytes.size() > kBufferBytes) {
    VELK_TRY(drain());
    if (bytes.size() >= kBufferBytes) {
      VELK_TRY(write_fd(file_.fd(), bytes.data(), bytes.size()));
      len_ += bytes.size();
      return {};
    }
  }
  if (buf_.capacity() < kBufferBytes) buf_.reserve(kBufferBytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  len_ += bytes.size();
  return {};
}

StorageResult<void> SpoolStream::rewind() {
  VELK_TRY(ensure_created());
  VELK_TRY(drain());
  std::vector<uint8_t>().swap(buf_);  // a rewound spool is mostly read back; drop the buffer
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
  return {};
}

StorageResult<void> SpoolStream::truncate() {
  VELK_TRY(ensure_created());
  buf_.clear();
  if (::ftruncate(file_.fd(), 0) < 0) return std::unexpected(io_errno(errno));
  if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
  len_ = 0;
  return {};
}

StorageResult<void> SpoolStream::read_exact(std::span<uint8_t> out) {
  VELK_TRY(ensure_created());
  VELK_TRY(drain());
  VELK_TRY(spool_read_exact(file_.fd(), out));
  return {};
}

StorageResult<size_t> SpoolStream::read_some(std::span<uint8_t> out) {
  VELK_TRY(ensure_created());
  VELK_TRY(drain());
  for (;;) {
    ssize_t r = ::read(file_.fd(), out.data(), out.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(io_errno(errno));
    return static_cast<size_t>(r);
  }
}

StorageResult<void> SpoolStream::read_at(uint64_t offset, std::span<uint8_t> out) {
  VELK_TRY(ensure_created());
  VELK_TRY(drain());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(file_.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(io_errno(errno));
    if (r == 0) return std::unexpected(StorageError(IoError::other("failed to fill whole buffer")));
    done += static_cast<size_t>(r);
  }
  return {};
}

StorageResult<void> SpoolStream::flush() {
  VELK_TRY(ensure_created());
  VELK_TRY(drain());
  if (auto r = file_.sync(); !r) {
    if (r.error().code != EINVAL && r.error().code != EROFS) return std::unexpected(StorageError(std::move(r).error()));
  }
  return {};
}

StorageResult<SpoolFile> SpoolStream::into_reader() {
  VELK_TRY(flush());
  std::vector<uint8_t>().swap(buf_);
  SpoolFile f = std::move(file_);
  file_ = SpoolFile();
  const uint64_t expected = len_;
  len_ = 0;
  struct stat st;
  if (::fstat(f.fd(), &st) < 0) return std::unexpected(io_errno(errno));
  if (static_cast<uint64_t>(st.st_size) != expected)
    return std::unexpected(StorageError::invariant(
        fmt::format(fmt::runtime(messages_.length_mismatch), expected, static_cast<uint64_t>(st.st_size))));
  if (::lseek(f.fd(), 0, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
  return f;
}

}  // namespace velk
