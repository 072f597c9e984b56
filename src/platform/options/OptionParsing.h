// Small pieces the command-line parsers of the programs share (the window's, the viewer's): one
// line for a refusal, and a comparison of an argument with an option's name. Header only, so
// that a parser compiles on its own into its fuzzer. Any thread; nothing here keeps state.
#pragma once

#include <cstring>
#include <string>

namespace safesync::option_internal {

// Text for one line: a line break in an argument is shown as a space.
inline std::string OneLine(std::string Text) {
  for (char& C : Text)
    if (C == '\n' || C == '\r') C = ' ';
  return Text;
}

// Puts Why, on one line, into Problem; false, for `return Refuse(...)` in a parser.
inline bool Refuse(std::string& Problem, const std::string& Why) {
  Problem = OneLine(Why);
  return false;
}

inline bool Is(const char* Arg, const char* Option) { return std::strcmp(Arg, Option) == 0; }

}  // namespace safesync::option_internal
