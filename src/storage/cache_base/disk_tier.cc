#include "storage/cache_base/disk_tier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velk {

namespace {

constexpr char kDeviceFile[] = "velkdb-range-cache.dev";
constexpr char kTombstoneFile[] = "velkdb-range-cache.tombstones";
constexpr uint64_t kRegionMagic = 0x314e474552435256ull;  // "VRCREGN1"
constexpr uint32_t kEntryMagic = 0x45435256u;             // "VRCE"
constexpr uint64_t kRegionHeader = 16;                    // magic, region sequence
constexpr uint64_t kEntryHeader = 32;                     // magic, key len, value len, seq, checksum

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint64_t entry_checksum(uint64_t seq, std::string_view key, std::string_view value) {
  XXH3_state_t* st = XXH3_createState();
  XXH3_64bits_reset_withSeed(st, seq);
  XXH3_64bits_update(st, key.data(), key.size());
  XXH3_64bits_update(st, value.data(), value.size());
  const uint64_t h = XXH3_64bits_digest(st);
  XXH3_freeState(st);
  return h;
}

// Reads or writes all n bytes at `off`, retrying short transfers.
bool transfer_all(bool write, int fd, char* buf, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t r = write ? ::pwrite(fd, buf, n, static_cast<off_t>(off)) : ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    buf += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

bool pread_all(int fd, char* buf, size_t n, uint64_t off) { return transfer_all(false, fd, buf, n, off); }
bool pwrite_all(int fd, const char* buf, size_t n, uint64_t off) {
  return transfer_all(true, fd, const_cast<char*>(buf), n, off);
}

Result<int, IoError> open_private(const std::filesystem::path& p, int extra) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

struct Location {
  uint64_t region = 0;
  uint64_t offset = 0;  // within the device
  uint64_t length = 0;  // header + key + value
  uint64_t seq = 0;
};

// A run of bytes bound for one place on the device.
struct WriteBuffer {
  uint64_t device_offset = 0;
  std::string bytes;
  std::vector<std::string> keys;  // entries it holds, to release from `pending`
};

}  // namespace

struct DiskTier::Impl {
  DiskTierOptions o;
  int device = -1;
  int tombstones = -1;
  uint64_t regions = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Location> index;
  // Entries queued but not yet on the device.
  std::unordered_map<std::string, Bytes> pending;
  std::vector<uint64_t> region_seq;  // 0 = free
  uint64_t next_region_seq = 1;
  uint64_t next_seq = 1;
  uint64_t current_region = UINT64_MAX;
  uint64_t region_fill = 0;  // bytes used in the current region
  WriteBuffer filling;
  std::deque<WriteBuffer> sealed;  // at most one waits while another is written
  bool writing = false;
  bool stop = false;
  std::thread flusher;
  std::thread reclaimer;

  ~Impl() {
    {
      std::lock_guard g(mu);
      stop = true;
    }
    cv.notify_all();
    if (flusher.joinable()) flusher.join();
    if (reclaimer.joinable()) reclaimer.join();
    if (device >= 0) ::close(device);
    if (tombstones >= 0) ::close(tombstones);
  }

  void seal_locked(std::unique_lock<std::mutex>& g) {
    if (filling.bytes.empty()) return;
    // Two buffers: wait while one is written and another already waits.
    cv.wait(g, [&] { return (sealed.empty() && !writing) || stop; });
    sealed.push_back(std::move(filling));
    filling = WriteBuffer{};
    cv.notify_all();
  }

  // The oldest region becomes free: its entries leave the index.
  void reclaim_locked(uint64_t region) {
    for (auto it = index.begin(); it != index.end();) {
      if (it->second.region == region && !pending.contains(it->first)) it = index.erase(it);
      else ++it;
    }
    region_seq[region] = 0;
  }

  uint64_t free_region_locked() const {
    for (uint64_t r = 0; r < regions; ++r) {
      if (region_seq[r] == 0 && r != current_region) return r;
    }
    return UINT64_MAX;
  }

  // Frees the oldest region other than the one being filled.
  void reclaim_oldest_locked(std::unique_lock<std::mutex>& g) {
    // A region still queued for writing is never reused under it.
    cv.wait(g, [&] { return (sealed.empty() && !writing) || stop; });
    uint64_t pick = UINT64_MAX;
    uint64_t oldest = UINT64_MAX;
    for (uint64_t r = 0; r < regions; ++r) {
      if (r != current_region && region_seq[r] != 0 && region_seq[r] < oldest) {
        oldest = region_seq[r];
        pick = r;
      }
    }
    if (pick != UINT64_MAX) reclaim_locked(pick);
    cv.notify_all();
  }

  // Keeps one clean region ready, so that a writer opening the next region
  // rarely waits for eviction.
  void reclaimer_loop() {
    std::unique_lock g(mu);
    while (true) {
      cv.wait(g, [&] { return stop || free_region_locked() == UINT64_MAX; });
      if (stop) return;
      reclaim_oldest_locked(g);
    }
  }

