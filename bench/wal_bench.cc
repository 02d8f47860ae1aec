// Throughput of the WAL segment codec against the bare CRC-32 of the same
// bytes (the baseline: both directions checksum every byte once per record
// and once for the footer, so the goal is to stay close to twice its time).
// Also the per-entry cost of the WalEntry record form.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/checksum.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace {

using velk::Bytes;
using velk::MemKey;
using velk::NodeId;
using velk::WalEntry;
using velk::WalOp;
using velk::WalRecord;

// About 4 MiB of records whose payloads are `payload` bytes each.
std::vector<WalRecord> batch(std::size_t payload) {
  std::vector<WalRecord> out;
  const std::size_t n = (4u << 20) / (payload + 16);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p(payload, static_cast<char>('a' + i % 26));
    out.push_back(WalRecord{i + 1, Bytes(std::move(p))});
  }
  return out;
}

void BM_Crc32Baseline(benchmark::State& state) {
  const std::string seg = *velk::wal::encode_segment(batch(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(velk::checksum::crc32(seg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * seg.size()));
}

void BM_EncodeSegment(benchmark::State& state) {
  const auto records = batch(static_cast<std::size_t>(state.range(0)));
  const auto size = velk::wal::encoded_segment_size(records);
  for (auto _ : state) {
    auto seg = velk::wal::encode_segment(records);
    benchmark::DoNotOptimize(seg->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_DecodeSegment(benchmark::State& state) {
  const Bytes seg(*velk::wal::encode_segment(batch(static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    auto out = velk::wal::decode_segment(1, seg);
    if (!out) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out->records.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * seg.size()));
}

BENCHMARK(BM_Crc32Baseline)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_EncodeSegment)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_DecodeSegment)->Arg(64)->Arg(512)->Arg(4096);

const WalEntry& sample_entry() {
  static const WalEntry e{MemKey::edge("KNOWS", NodeId::generate(), NodeId::generate()),
                          WalOp::upsert(std::string(120, 'j')), 42};
  return e;
}

void BM_WalEntryEncode(benchmark::State& state) {
  const WalEntry& e = sample_entry();
  for (auto _ : state) benchmark::DoNotOptimize(e.encode().data());
  state.SetItemsProcessed(state.iterations());
}

void BM_WalEntryDecode(benchmark::State& state) {
  const Bytes b = sample_entry().encode();
  for (auto _ : state) {
    auto e = WalEntry::decode(b.view());
    benchmark::DoNotOptimize(e->lsn);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WalEntryEncode);
BENCHMARK(BM_WalEntryDecode);

}  // namespace
