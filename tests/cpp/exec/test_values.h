#pragma once

#include <string>
#include <vector>

#include "query/exec/values/value.h"

namespace velk::exec::testing {

inline RuntimeValue I(int64_t v) { return RuntimeValue::integer(v); }
inline RuntimeValue F(double v) { return RuntimeValue::float_(v); }
inline RuntimeValue S(std::string v) { return RuntimeValue::string(std::move(v)); }
inline RuntimeValue B(bool v) { return RuntimeValue::boolean(v); }
inline RuntimeValue Nul() { return RuntimeValue::null(); }
inline RuntimeValue L(std::vector<RuntimeValue> v) { return RuntimeValue::list(std::move(v)); }

inline NodeId nid(int n) {
  Uuid::Bytes b{};
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

inline RuntimeValue node(int n, std::vector<std::string> labels = {}, ValueMap props = {}) {
  return RuntimeValue::node(NodeValue{nid(n), std::move(labels), std::move(props)});
}

inline RuntimeValue rel(std::string type, int src, int dst, ValueMap props = {}) {
  return RuntimeValue::rel(RelValue{std::move(type), nid(src), nid(dst), std::move(props)});
}

inline std::string dbg(const RuntimeValue& v) { return v.debug(); }

}  // namespace velk::exec::testing
