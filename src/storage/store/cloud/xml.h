#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velk::cloud::xml {

// A parsed element: its local name (namespace prefix dropped), its text with
// entities decoded, and its child elements. Attributes are not kept.
struct Element {
  std::string name;
  std::string text;
  std::vector<Element> children;

  const Element* child(std::string_view name) const;
  std::string child_text(std::string_view name) const;  // "" when absent
};

// Parses the document element of the small XML answers the stores send.
Result<Element, std::string> parse(std::string_view doc);

// Escapes & < > " ' for element text.
std::string escape(std::string_view text);

}  // namespace velk::cloud::xml
