#include "storage/search/vector/vector_v6_blocks.h"

#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "core/checksum.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/zstd_context.h"

namespace velk::vector_v6 {

namespace {

StorageError inv(std::string message) { return StorageError::invariant(message); }

bool length_ok(uint64_t n) { return n >= 1 && n <= kMaxBlockLen; }

}  // namespace

StorageResult<search::SearchBlockRef> write_block(std::span<const uint8_t> raw, int fd, int level,
                                                  std::string_view label) {
  if (!length_ok(raw.size())) return std::unexpected(inv(fmt::format("vector v6 {} raw length is invalid", label)));
  ZSTD_CCtx* cctx = zstd_context::thread_compressor();
  if (!cctx) return std::unexpected(inv(fmt::format("vector v6 {} compression failed: {}", label, "out of memory")));
  std::vector<uint8_t> stored(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compressCCtx(cctx, stored.data(), stored.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) {
    return std::unexpected(inv(fmt::format("vector v6 {} compression failed: {}", label, ZSTD_getErrorName(n))));
  }
  stored.resize(n);
  if (!length_ok(stored.size())) {
    return std::unexpected(inv(fmt::format("vector v6 {} compressed length is invalid", label)));
  }
  search::SearchBlockRef ref;
  ref.offset = VELK_TRY(search::file_position(fd));
  VELK_TRY(search::write_all(fd, stored));
  ref.stored_len = static_cast<uint32_t>(stored.size());
  ref.raw_len = static_cast<uint32_t>(raw.size());
  ref.crc32 = checksum::crc32(stored);
  ref.xxh3 = checksum::xxh3_64_nonzero(raw);
  return ref;
}

StorageResult<std::vector<uint8_t>> fetch_block(std::span<const uint8_t> stored, const search::SearchBlockRef& ref,
                                                std::string_view label) {
  if (stored.size() != ref.stored_len) {
    return std::unexpected(inv(
        fmt::format("vector v6 {} range returned {} bytes, expected {}", label, stored.size(), ref.stored_len)));
  }
  if (checksum::crc32(stored) != ref.crc32) {
    return std::unexpected(inv(fmt::format("vector v6 {} compressed checksum mismatch", label)));
  }
  if (!length_ok(ref.raw_len)) return std::unexpected(inv(fmt::format("vector v6 {} raw length is invalid", label)));
  ZSTD_DCtx* dctx = zstd_context::thread_decompressor();
  if (!dctx) return std::unexpected(inv(fmt::format("vector v6 {} decoder failed: {}", label, "out of memory")));
  if (size_t rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only); ZSTD_isError(rc)) {
    return std::unexpected(inv(fmt::format("vector v6 {} decoder failed: {}", label, ZSTD_getErrorName(rc))));
  }
  // One byte of headroom tells a frame that is too long from an exact one.
  std::vector<uint8_t> raw(size_t{ref.raw_len} + 1);
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer out{raw.data(), raw.size(), 0};
  size_t hint = 1;
  while (in.pos < in.size && out.pos < out.size) {
    hint = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(hint)) {
      return std::unexpected(inv(fmt::format("vector v6 {} decode failed: {}", label, ZSTD_getErrorName(hint))));
    }
  }
  if (hint != 0 && out.pos < out.size) {
    return std::unexpected(inv(fmt::format("vector v6 {} decode failed: {}", label, "truncated zstd frame")));
  }
  raw.resize(out.pos);
  if (raw.size() != ref.raw_len) {
    return std::unexpected(
        inv(fmt::format("vector v6 {} range returned {} bytes, expected {}", label, raw.size(), ref.raw_len)));
  }
  if (checksum::xxh3_64_nonzero(raw) != ref.xxh3) {
    return std::unexpected(inv(fmt::format("vector v6 {} raw checksum mismatch", label)));
  }
  return raw;
}

StorageResult<SpoolFile> open_spool_tempfile() {
  auto f = VELK_TRY(search::create_spool_file(spool_directory()));
  if (auto r = f.ensure_created(); !r) return std::unexpected(StorageError(r.error()));
  return f;
}

StorageResult<uint64_t> copy_reader_to_writer(int reader, SpoolFile& writer) {
  auto n = writer.copy_from(reader);
  if (!n) return std::unexpected(StorageError(n.error()));
  return *n;
}

}  // namespace velk::vector_v6
