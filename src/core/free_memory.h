#pragma once

namespace velk {

// Hands the allocator's free pages back to the system. A flush or a
// compaction frees the memtable and its build buffers across many threads'
// arenas; without this the process keeps them resident after the work ends.
// A no-op where the C library has no such call.
void release_free_memory();

}  // namespace velk
