// Feeds arbitrary bytes to the trace reader that --draw and the explanation window use: it must
// refuse what it cannot read with a message, never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "timeline/TimelineModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TTimeline Timeline;
  std::string Error;
  if (!ReadTimeline(Text, Timeline, Error) && Error.empty()) {
    __builtin_trap();  // a refusal must say why
  }
  return 0;
}