  void open_region_locked(std::unique_lock<std::mutex>& g) {
    seal_locked(g);
    uint64_t pick = free_region_locked();
    if (pick == UINT64_MAX) {
      cv.notify_all();
      cv.wait(g, [&] { return stop || free_region_locked() != UINT64_MAX; });
      pick = free_region_locked();
      if (pick == UINT64_MAX) {
        reclaim_oldest_locked(g);
        pick = free_region_locked();
      }
    }
    current_region = pick;
    region_seq[pick] = next_region_seq++;
    filling.device_offset = pick * o.block_bytes;
    put64(filling.bytes, kRegionMagic);
    put64(filling.bytes, region_seq[pick]);
    region_fill = kRegionHeader;
    cv.notify_all();
  }

  void flusher_loop() {
    std::unique_lock g(mu);
    while (true) {
      cv.wait(g, [&] { return stop || !sealed.empty(); });
      if (sealed.empty() && stop) return;
      WriteBuffer b = std::move(sealed.front());
      sealed.pop_front();
      writing = true;
      g.unlock();
      const bool ok = pwrite_all(device, b.bytes.data(), b.bytes.size(), b.device_offset);
      g.lock();
      writing = false;
      for (const auto& k : b.keys) {
        pending.erase(k);
        // An entry that never reached the device is no entry.
        if (!ok) index.erase(k);
      }
      cv.notify_all();
    }
  }

