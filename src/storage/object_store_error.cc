#include "storage/object_store_error.h"

#include <cstring>

#include <fmt/format.h>

namespace velk {

ObjectStoreError ObjectStoreError::generic(std::string store, std::string message) {
  return {Kind::Generic, std::move(store), {}, std::move(message)};
}
ObjectStoreError ObjectStoreError::not_found(std::string path, std::string message) {
  return {Kind::NotFound, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::already_exists(std::string path, std::string message) {
  return {Kind::AlreadyExists, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::precondition(std::string path, std::string message) {
  return {Kind::Precondition, {}, std::move(path), std::move(message)};
}

ObjectStoreError ObjectStoreError::not_modified(std::string path, std::string message) {
  return {Kind::NotModified, {}, std::move(path), std::move(message)};
}
ObjectStoreError ObjectStoreError::cancelled(std::string store) {
  return {Kind::Cancelled, std::move(store), {}, "operation cancelled"};
}

std::string ObjectStoreError::to_string() const {
  switch (kind) {
    case Kind::Generic: return fmt::format("Generic {} error: {}", store, message);
    case Kind::NotFound: return fmt::format("Object at location {} not found: {}", path, message);
    case Kind::AlreadyExists: return fmt::format("Object at location {} already exists: {}", path, message);
    case Kind::Precondition: return fmt::format("Request precondition failure for path {}: {}", path, message);
    case Kind::NotModified: return fmt::format("Request not modified for path {}: {}", path, message);
    case Kind::InvalidPath: return fmt::format("Encountered object with invalid path: {}", message);
    case Kind::Unauthenticated: return fmt::format("The operation lacked valid authentication credentials for path {}: {}", path, message);
    case Kind::PermissionDenied: return fmt::format("The operation lacked the necessary privileges to complete for path {}: {}", path, message);
    case Kind::Cancelled: return fmt::format("Operation on {} cancelled", store);
  }
  return message;
}

IoError IoError::from_errno(int err) {
  return {err, fmt::format("{} (os error {})", std::strerror(err), err)};
}
IoError IoError::other(std::string message) { return {0, std::move(message)}; }
std::string IoError::to_string() const { return message; }

}  // namespace velk
