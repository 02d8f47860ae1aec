#include "storage/store/local/mapped_range.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>

namespace velk {

std::optional<Bytes> map_file_range(int fd, uint64_t start, uint64_t end, bool populate) {
  if (end <= start) return std::nullopt;
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t base = start - start % page;
  const size_t length = static_cast<size_t>(end - base);
  // Populated now: the reader touches every page it asked for (a checksum
  // covers them), and one call maps them cheaper than a fault each.
  const int flags = MAP_PRIVATE | (populate ? MAP_POPULATE : 0);
  void* at = ::mmap(nullptr, length, PROT_READ, flags, fd, static_cast<off_t>(base));
  if (at == MAP_FAILED) return std::nullopt;
  std::shared_ptr<const void> owner(at, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
  return Bytes::lent(std::move(owner), static_cast<const char*>(at) + (start - base), static_cast<size_t>(end - start));
}

}  // namespace velk
