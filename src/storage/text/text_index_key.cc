#include "storage/text/text_index_key.h"

#include <algorithm>
#include <vector>

namespace velk {

namespace {

std::vector<std::string> sorted_set(std::span<const std::string> names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TextIndexDescriptor text_index_key(std::string_view name, std::string_view label,
                                   std::span<const std::string> properties) {
  return TextIndexDescriptor{std::string(name), std::string(label), sorted_set(properties)};
}

bool text_index_matches(const TextIndexDescriptor& descriptor, std::string_view label,
                        std::span<const std::string> properties) {
  return descriptor.label == label && sorted_set(descriptor.properties) == sorted_set(properties);
}

}  // namespace velk
