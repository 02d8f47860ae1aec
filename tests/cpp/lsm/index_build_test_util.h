#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../index/index_test_util.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/store/store_handle.h"

namespace velk::test {

inline NodeId nid(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  return NodeId::from_bytes(b);
}

// The 16-byte ids of `ns`, back to back.
inline std::string id_bytes(std::initializer_list<uint8_t> ns) {
  std::string out;
  for (uint8_t n : ns) out.append(reinterpret_cast<const char*>(nid(n).bytes().data()), 16);
  return out;
}

inline PropertyDefRepr def(std::string name, DataTypeKind type, bool indexed = true, bool unique = false) {
  PropertyDefRepr d;
  d.name = std::move(name);
  d.data_type = type;
  d.indexed = indexed;
  d.unique = unique;
  return d;
}

// Names objects only; the builds never touch a store.
inline StoreHandle name_only_store() { return StoreHandle{nullptr, "", "ns"}; }

// Every byte of a spooled payload, in object order.
inline std::string upload_bytes(PendingUpload& u) {
  auto* obj = std::get_if<SpooledObject>(&u.payload.form);
  if (!obj) return {};
  std::string out;
  for (auto& f : obj->files) {
    auto size = f.file_size();
    if (!size) return {};
    std::string part(*size, '\0');
    if (!f.read_at(0, std::span(reinterpret_cast<uint8_t*>(part.data()), part.size()))) return {};
    out += part;
  }
  return out;
}

}  // namespace velk::test
