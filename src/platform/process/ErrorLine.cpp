/*
 * Gathers the parts in a stack buffer, then writes them out, giving up silently on an error other
 * than EINTR.
 */
#include "platform/process/ErrorLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace safesync::process_internal {

void WriteErrorLine(std::initializer_list<const char*> Parts) noexcept {
  char Line[2048];
  std::size_t Length = 0;
  // Text stops at 2047 bytes, so the newline always fits; a null part adds nothing.
  for (const char* Part : Parts)
    for (; Part != nullptr && *Part != '\0' && Length < sizeof Line - 1; ++Part)
      Line[Length++] = *Part == '\n' ? ' ' : *Part;
  Line[Length++] = '\n';
  for (std::size_t Done = 0; Done < Length;) {
    const ssize_t N = ::write(STDERR_FILENO, Line + Done, Length - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return;
    // After a short write, the next turn sends only the rest.
    Done += static_cast<std::size_t>(N);
  }
}

}  // namespace safesync::process_internal
