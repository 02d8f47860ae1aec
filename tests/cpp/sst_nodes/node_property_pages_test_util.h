#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/storage_error.h"

namespace velk::npp_test {

// "kind: text" of a failed result, for one-line expectations.
template <class R>
std::string error_of(const R& r) {
  if (r) return "ok";
  const auto& e = r.error();
  if (auto* c = e.template get_if<StorageError::Corrupted>()) return "corrupted: " + c->detail;
  if (auto* p = e.template get_if<StorageError::Precondition>()) return "precondition: " + p->message;
  if (auto* i = e.template get_if<StorageError::Invariant>()) return "invariant: " + i->message;
  return e.to_string();
}

}  // namespace velk::npp_test