  void recover() {
    // Tombstones: key -> the sequence number of its latest removal.
    std::unordered_map<std::string, uint64_t> removed;
    {
      std::string log;
      char buf[65536];
      ssize_t n;
      uint64_t off = 0;
      while ((n = ::pread(tombstones, buf, sizeof buf, static_cast<off_t>(off))) > 0) {
        log.append(buf, static_cast<size_t>(n));
        off += static_cast<uint64_t>(n);
      }
      size_t p = 0;
      while (p + 20 <= log.size()) {
        const uint32_t klen = get32(log.data() + p);
        const uint64_t seq = get64(log.data() + p + 4);
        if (p + 20 + klen > log.size()) break;
        std::string key(log.data() + p + 12, klen);
        if (get64(log.data() + p + 12 + klen) != entry_checksum(seq, key, {})) break;
        removed[key] = std::max(removed[key], seq);
        next_seq = std::max(next_seq, seq + 1);
        p += 20 + klen;
      }
      // A torn tail is cut so that later records follow good ones.
      if (p != log.size() && ::ftruncate(tombstones, static_cast<off_t>(p)) != 0) {
        // Appends after a torn tail would be lost at the next recovery;
        // nothing worse.
      }
    }
    for (uint64_t r = 0; r < regions; ++r) {
      char head[kRegionHeader];
      const uint64_t base = r * o.block_bytes;
      if (!pread_all(device, head, sizeof head, base) || get64(head) != kRegionMagic) continue;
      region_seq[r] = get64(head + 8);
      next_region_seq = std::max(next_region_seq, region_seq[r] + 1);
      uint64_t off = kRegionHeader;
      std::string key;
      while (off + kEntryHeader <= o.block_bytes) {
        char eh[kEntryHeader];
        if (!pread_all(device, eh, sizeof eh, base + off) || get32(eh) != kEntryMagic) break;
        const uint32_t klen = get32(eh + 4);
        const uint64_t vlen = get64(eh + 8);
        const uint64_t seq = get64(eh + 16);
        const uint64_t len = kEntryHeader + klen + vlen;
        if (vlen > o.block_bytes || off + len > o.block_bytes) break;
        key.resize(klen);
        if (!pread_all(device, key.data(), klen, base + off + kEntryHeader)) break;
        next_seq = std::max(next_seq, seq + 1);
        auto t = removed.find(key);
        auto cur = index.find(key);
        if ((t == removed.end() || t->second < seq) && (cur == index.end() || cur->second.seq < seq)) {
          index[key] = Location{r, base + off, len, seq};
        }
        off += len;
      }
    }
    // New entries go to a fresh region; the partly filled ones stay readable.
  }
};

DiskTier::DiskTier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DiskTier::~DiskTier() {
  if (impl_) flush();
}

Result<std::unique_ptr<DiskTier>, IoError> DiskTier::open(const DiskTierOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->o = options;
  if (options.block_bytes == 0 || options.capacity_bytes / options.block_bytes < 2) {
    return std::unexpected(IoError::other("disk tier needs at least two regions"));
  }
  const std::filesystem::path dir(options.dir);
  impl->device = VELK_TRY(open_private(dir / kDeviceFile, 0));
  impl->tombstones = VELK_TRY(open_private(dir / kTombstoneFile, O_APPEND));
  struct stat st {};
  if (::fstat(impl->device, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (static_cast<uint64_t>(st.st_size) != options.capacity_bytes &&
      ::ftruncate(impl->device, static_cast<off_t>(options.capacity_bytes)) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  impl->regions = options.capacity_bytes / options.block_bytes;
  impl->region_seq.assign(impl->regions, 0);
  impl->recover();
  Impl* raw = impl.get();
  impl->flusher = std::thread([raw] { raw->flusher_loop(); });
  impl->reclaimer = std::thread([raw] { raw->reclaimer_loop(); });
  return std::unique_ptr<DiskTier>(new DiskTier(std::move(impl)));
}

std::optional<Bytes> DiskTier::get(std::string_view key_view) {
  Impl& m = *impl_;
  const std::string key(key_view);
  Location loc;
  {
    std::lock_guard g(m.mu);
    if (auto p = m.pending.find(key); p != m.pending.end()) return p->second;
    auto it = m.index.find(key);
    if (it == m.index.end()) return std::nullopt;
    loc = it->second;
  }
  // Header and key first, then the value straight into its own buffer.
  const uint64_t head_len = kEntryHeader + key.size();
  std::string head(head_len, '\0');
  bool ok = loc.length >= head_len && pread_all(m.device, head.data(), head.size(), loc.offset) &&
            get32(head.data()) == kEntryMagic && get32(head.data() + 4) == key.size() &&
            head_len + get64(head.data() + 8) == loc.length && get64(head.data() + 16) == loc.seq &&
            std::string_view(head).substr(kEntryHeader) == key;
  std::string value;
  if (ok) {
    value.resize_and_overwrite(loc.length - head_len, [&](char* p, size_t n) {
      ok = pread_all(m.device, p, n, loc.offset + head_len);
      return n;
    });
    ok = ok && get64(head.data() + 24) == entry_checksum(loc.seq, key, value);
  }
  if (!ok) {
    std::lock_guard g(m.mu);
    if (auto it = m.index.find(key); it != m.index.end() && it->second.seq == loc.seq) m.index.erase(it);
    return std::nullopt;
  }
  return Bytes(std::move(value));
}

void DiskTier::insert(const std::string& key, const Bytes& value) {
  Impl& m = *impl_;
  const uint64_t len = kEntryHeader + key.size() + value.size();
  if (len + kRegionHeader > m.o.block_bytes) return;
  std::unique_lock g(m.mu);
  if (m.stop) return;
  if (m.current_region == UINT64_MAX || m.region_fill + len > m.o.block_bytes) m.open_region_locked(g);
  if (!m.filling.bytes.empty() && m.filling.bytes.size() + len > m.o.write_buffer_bytes) {
    const uint64_t at = m.current_region * m.o.block_bytes + m.region_fill;
    m.seal_locked(g);
    m.filling.device_offset = at;
  }
  const uint64_t seq = m.next_seq++;
  const uint64_t at = m.current_region * m.o.block_bytes + m.region_fill;
  std::string& b = m.filling.bytes;
  put32(b, kEntryMagic);
  put32(b, static_cast<uint32_t>(key.size()));
  put64(b, value.size());
  put64(b, seq);
  put64(b, entry_checksum(seq, key, value.view()));
  b.append(key);
  b.append(value.view());
  m.filling.keys.push_back(key);
  m.region_fill += len;
  m.index[key] = Location{m.current_region, at, len, seq};
  m.pending[key] = value;
  // A full buffer goes to the flusher at once.
  if (b.size() >= m.o.write_buffer_bytes) {
    const uint64_t next = m.current_region * m.o.block_bytes + m.region_fill;
    m.seal_locked(g);
    m.filling.device_offset = next;
  }
}

void DiskTier::remove(std::string_view key_view) {
  Impl& m = *impl_;
  const std::string key(key_view);
  std::lock_guard g(m.mu);
  const bool known = m.index.erase(key) > 0;
  m.pending.erase(key);
  if (!known) return;
  const uint64_t seq = m.next_seq++;
  std::string rec;
  put32(rec, static_cast<uint32_t>(key.size()));
  put64(rec, seq);
  rec.append(key);
  put64(rec, entry_checksum(seq, key, {}));
  // O_APPEND keeps records whole against each other.
  (void)!::write(m.tombstones, rec.data(), rec.size());
}

void DiskTier::flush() {
  Impl& m = *impl_;
  std::unique_lock g(m.mu);
  const uint64_t next = m.current_region == UINT64_MAX ? 0 : m.current_region * m.o.block_bytes + m.region_fill;
  m.seal_locked(g);
  m.filling.device_offset = next;
  m.cv.wait(g, [&] { return (m.sealed.empty() && !m.writing) || m.stop; });
}

size_t DiskTier::entry_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->index.size();
}

}  // namespace velk
