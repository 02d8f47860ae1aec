#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace velk {

// Gives each label name a 32-bit id equal to its position in `names`.
class LabelDict {
 public:
  // Label ids are 32-bit, so at most 2^32 names get one.
  static constexpr std::uint64_t kMaxNames = std::uint64_t{1} << 32;

  LabelDict() = default;

  // Rebuilds a stored dictionary. A name stored at several positions keeps
  // every position but maps to its first one.
  static LabelDict from_names(std::vector<std::string> names);

  std::optional<std::uint32_t> get(std::string_view name) const;
  // The id of `name`, appending it when new; an Invariant error once every
  // 32-bit id is taken.
  CoreResult<std::uint32_t> intern(std::string_view name);
  // The name at position `id`, or nothing when `id` is past the end.
  std::optional<std::string_view> name(std::uint32_t id) const;

  const std::vector<std::string>& names() const { return names_; }
  const std::map<std::string, std::uint32_t, std::less<>>& ids() const { return ids_; }
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

  // Lowers the capacity so the full-dictionary path can be exercised
  // without billions of names. Values above kMaxNames are clamped.
  void set_max_names_for_testing(std::uint64_t max_names);

  friend bool operator==(const LabelDict& a, const LabelDict& b) {
    return a.names_ == b.names_ && a.ids_ == b.ids_;
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::uint32_t, std::less<>> ids_;
  std::uint64_t max_names_ = kMaxNames;
};

}  // namespace velk
