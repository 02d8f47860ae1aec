#include "storage/sst/nodes/node_sst_range.h"

#include <arrow/api.h>
#include <arrow/io/concurrency.h>
#include <arrow/io/interfaces.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

namespace {

// Arrow's view of fetched bytes, kept alive with them rather than copied.
class BytesBuffer : public arrow::Buffer {
 public:
  explicit BytesBuffer(Bytes bytes)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())),
        keep_(std::move(bytes)) {}

 private:
  Bytes keep_;
};

class RangeFile : public arrow::io::internal::RandomAccessFileConcurrencyWrapper<RangeFile> {
 public:
  RangeFile(std::shared_ptr<RangeSource> fetch, uint64_t size) : fetch_(std::move(fetch)), size_(size) {}

  bool closed() const override { return closed_; }

  std::optional<StorageError> last_error() const {
    std::lock_guard<std::mutex> g(mu_);
    return last_error_;
  }

 protected:
  friend RandomAccessFileConcurrencyWrapper<RangeFile>;

  arrow::Status DoClose() {
    closed_ = true;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> DoTell() const { return pos_; }
  arrow::Status DoSeek(int64_t position) {
    if (position < 0 || static_cast<uint64_t>(position) > size_) return arrow::Status::IOError("seek out of bounds");
    pos_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> DoGetSize() { return static_cast<int64_t>(size_); }
  arrow::Result<int64_t> DoRead(int64_t nbytes, void* out) {
    ARROW_ASSIGN_OR_RAISE(int64_t n, DoReadAt(pos_, nbytes, true, out));
    pos_ += n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> DoRead(int64_t nbytes) {
    ARROW_ASSIGN_OR_RAISE(auto buf, DoReadAt(pos_, nbytes, true));
    pos_ += buf->size();
    return buf;
  }
  arrow::Result<int64_t> DoReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) {
    ARROW_ASSIGN_OR_RAISE(auto buf, DoReadAt(position, nbytes, allow_short_read));
    std::memcpy(out, buf->data(), static_cast<size_t>(buf->size()));
    return buf->size();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> DoReadAt(int64_t position, int64_t nbytes, bool allow_short_read) {
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read");
    const uint64_t start = static_cast<uint64_t>(position);
    if (start > size_) return arrow::Status::IOError("read past the end of the object");
    uint64_t end = start + static_cast<uint64_t>(nbytes);
    if (end > size_) {
      if (!allow_short_read) return arrow::Status::IOError("read past the end of the object");
      end = size_;
    }
    if (start == end) return std::make_shared<arrow::Buffer>(nullptr, 0);
    auto bytes = fetch_->read_range(start, end);
    if (!bytes) {
      const std::string text = bytes.error().to_string();
      std::lock_guard<std::mutex> g(mu_);
      last_error_ = std::move(bytes).error();
      return arrow::Status::IOError(text);
    }
    if (bytes->size() != end - start) return arrow::Status::IOError("range read returned ", bytes->size(), " bytes");
    return std::make_shared<BytesBuffer>(std::move(*bytes));
  }

 private:
  std::shared_ptr<RangeSource> fetch_;
  uint64_t size_;
  int64_t pos_ = 0;
  bool closed_ = false;
  mutable std::mutex mu_;
  std::optional<StorageError> last_error_;
};

uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

}  // namespace

NodeSstRangeReader::NodeSstRangeReader(std::shared_ptr<RangeSource> fetch, uint64_t size, FileMetadataPtr metadata)
    : fetch_(std::move(fetch)), size_(size), metadata_(std::move(metadata)),
      file_(std::make_shared<RangeFile>(fetch_, size)) {}

std::optional<StorageError> NodeSstRangeReader::last_error() const {
  return static_cast<const RangeFile&>(*file_).last_error();
}

StorageResult<FileMetadataPtr> NodeSstRangeReader::load_metadata() {
  if (metadata_) return metadata_;
  auto fail = [](std::string text) { return std::unexpected(StorageError::invariant(fmt::format("parquet open: {}", text))); };
  if (size_ < 12) return fail(fmt::format("Parquet file size is {} bytes, smaller than the minimum file footer (8 bytes)", size_));
  const uint64_t suffix_len = std::min(size_, kFooterPrefetch);
  const Bytes suffix_bytes = VELK_TRY(fetch_->read_range(size_ - suffix_len, size_));
  const std::string_view suffix = suffix_bytes.view();
  if (suffix.size() != suffix_len) return fail("short footer read");
  const char* tail = suffix.data() + suffix.size() - 8;
  if (std::memcmp(tail + 4, "PAR1", 4) != 0) return fail("Parquet magic bytes not found in footer");
  const uint64_t footer_len = le32(tail);
  if (footer_len + 8 > size_) return fail(fmt::format("Parquet footer of {} bytes is longer than the file", footer_len));
  Bytes footer_bytes;
  std::string_view footer;
  if (footer_len + 8 <= suffix_len) {
    footer = suffix.substr(suffix.size() - 8 - footer_len, footer_len);
  } else {
    footer_bytes = VELK_TRY(fetch_->read_range(size_ - 8 - footer_len, size_ - 8));
    footer = footer_bytes.view();
  }
  try {
    uint32_t len = static_cast<uint32_t>(footer.size());
    metadata_ = parquet::FileMetaData::Make(footer.data(), &len);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto st = node_sst::validate_metadata(*metadata_); !st.ok()) {
    metadata_.reset();
    return fail(st.ToString());
  }
  return metadata_;
}

StorageResult<ObjectMeta> NodeSst::head_checked(ObjectStore& store, const ObjectPath& path, uint64_t expected_size) {
  auto meta = store.head(path);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location != path) {
    return std::unexpected(StorageError::corrupted(
        path.as_str(), fmt::format("node SST HEAD returned metadata for unexpected location {}", meta->location.as_str())));
  }
  if (meta->size != expected_size) {
    return std::unexpected(StorageError::corrupted(
        path.as_str(), fmt::format("node SST object size {} differs from descriptor size {}", meta->size, expected_size)));
  }
  return std::move(*meta);
}

struct NodeSstStream::State {
  std::string path;
  NodeSstRangeReader reader;
  FileMetadataPtr metadata;
  std::unique_ptr<parquet::arrow::FileReader> parquet;
  std::deque<int> queue;
  std::optional<std::vector<int>> leaves;
  bool finished = false;
  // The row group being read batch by batch.
  std::unique_ptr<arrow::RecordBatchReader> current;
  int current_group = 0;
  int64_t current_rows = 0;
};

namespace {

// A damaged page can end one column's values early, and Arrow then ends
// the group's batches there: rows short of the footer's count are damage,
// never a shorter group.
StorageResult<void> check_group_rows(const parquet::arrow::FileReader& parquet, int g, int64_t rows) {
  if (rows == parquet.parquet_reader()->metadata()->RowGroup(g)->num_rows()) return {};
  return std::unexpected(StorageError::invariant("parquet ranged row group: column batches differ in length"));
}

}  // namespace

NodeSstStream::~NodeSstStream() = default;

const FileMetadataPtr& NodeSstStream::metadata() const { return state_->metadata; }

StorageResult<std::unique_ptr<NodeSstStream>> NodeSstStream::open_projected(
    std::shared_ptr<RangeSource> fetch, std::string path, uint64_t size, const LabelDef& label,
    const std::vector<Predicate>& predicates, const std::optional<std::vector<std::string>>& requested,
    FileMetadataPtr metadata, node_sst::EngineColumns engine) {
  auto open_error = [&](const std::string& text) {
    return std::unexpected(StorageError::invariant(fmt::format("parquet limited open async {}: {}", path, text)));
  };
  std::unique_ptr<NodeSstStream> stream(new NodeSstStream());
  stream->state_ = std::make_unique<State>(State{path, NodeSstRangeReader(std::move(fetch), size, std::move(metadata)), nullptr, nullptr, {}, {}, false, nullptr, 0, 0});
  State& s = *stream->state_;
  auto md = s.reader.load_metadata();
  if (!md) {
    if (md.error().kind() != StorageError::Kind::Invariant) return std::unexpected(std::move(md).error());
    return open_error(md.error().get_if<StorageError::Invariant>()->message);
  }
  s.metadata = *md;
  std::unique_ptr<parquet::ParquetFileReader> file;
  try {
    file = parquet::ParquetFileReader::Open(s.reader.file(), parquet::default_reader_properties(), s.metadata);
  } catch (const std::exception& e) {
    return open_error(e.what());
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(1024);
  props.set_use_threads(false);
  props.set_pre_buffer(false);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), props);
  if (!reader.ok()) return open_error(reader.status().ToString());
  s.parquet = std::move(*reader);
  std::shared_ptr<arrow::Schema> schema;
  if (auto st = s.parquet->GetSchema(&schema); !st.ok()) return open_error(st.ToString());
  auto expected = node_sst::arrow_schema(label.properties, node_sst::undeclared_columns(*schema));
  bool same = schema->num_fields() == expected->num_fields();
  for (int i = 0; same && i < schema->num_fields(); ++i) {
    same = schema->field(i)->name() == expected->field(i)->name() &&
           schema->field(i)->type()->Equals(*expected->field(i)->type(), false);
  }
  if (!same) return std::unexpected(StorageError::corrupted(path, "node SST schema does not match the declared node schema"));
  NodeSstReadPlan plan = node_sst::projection_mask(*s.metadata, label.properties, predicates, requested, engine);
  s.queue.assign(plan.row_groups.begin(), plan.row_groups.end());
  if (plan.leaf_mask) {
    s.leaves.emplace();
    for (size_t i = 0; i < plan.leaf_mask->size(); ++i) {
      if ((*plan.leaf_mask)[i]) s.leaves->push_back(static_cast<int>(i));
    }
  }
  return stream;
}

