#include "storage/store/local/staging_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStore = "LocalFileObjectStore";
constexpr std::string_view kLockSuffix = ".lock";
constexpr size_t kIdLength = 32;

int open_nointr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int flock_nointr(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc < 0 && errno == EINTR);
  return rc;
}

std::string random_id() {
  std::random_device rd;
  std::uint64_t a = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::uint64_t b = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{:016x}{:016x}", a, b);
}

bool is_id(std::string_view s) {
  if (s.size() != kIdLength) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The owner id of a staging entry "<id>.<n>"; none for any other name.
std::optional<std::string> owner_of(std::string_view name) {
  if (name.size() < kIdLength + 2 || name[kIdLength] != '.') return std::nullopt;
  std::string_view id = name.substr(0, kIdLength);
  std::string_view n = name.substr(kIdLength + 1);
  if (!is_id(id)) return std::nullopt;
  for (char c : n)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(id);
}

ObjectStoreError os_error(std::string_view what, int err) {
  return ObjectStoreError::generic(kStore, fmt::format("{}: {}", what, IoError::from_errno(err).message));
}

// Whether owners are gone, decided once per owner. The lock of a dead owner
// stays held until the sweep ends, so that its lock file is removed last.
class OwnerStates {
 public:
  explicit OwnerStates(fs::path owners) : owners_(std::move(owners)) {}
  ~OwnerStates() {
    for (auto& [id, st] : states_) {
      if (st.fd < 0) continue;
      ::unlink(lock_path(id).c_str());
      ::close(st.fd);
    }
  }

  bool dead(const std::string& id) {
    auto it = states_.find(id);
    if (it != states_.end()) return it->second.dead;
    State st;
    // Without its lock file an owner's state is unknown (the file is made
    // before any staging entry and removed after them, so only outside
    // damage leaves entries without one); its entries stay.
    int fd = open_nointr(lock_path(id).c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) {
      st.dead = false;
    } else if (flock_nointr(fd, LOCK_EX | LOCK_NB) == 0) {
      st.dead = true;
      st.fd = fd;
    } else {
      ::close(fd);
    }
    states_.emplace(id, st);
    return st.dead;
  }

 private:
  struct State {
    bool dead = false;
    int fd = -1;
  };
  fs::path lock_path(const std::string& id) const { return owners_ / (id + std::string(kLockSuffix)); }

  fs::path owners_;
  std::map<std::string, State> states_;
};

}  // namespace

ObjectStoreResult<std::shared_ptr<StagingOwner>> StagingOwner::register_in(const fs::path& private_dir) {
  const fs::path owners = private_dir / "owners";
  std::error_code ec;
  fs::create_directories(owners, ec);
  if (ec) return std::unexpected(os_error(fmt::format("cannot create {}", owners.string()), ec.value()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string id = random_id();
    fs::path lock_path = owners / (id + std::string(kLockSuffix));
    int fd = open_nointr(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(fmt::format("cannot create {}", lock_path.string()), errno));
    }
    // A file system without locks cannot lock for a sweep either, so no
    // sweep there removes anything: the claim stands without its lock.
    if (flock_nointr(fd, LOCK_EX) != 0) return std::make_shared<StagingOwner>(std::move(lock_path), fd, std::move(id));
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return std::make_shared<StagingOwner>(std::move(lock_path), fd, std::move(id));
    // A sweep took the file between its creation and the lock.
    ::close(fd);
  }
  return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("cannot claim a lock file in {}", owners.string())));
}

StagingOwner::~StagingOwner() {
  ::unlink(lock_path_.c_str());
  ::close(fd_);
}

std::string StagingOwner::next_name() { return fmt::format("{}.{}", id_, counter_.fetch_add(1)); }

std::size_t remove_abandoned_staging(const fs::path& private_dir) {
  OwnerStates owners(private_dir / "owners");
  std::size_t removed = 0;
  for (const char* sub : {"tmp", "mpu"}) {
    std::error_code ec;
    fs::directory_iterator it(private_dir / sub, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto id = owner_of(it->path().filename().string());
      if (!id || !owners.dead(*id)) continue;
      std::error_code rm;
      if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
    }
  }
  // Lock files of dead owners that left no entries go too.
  std::error_code ec;
  fs::directory_iterator it(private_dir / "owners", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == kIdLength + kLockSuffix.size() && name.ends_with(kLockSuffix) &&
        is_id(std::string_view(name).substr(0, kIdLength)))
      owners.dead(name.substr(0, kIdLength));
  }
  return removed;
}

}  // namespace velk
