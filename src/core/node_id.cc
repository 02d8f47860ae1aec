#include "core/node_id.h"

namespace velk {

CoreResult<NodeId> NodeId::parse(std::string_view text) {
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(CoreError::invalid_id("NodeId: " + parsed.error()));
  return NodeId(*parsed);
}

std::string NodeId::debug() const {
  std::string out = "NodeId(";
  append_to(out);
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& os, const NodeId& id) {
  char buf[36];
  id.uuid().write_chars(buf);
  return os.write(buf, 36);
}

}  // namespace velk
