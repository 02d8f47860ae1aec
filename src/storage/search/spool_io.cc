#include "storage/search/spool_io.h"

#include <cerrno>
#include <unistd.h>

namespace velk::search {

namespace {

StorageError errno_error(int err) { return StorageError(IoError::from_errno(err)); }

}  // namespace

StorageResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

StorageResult<uint64_t> file_position(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(errno_error(errno));
  return static_cast<uint64_t>(at);
}

StorageResult<void> seek_to(int fd, uint64_t position) {
  if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(errno_error(errno));
  return {};
}

StorageResult<void> read_exact(int fd, std::span<uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return std::unexpected(StorageError(IoError::other("failed to fill whole buffer")));
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace velk::search
