#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

// One growing byte stream staged outside memory: an anonymous temporary file
// created on first use in VELKDB_SPOOL_DIR (when set and not empty) or the
// system temporary directory, removed by the system when closed. It counts
// the bytes written through it, can be rewound, emptied and read back, and is
// handed on as a `SpoolFile` once finished.
//
// Writes are gathered in a 64 KiB buffer so that the many small fields of a
// record cost one system call per buffer rather than one each; every read,
// seek and hand-off writes the buffer out first.
class SpoolStream {
 public:
  // Error texts of the owner: the length overflow (an I/O error) and the
  // hand-off length disagreement (an invariant, "{}" the two lengths).
  struct Messages {
    const char* overflow = "edge spool length exceeds u64";
    const char* length_mismatch = "edge spool length {} disagrees with file length {}";
  };

  SpoolStream() = default;
  explicit SpoolStream(Messages messages) : messages_(messages) {}
  SpoolStream(SpoolStream&&) noexcept = default;
  SpoolStream& operator=(SpoolStream&&) noexcept = default;

  // The directory new spools go to.
  static std::filesystem::path directory();

  bool created() const { return file_.fd() >= 0; }
  // Bytes written since creation or the last truncation.
  uint64_t len() const { return len_; }

  StorageResult<void> ensure_created();
  StorageResult<void> write_all(std::span<const uint8_t> bytes);
  StorageResult<void> write_all(std::string_view bytes) {
    return write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  // Writes the buffer out and seeks to the start.
  StorageResult<void> rewind();
  // Empties the file and the count.
  StorageResult<void> truncate();
  // Fills `out` from the current position; an early end is an I/O error.
  StorageResult<void> read_exact(std::span<uint8_t> out);
  // Reads what is there up to `out.size()` bytes; 0 at the end.
  StorageResult<size_t> read_some(std::span<uint8_t> out);
  // Fills `out` from `offset`, leaving the position alone.
  StorageResult<void> read_at(uint64_t offset, std::span<uint8_t> out);
  // Writes the buffer out and syncs the file to disk.
  StorageResult<void> flush();
  // Takes the file out (the stream is left not created), checks its length
  // against the count and rewinds it.
  StorageResult<SpoolFile> into_reader();

 private:
  StorageResult<void> drain();

  Messages messages_;
  SpoolFile file_;
  uint64_t len_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace velk
