#include "core/label_dict.h"

#include <fmt/format.h>

#include "core/text.h"

namespace velk {

LabelDict LabelDict::from_names(std::vector<std::string> names) {
  LabelDict dict;
  dict.names_ = std::move(names);
  std::size_t limit = dict.names_.size() < kMaxNames ? dict.names_.size() : kMaxNames;
  for (std::size_t i = 0; i < limit; ++i) {
    dict.ids_.try_emplace(dict.names_[i], static_cast<std::uint32_t>(i));
  }
  return dict;
}

std::optional<std::uint32_t> LabelDict::get(std::string_view name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

CoreResult<std::uint32_t> LabelDict::intern(std::string_view name) {
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  if (names_.size() >= max_names_) {
    // A wrapped id would alias an existing label.
    return std::unexpected(CoreError::invariant(fmt::format(
        "label dictionary is full: cannot add label {} beyond {} labels", text::debug_quoted(name), max_names_)));
  }
  auto id = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::string(name), id);
  return id;
}

std::optional<std::string_view> LabelDict::name(std::uint32_t id) const {
  if (id >= names_.size()) return std::nullopt;
  return std::string_view(names_[id]);
}

void LabelDict::set_max_names_for_testing(std::uint64_t max_names) {
  max_names_ = max_names < kMaxNames ? max_names : kMaxNames;
}

}  // namespace velk
