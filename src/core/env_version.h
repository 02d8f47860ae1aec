#pragma once

#include <cstdint>
#include <type_traits>

// Settings read at every statement, parsed once per change of the process
// environment.
namespace velk::env {

// A number that moves whenever the process environment has changed since
// the calling thread last asked. Every setenv, unsetenv and putenv of a new
// string replaces, adds or moves an entry of `environ`, which is what is
// compared; a string handed to putenv and then written in place is not seen.
uint64_t environment_version();

// read(), taken again only when the environment has changed since this
// thread's last call from the same place: pass a lambda, each of which is
// its own place (a function pointer would share its place with others).
template <class Read>
const auto& per_environment(Read read) {
  using T = std::decay_t<decltype(read())>;
  thread_local uint64_t version = 0;
  thread_local T value{};
  if (const uint64_t now = environment_version(); now != version) {
    value = read();
    version = now;
  }
  return static_cast<const T&>(value);
}

}  // namespace velk::env
