#pragma once

#include <cstddef>

namespace velk {

// Asks the kernel to back the 2 MiB-aligned part of [data, data + size) with
// huge pages where it allows that on request: a large buffer filled once
// (a staged batch) then takes one fault per 2 MiB instead of one per page.
// Only advice: it never fails and changes no contents; a no-op off Linux.
void advise_huge_pages(const void* data, std::size_t size);

}  // namespace velk
