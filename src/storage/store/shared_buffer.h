#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velk {

// Immutable bytes with whatever keeps them alive: a fetched object, a
// memory-mapped spool file.
class SharedBuffer {
 public:
  SharedBuffer() = default;
  SharedBuffer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  static SharedBuffer from_string(std::shared_ptr<const std::string> s) {
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(s->data()), s->size());
    return SharedBuffer(std::move(s), view);
  }
  static SharedBuffer copy_of(std::string_view s) {
    return from_string(std::make_shared<const std::string>(s));
  }

  std::span<const uint8_t> span() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const uint8_t> bytes_;
};

}  // namespace velk
