// One line on standard error that needs no memory: for the last words of a program that may
// have none left (the error box's fallback, the lab under an address-space limit).
//
// Any thread, at any time, also inside a signal handler's aftermath or std::terminate: it
// allocates nothing and takes no lock. The line is written with one write (retried on EINTR);
// a newline inside a part becomes a space, so the line stays one line; parts that do not fit
// its 2 KiB are cut.
#pragma once

#include <initializer_list>

namespace safesync::process_internal {

void WriteErrorLine(std::initializer_list<const char*> Parts) noexcept;

}  // namespace safesync::process_internal

using safesync::process_internal::WriteErrorLine;  // the short name for this source tree's tools
