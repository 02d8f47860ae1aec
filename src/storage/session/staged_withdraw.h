#pragma once

// Withdrawing the tail of a writer session's pending batch: what one caller
// staged after records that belong to someone else (a bulk load that fails
// part-way drops its own rows but keeps what its caller had staged before).

#include <cstddef>

#include "storage/session/writer_session.h"

namespace velk {

// The number of records in the pending batch.
size_t pending_record_count(const WriterSession& session);

// Drops the records staged after the first `keep` of the pending batch and
// keeps those, with what the unique index learnt of their node writes;
// `keep` 0 is discard_staged(). next_lsn and the label dictionary stay as
// they are.
void withdraw_staged_after(WriterSession& session, size_t keep);

}  // namespace velk
