#include "storage/lsm/edge_property_stream.h"

#include <arrow/api.h>
#include <arrow/io/compressed.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/compression.h>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/edges/edge_sst_format.h"

namespace velk {

namespace {

std::unexpected<StorageError> bad(std::string m) { return std::unexpected(edge_corrupted(std::move(m))); }
std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

}  // namespace

struct EdgePropertyStream::State {
  std::string name;
  std::string_view section;
  uint8_t codec = 0;
  uint64_t edge_count = 0;
  uint64_t served = 0;

  // Pages: the directory, the next page to decode and the current page.
  PropertyPageDirectory directory;
  size_t next_page = 0;
  std::vector<PropertyRow> page_rows;
  size_t page_position = 0;

  // Arrow: the reader (and the zstd codec its input stream uses) and the
  // current batch's column.
  std::unique_ptr<arrow::util::Codec> zstd;
  std::shared_ptr<arrow::ipc::RecordBatchReader> reader;
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::StringArray* column = nullptr;
  int64_t batch_position = 0;

  bool paged() const { return codec == 2 || codec == 3; }
  bool row_ready() const {
    return paged() ? page_position < page_rows.size() : column != nullptr && batch_position < column->length();
  }

  StorageResult<bool> load_page();
  // The next batch with its column checked; false at the end of the stream.
  StorageResult<bool> load_batch();
  StorageResult<std::shared_ptr<arrow::RecordBatch>> read_batch();
};

StorageResult<bool> EdgePropertyStream::State::load_page() {
  if (next_page >= directory.entries.size()) return false;
  const PropertyPageEntry& e = directory.entries[next_page];
  uint64_t end;
  if (__builtin_add_overflow(e.payload_offset, e.payload_length, &end)) return inv("property page end exceeds u64");
  if (end > section.size()) return bad(fmt::format("property page {} is truncated", name));
  page_rows = VELK_TRY(EdgePropertyPages::decode_page(section.substr(e.payload_offset, e.payload_length), e, codec == 3));
  page_position = 0;
  ++next_page;
  return true;
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> EdgePropertyStream::State::read_batch() {
  std::shared_ptr<arrow::RecordBatch> next;
  try {
    auto st = reader->ReadNext(&next);
    if (!st.ok()) return inv(fmt::format("property IPC batch ({}): {}", name, st.ToString()));
    if (!next) return next;
    // Stored offsets are untrusted: validate before any view is taken.
    if (auto v = next->ValidateFull(); !v.ok()) return inv(fmt::format("property IPC batch ({}): {}", name, v.ToString()));
  } catch (const std::exception& e) {
    return inv(fmt::format("property IPC batch ({}): {}", name, e.what()));
  }
  if (next->num_columns() == 0) return inv(fmt::format("property IPC batch ({}): {}", name, "record batch has no columns"));
  return next;
}

StorageResult<bool> EdgePropertyStream::State::load_batch() {
  column = nullptr;
  batch = VELK_TRY(read_batch());
  if (!batch) return false;
  const auto& first = batch->column(0);
  if (first->type_id() != arrow::Type::STRING) return inv(fmt::format("property IPC column ({}) is not Utf8", name));
  column = static_cast<const arrow::StringArray*>(first.get());
  batch_position = 0;
  return true;
}

EdgePropertyStream::EdgePropertyStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
EdgePropertyStream::EdgePropertyStream(EdgePropertyStream&&) noexcept = default;
EdgePropertyStream& EdgePropertyStream::operator=(EdgePropertyStream&&) noexcept = default;
EdgePropertyStream::~EdgePropertyStream() = default;

const std::string& EdgePropertyStream::name() const { return s_->name; }

StorageResult<EdgePropertyStream> EdgePropertyStream::open(std::string_view name, std::string_view section, uint8_t codec,
                                                           uint64_t edge_count) {
  auto s = std::make_unique<State>();
  s->name = std::string(name);
  s->section = section;
  s->codec = codec;
  s->edge_count = edge_count;
  if (codec == 2 || codec == 3) {
    s->directory = VELK_TRY(EdgePropertyPages::decode_directory(section, section.size()));
    if (s->directory.row_count != edge_count)
      return bad(fmt::format("property stream {} row count {} != edge_count {}", name, s->directory.row_count, edge_count));
    return EdgePropertyStream(std::move(s));
  }
  if (codec != 0 && codec != 1) return bad(fmt::format("unknown codec {} for property stream {}", codec, name));
  try {
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(section.data()),
                                                  static_cast<int64_t>(section.size()));
    std::shared_ptr<arrow::io::InputStream> input = std::make_shared<arrow::io::BufferReader>(buffer);
    if (codec == 1) {
      auto zstd = arrow::util::Codec::Create(arrow::Compression::ZSTD);
      if (!zstd.ok()) return inv(fmt::format("zstd decode (property stream {}): {}", name, zstd.status().ToString()));
      s->zstd = std::move(*zstd);
      auto inflating = arrow::io::CompressedInputStream::Make(s->zstd.get(), input);
      if (!inflating.ok()) return inv(fmt::format("zstd decode (property stream {}): {}", name, inflating.status().ToString()));
      input = std::move(*inflating);
    }
    auto opened = arrow::ipc::RecordBatchStreamReader::Open(input);
    if (!opened.ok()) return inv(fmt::format("property IPC reader ({}): {}", name, opened.status().ToString()));
    s->reader = std::move(*opened);
  } catch (const std::exception& e) {
    return inv(fmt::format("property IPC reader ({}): {}", name, e.what()));
  }
  return EdgePropertyStream(std::move(s));
}

StorageResult<std::optional<std::string>> EdgePropertyStream::next_value(bool wanted) {
  using Out = std::optional<std::string>;
  State& s = *s_;
  while (!s.row_ready()) {
    const bool more = VELK_TRY(s.paged() ? s.load_page() : s.load_batch());
    if (!more) return bad(fmt::format("property stream {} row count {} != edge_count {}", s.name, s.served, s.edge_count));
  }
  ++s.served;
  if (s.paged()) {
    PropertyRow& row = s.page_rows[s.page_position++];
    return wanted ? std::move(row) : Out();
  }
  const int64_t at = s.batch_position++;
  if (!wanted || s.column->IsNull(at)) return Out();
  return Out(std::string(s.column->GetView(at)));
}

StorageResult<void> EdgePropertyStream::check_end() {
  State& s = *s_;
  const auto more_rows = [&] {
    return bad(fmt::format("property stream {} carries more than edge_count {} rows", s.name, s.edge_count));
  };
  if (s.row_ready()) return more_rows();
  if (s.paged()) {
    if (s.next_page < s.directory.entries.size()) return more_rows();
    return {};
  }
  // Empty trailing batches are harmless; any row beyond the count is not.
  while (true) {
    auto next = VELK_TRY(s.read_batch());
    if (!next) return {};
    if (next->num_rows() > 0) return more_rows();
  }
}

}  // namespace velk
