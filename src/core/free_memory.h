#pragma once

#include <cstdint>
#include <functional>

namespace velk {

// Hands the allocator's free pages back to the system. A flush or a
// compaction frees the memtable and its build buffers across many threads'
// arenas; without this the process keeps them resident after the work ends.
// A no-op where the C library has no such call.
void release_free_memory();

// The same on the global runtime's blocking pool, so that the caller does
// not wait for it (handing back a flush's pages takes tens to hundreds of
// milliseconds). One runs at a time; requests made while one runs are all
// served by one more after it.
void release_free_memory_soon();

// For tests: the number of releases run by release_free_memory_soon, and a
// hook run (instead of the release itself) by each of them; null restores
// the release.
uint64_t background_releases_run();
void set_background_release_for_testing(std::function<void()> hook);

}  // namespace velk
