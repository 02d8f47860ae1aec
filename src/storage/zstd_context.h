#pragma once

// Per-thread zstd contexts. Creating a decompression context allocates and
// clears well over a hundred kilobytes, more than decoding a small page, so
// the hot decoders borrow one per thread instead.

typedef struct ZSTD_DCtx_s ZSTD_DCtx;
typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace velk::zstd_context {

// The calling thread's decompression context, reset for a new frame;
// nullptr when it could not be allocated. Valid until the thread ends;
// never hand it to another thread.
ZSTD_DCtx* thread_decompressor();
// The calling thread's compression context, parameters left to the caller.
ZSTD_CCtx* thread_compressor();

}  // namespace velk::zstd_context
