#include "storage/search/vector/vector_v5_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <random>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"

namespace velk::vector_v5 {

namespace {

StorageError inv(std::string message) { return StorageError::invariant(message); }

std::string random_suffix(std::mt19937_64& rng) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(6, ' ');
  for (char& c : out) c = kChars[rng() % 62];
  return out;
}

}  // namespace

StorageResult<SpoolFile> create_spool_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path base = dir.is_absolute() ? dir : std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::random_device rd;
  std::mt19937_64 rng((uint64_t{rd()} << 32) ^ rd());
  for (int attempt = 0; attempt < 65536; ++attempt) {
    auto path = base / ("viduze05-spool-" + random_suffix(rng));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return SpoolFile(fd, path);
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::other(fmt::format("too many temporary files exist: {}", base.string())));
}

std::string spool_header(uint32_t dimension) {
  byte_codec::ByteWriter w(kSpoolHeaderLen);
  w.raw(kSpoolMagic);
  w.u32(dimension);
  return std::string(w.data().begin(), w.data().end());
}

StorageResult<VectorV5Spool> create_spool(const std::filesystem::path& dir, uint64_t dimension) {
  if (dimension > UINT32_MAX) return std::unexpected(inv("vector v5 spool dimension exceeds u32"));
  VectorV5Spool spool;
  spool.file = VELK_TRY(create_spool_file(dir));
  // A failed header write drops the spool, which deletes the file.
  VELK_TRY(spool.file.write_all(spool_header(static_cast<uint32_t>(dimension))));
  spool.byte_count = kSpoolHeaderLen;
  return spool;
}

StorageResult<void> write_spool_frame(SpoolFile& file, std::string_view payload) {
  if (payload.size() > UINT32_MAX) return std::unexpected(inv("vector v5 spool row exceeds u32 bytes"));
  byte_codec::ByteWriter w(payload.size() + 8);
  w.u32(static_cast<uint32_t>(payload.size()));
  w.raw(payload);
  w.u32(checksum::crc32(payload));
  VELK_TRY(file.write_all(std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size())));
  return {};
}

StorageResult<void> read_spool_header(VectorV5Spool& spool, uint64_t dimension) {
  VELK_TRY(spool.file.rewind());
  spool.reader = SpoolReadBuffer();
  uint8_t header[kSpoolHeaderLen];
  if (auto r = spool.reader.read_exact(spool.file.fd(), header); !r) {
    return std::unexpected(inv(fmt::format("vector v5 spool header is truncated: {}", r.error().to_string())));
  }
  if (std::string_view(reinterpret_cast<const char*>(header), 8) != kSpoolMagic) {
    return std::unexpected(inv("vector v5 spool magic mismatch"));
  }
  const uint32_t stored = byte_codec::load_u32_le(header + 8);
  if (stored != dimension) {
    return std::unexpected(inv(fmt::format("vector v5 spool dimension {} != expected {}", stored, dimension)));
  }
  return {};
}

StorageResult<VectorV5SpoolRow> decode_spool_payload(std::string payload, uint64_t dimension) {
  byte_codec::ByteReader r(payload);
  auto truncated = [](const char* field) {
    return std::unexpected(inv(fmt::format("vector v5 spool {} is truncated", field)));
  };
  VectorV5SpoolRow row;
  auto id = r.fixed<16>();
  if (!id) return truncated("node id");
  row.node_id = NodeId::from_bytes(std::span<const uint8_t, 16>(*id));
  row.components.reserve(dimension);
  for (uint64_t i = 0; i < dimension; ++i) {
    auto x = r.f32();
    if (!x) return truncated("vector component");
    if (!std::isfinite(*x)) return std::unexpected(inv("vector v5 spool contains a non-finite component"));
    row.components.push_back(*x);
  }
  auto count = r.u32();
  if (!count) return truncated("filter count");
  if (*count > kMaxFilters) return std::unexpected(inv("vector v5 spool filter count is invalid"));
  for (uint32_t i = 0; i < *count; ++i) {
    auto name_len = r.u32();
    if (!name_len) return truncated("filter property length");
    if (*name_len > kMaxFilterBytes) return std::unexpected(inv("vector v5 spool filter property is oversized"));
    auto name = r.raw(*name_len);
    if (!name) return truncated("filter property");
    std::string_view name_text(reinterpret_cast<const char*>(name->data()), name->size());
    if (auto bad = utf8_error_text(name_text)) {
      return std::unexpected(inv(fmt::format("vector v5 spool filter property is not UTF-8: {}", *bad)));
    }
    auto value_len = r.u32();
    if (!value_len) return truncated("filter value length");
    if (*value_len > kMaxFilterBytes) return std::unexpected(inv("vector v5 spool filter value is oversized"));
    auto value = r.raw(*value_len);
    if (!value) return truncated("filter value");
    std::string_view value_text(reinterpret_cast<const char*>(value->data()), value->size());
    if (auto bad = utf8_error_text(value_text)) {
      return std::unexpected(inv(fmt::format("vector v5 spool filter value is not UTF-8: {}", *bad)));
    }
    row.filters.emplace_back(std::string(name_text), std::string(value_text));
  }
  if (!r.at_end()) return std::unexpected(inv("vector v5 spool row has trailing bytes"));
  row.payload = std::move(payload);
  return row;
}

StorageResult<std::optional<VectorV5SpoolRow>> read_spool_row(VectorV5Spool& spool, uint64_t dimension,
                                                              uint64_t max_frame) {
  const int fd = spool.file.fd();
  uint8_t len_bytes[4];
  size_t got = 0;
  while (got < 4) {
    auto b = VELK_TRY(spool.reader.read_byte(fd));
    if (!b) break;
    len_bytes[got++] = *b;
  }
  if (got == 0) return std::optional<VectorV5SpoolRow>();
  if (got < 4) return std::unexpected(inv(fmt::format("vector v5 spool row length is truncated ({}/4 bytes)", got)));
  const uint64_t len = byte_codec::load_u32_le(len_bytes);
  if (len < 4 * dimension + 20 || len + 8 > max_frame) {
    return std::unexpected(inv(fmt::format("vector v5 spool row length {} is invalid for dim {}", len, dimension)));
  }
  std::string payload(len, '\0');
  if (auto r = spool.reader.read_exact(fd, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), len)); !r) {
    return std::unexpected(inv(fmt::format("vector v5 spool row payload is truncated: {}", r.error().to_string())));
  }
  uint8_t crc_bytes[4];
  if (auto r = spool.reader.read_exact(fd, crc_bytes); !r) {
    return std::unexpected(inv(fmt::format("vector v5 spool CRC is truncated: {}", r.error().to_string())));
  }
  if (checksum::crc32(payload) != byte_codec::load_u32_le(crc_bytes)) {
    return std::unexpected(inv("vector v5 spool row checksum mismatch"));
  }
  auto row = VELK_TRY(decode_spool_payload(std::move(payload), dimension));
  return std::optional<VectorV5SpoolRow>(std::move(row));
}

uint64_t spool_row_memory(const VectorV5SpoolRow& row) {
  uint64_t n = byte_codec::saturating_add(4 * row.components.size(), row.payload.size());
  for (const auto& [name, value] : row.filters) n = byte_codec::saturating_add(n, 48 + name.size() + value.size());
  return n;
}

}  // namespace velk::vector_v5
