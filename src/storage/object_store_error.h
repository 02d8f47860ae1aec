#pragma once

#include <string>

namespace velk {

// An error of the object-store client. Callers branch on `kind`; the text is
// for people.
struct ObjectStoreError {
  enum class Kind {
    Generic,        // a failure of the named store
    NotFound,       // no object at `path`
    AlreadyExists,  // a create-only put met an existing object
    Precondition,   // a conditional update lost its race
    NotModified,
    InvalidPath,
    Unauthenticated,
    PermissionDenied,
    Cancelled,      // the caller's cancellation token fired at an I/O boundary
  };

  Kind kind = Kind::Generic;
  std::string store;    // the back end's name, e.g. "LocalFileObjectStore"
  std::string path;     // the object concerned, when there is one
  std::string message;  // what went wrong underneath

  static ObjectStoreError generic(std::string store, std::string message);
  static ObjectStoreError not_found(std::string path, std::string message);
  static ObjectStoreError already_exists(std::string path, std::string message);
  static ObjectStoreError precondition(std::string path, std::string message);
  static ObjectStoreError not_modified(std::string path, std::string message);
  static ObjectStoreError cancelled(std::string store);

  bool is(Kind k) const { return kind == k; }

  std::string to_string() const;
  bool operator==(const ObjectStoreError&) const = default;
};

// An operating-system input/output error.
struct IoError {
  int code = 0;  // errno, 0 when the error has none
  std::string message;

  // strerror text and " (os error N)", or the message for code 0.
  static IoError from_errno(int err);
  static IoError other(std::string message);
  std::string to_string() const;
  bool operator==(const IoError&) const = default;
};

// A text that is not a valid object path.
struct PathError {
  std::string message;
  std::string to_string() const { return message; }
  bool operator==(const PathError&) const = default;
};

}  // namespace velk
