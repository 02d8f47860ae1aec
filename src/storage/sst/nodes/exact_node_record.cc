#include "storage/sst/nodes/exact_node_record.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/byte_codec.h"
#include "storage/zstd_context.h"

namespace velk::exact_node_record {

namespace {

enum : uint8_t { kTombstone = 0, kRaw = 1, kZstd = 2 };
constexpr size_t kFirstChunk = 65536;

StorageError zstd_error(const char* text) {
  return StorageError::invariant(fmt::format("exact node record zstd decode: {}", text));
}

StorageError length_mismatch() {
  return StorageError::invariant("decoded exact node record length does not match its header");
}

// Streams the frame so that the buffer only grows with output actually
// produced: a header cannot make us allocate what the frame does not hold.
StorageResult<std::string> decompress(std::span<const uint8_t> frame, uint32_t decoded_length) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > decoded_length) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
    if (declared < decoded_length) return std::unexpected(length_mismatch());
  }
  ZSTD_DCtx* dctx = zstd_context::thread_decompressor();
  if (!dctx) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  std::string out;
  out.resize(std::min<size_t>(decoded_length, kFirstChunk));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    const size_t ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(zstd_error(ZSTD_getErrorName(ret)));
    produced += o.pos;
    if (ret == 0) break;  // frame complete
    if (produced == out.size()) {
      if (out.size() < decoded_length) {
        out.resize(std::min<size_t>(decoded_length, out.size() * 2));
        continue;
      }
      // Full at the declared length: any further byte is one too many.
      char extra;
      ZSTD_outBuffer probe{&extra, 1, 0};
      const size_t more = ZSTD_decompressStream(dctx, &probe, &in);
      if (ZSTD_isError(more)) return std::unexpected(zstd_error(ZSTD_getErrorName(more)));
      if (probe.pos != 0) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
      if (more == 0) break;
      if (in.pos == in.size) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
      continue;
    }
    if (in.pos == in.size && o.pos == 0) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
  }
  if (in.pos != in.size) return std::unexpected(zstd_error(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
  if (produced != decoded_length) return std::unexpected(length_mismatch());
  out.resize(produced);
  return out;
}

}  // namespace

struct Encoder::Ctx {
  ZSTD_CCtx* cctx = nullptr;
  ~Ctx() { ZSTD_freeCCtx(cctx); }
};

Encoder::Encoder() : ctx_(std::make_unique<Ctx>()) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

StorageResult<std::vector<uint8_t>> Encoder::encode(const NodeSstRow& row) {
  std::vector<uint8_t> out;
  VELK_TRY(encode_into(row, out));
  return out;
}

StorageResult<void> Encoder::encode_into(const NodeSstRow& row, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  auto header = [&](uint8_t encoding, uint32_t decoded_length) {
    byte_codec::ByteWriter w(kHeaderBytes);
    w.u8(encoding);
    w.u64(row.lsn);
    w.u32(decoded_length);
    std::memcpy(out.data() + at, w.data().data(), kHeaderBytes);
  };
  if (!row.payload) {
    out.resize(at + kHeaderBytes);
    header(kTombstone, 0);
    return {};
  }
  const std::string_view payload = row.payload.view();
  if (payload.size() > 0xFFFFFFFFull) return std::unexpected(StorageError::invariant("exact node record exceeds 4 GiB"));
  if (!ctx_->cctx) ctx_->cctx = ZSTD_createCCtx();
  if (!ctx_->cctx) {
    return std::unexpected(StorageError::invariant(
        fmt::format("exact node record zstd encode: {}", ZSTD_getErrorString(ZSTD_error_memory_allocation))));
  }
  out.resize(at + kHeaderBytes + ZSTD_compressBound(payload.size()));
  uint8_t* body = out.data() + at + kHeaderBytes;
  // Level 1 and no dictionary on every call; a reused context compresses
  // exactly as a fresh one would.
  const size_t n = ZSTD_compressCCtx(ctx_->cctx, body, out.size() - at - kHeaderBytes, payload.data(), payload.size(), 1);
  if (ZSTD_isError(n)) {
    out.resize(at);
    return std::unexpected(StorageError::invariant(fmt::format("exact node record zstd encode: {}", ZSTD_getErrorName(n))));
  }
  const bool compressed = n < payload.size();
  if (compressed) {
    out.resize(at + kHeaderBytes + n);
  } else {
    out.resize(at + kHeaderBytes + payload.size());
    std::memcpy(out.data() + at + kHeaderBytes, payload.data(), payload.size());
  }
  header(compressed ? kZstd : kRaw, static_cast<uint32_t>(payload.size()));
  return {};
}