StorageError NodeSstStream::failed(const StorageError& e) {
  State& s = *state_;
  s.finished = true;
  s.current.reset();
  // A failed range read surfaces in Parquet as an I/O error; the store's
  // own error says more.
  if (auto fetch_error = s.reader.last_error()) return *fetch_error;
  return e;
}

StorageResult<bool> NodeSstStream::open_next_group() {
  State& s = *state_;
  if (s.finished || s.queue.empty()) {
    s.finished = true;
    return false;
  }
  const int g = s.queue.front();
  s.queue.pop_front();
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> rb;
  try {
    rb = s.leaves ? s.parquet->GetRecordBatchReader({g}, *s.leaves) : s.parquet->GetRecordBatchReader({g});
  } catch (const std::exception& e) {
    rb = arrow::Status::IOError(e.what());
  }
  if (!rb.ok()) return std::unexpected(failed(node_sst::invariant("parquet ranged row group", rb.status())));
  s.current = std::move(*rb);
  s.current_group = g;
  s.current_rows = 0;
  return true;
}

StorageResult<std::optional<RowGroupBatches>> NodeSstStream::next_row_group() {
  State& s = *state_;
  s.current.reset();
  while (VELK_TRY(open_next_group())) {
    auto batches = node_sst::drain(*s.current, "parquet ranged row group");
    s.current.reset();
    if (!batches) return std::unexpected(failed(batches.error()));
    int64_t rows = 0;
    for (const auto& batch : *batches) rows += batch->num_rows();
    if (auto counted = check_group_rows(*s.parquet, s.current_group, rows); !counted) {
      return std::unexpected(failed(counted.error()));
    }
    if (batches->empty()) continue;
    return std::optional<RowGroupBatches>(RowGroupBatches{s.current_group, std::move(*batches)});
  }
  return std::optional<RowGroupBatches>();
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> NodeSstStream::poll_next_batch() {
  State& s = *state_;
  for (;;) {
    if (!s.current && !VELK_TRY(open_next_group())) return std::shared_ptr<arrow::RecordBatch>();
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st;
    try {
      st = s.current->ReadNext(&batch);
    } catch (const std::exception& e) {
      st = arrow::Status::IOError(e.what());
    }
    if (!st.ok()) return std::unexpected(failed(node_sst::invariant("parquet ranged row group", st)));
    if (!batch) {
      s.current.reset();
      if (auto counted = check_group_rows(*s.parquet, s.current_group, s.current_rows); !counted) {
        return std::unexpected(failed(counted.error()));
      }
      continue;
    }
    s.current_rows += batch->num_rows();
    if (batch->num_rows() > 0) return batch;
  }
}

}  // namespace velk
