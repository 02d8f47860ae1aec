#include "storage/zstd_context.h"

#include <zstd.h>

#include <memory>

namespace velk::zstd_context {

ZSTD_DCtx* thread_decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return nullptr;
  // A frame left half read by an earlier error must not leak into the next.
  ZSTD_DCtx_reset(d.get(), ZSTD_reset_session_only);
  return d.get();
}

ZSTD_CCtx* thread_compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return c.get();
}

}  // namespace velk::zstd_context