StorageResult<std::vector<uint8_t>> encode(const NodeSstRow& row) { return Encoder().encode(row); }

size_t encode_room(std::span<const NodeSstRow> rows) {
  // A record ends no longer than its header and payload; while it is
  // compressed, the buffer holds the compression bound after its header.
  size_t total = 0;
  size_t slack = 0;
  for (const NodeSstRow& row : rows) {
    const size_t n = row.payload ? row.payload.size() : 0;
    total += kHeaderBytes + n;
    if (row.payload) slack = std::max(slack, ZSTD_compressBound(n) - n);
  }
  return total + slack;
}

StorageResult<ExactNodeRecord> decode(std::span<const uint8_t> record) {
  if (record.size() < kHeaderBytes) return std::unexpected(StorageError::invariant("truncated exact node record"));
  byte_codec::ByteReader r(record);
  const uint8_t encoding = *r.u8();
  const uint64_t lsn = *r.u64();
  const uint32_t decoded_length = *r.u32();
  const auto body = record.subspan(kHeaderBytes);
  switch (encoding) {
    case kTombstone:
      if (decoded_length != 0 || !body.empty()) {
        return std::unexpected(StorageError::invariant("tombstone exact node record carries a payload"));
      }
      return ExactNodeRecord{lsn, nullptr};
    case kRaw:
      if (body.size() != decoded_length) {
        return std::unexpected(StorageError::invariant("raw exact node record length does not match its header"));
      }
      return ExactNodeRecord{lsn, SharedBytes(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))};
    case kZstd: {
      auto text = decompress(body, decoded_length);
      if (!text) return std::unexpected(std::move(text).error());
      return ExactNodeRecord{lsn, SharedBytes(std::string_view(*text))};
    }
    default:
      return std::unexpected(StorageError::invariant(fmt::format("unknown exact node record encoding {}", encoding)));
  }
}

std::optional<ExactNodeRecord> decode_live(std::span<const uint8_t> record) {
  auto decoded = decode(record);
  if (!decoded || !decoded->payload) return std::nullopt;
  // A frame no shorter than the payload would have been stored raw.
  if (record[0] == kZstd && record.size() - kHeaderBytes >= decoded->payload.size()) return std::nullopt;
  return std::move(*decoded);
}

bool holds(std::span<const uint8_t> record, const NodeSstRow& row) {
  if (record.size() < kHeaderBytes) return false;
  byte_codec::ByteReader r(record);
  const uint8_t encoding = *r.u8();
  const uint64_t lsn = *r.u64();
  const uint32_t decoded_length = *r.u32();
  const auto body = record.subspan(kHeaderBytes);
  if (lsn != row.lsn) return false;
  if (!row.payload) return encoding == kTombstone && decoded_length == 0 && body.empty();
  const std::string_view payload = row.payload.view();
  if (decoded_length != payload.size()) return false;
  if (encoding == kRaw) return body.size() == payload.size() && std::memcmp(body.data(), payload.data(), payload.size()) == 0;
  // A frame no shorter than the payload would have been stored raw.
  if (encoding != kZstd || body.size() >= payload.size()) return false;
  auto text = decompress(body, decoded_length);
  return text && *text == payload;
}

}  // namespace velk::exact_node_record
