#include "storage/search/spool_io.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::search {

namespace {

StorageError errno_error(int err) { return StorageError(IoError::from_errno(err)); }

}  // namespace

StorageResult<SpoolFile> create_spool_file(const std::optional<std::filesystem::path>& dir) {
  auto f = SpoolFile::create(dir.value_or(std::filesystem::temp_directory_path()));
  if (!f) return std::unexpected(StorageError(f.error()));
  return std::move(*f);
}

StorageResult<uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

StorageResult<void> pread_exact(int fd, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return std::unexpected(StorageError(IoError::other("failed to fill whole buffer")));
    done += static_cast<size_t>(n);
  }
  return {};
}

StorageResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(StorageError(SpoolFile::in_directory(fd, IoError::from_errno(errno))));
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
