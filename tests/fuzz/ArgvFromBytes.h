// The fuzzers' command lines: the input's bytes split at each NUL into arguments, after the
// program's name. At most kMaxArguments are taken (the rest of the input is ignored), so that an
// input costs the parser a bounded number of options whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::size_t kMaxArguments = 64;

class TArgvFromBytes {
 public:
  TArgvFromBytes(const char* Program, const std::uint8_t* Data, std::size_t Size) {
    FArgs.emplace_back(Program);
    std::string Arg;
    for (std::size_t I = 0; I < Size && FArgs.size() <= kMaxArguments; ++I) {
      if (Data[I] != 0) {
        Arg += static_cast<char>(Data[I]);
        continue;
      }
      FArgs.push_back(Arg);
      Arg.clear();
    }
    if (!Arg.empty() && FArgs.size() <= kMaxArguments) FArgs.push_back(Arg);
    for (const std::string& A : FArgs) FArgv.push_back(A.c_str());
    FArgv.push_back(nullptr);
  }
  int Argc() const { return static_cast<int>(FArgs.size()); }
  const char* const* Argv() const { return FArgv.data(); }

 private:
  std::vector<std::string> FArgs;
  std::vector<const char*> FArgv;
};

// Stands in for the check that makes and removes a file: a fuzzer must not touch the file system.
// Refuses the names the real check always refuses, and any name with a '?' in it, so that both
// ways are taken.
inline std::optional<std::string> FakePathCheck(const std::string& Path,
                                                const std::string& Option) {
  if (Path.empty() || Path == "-" || Path.find('?') != std::string::npos)
    return Option + ": cannot write to " + Path + ": refused";
  return std::nullopt;
}

// A refusal as the programs print it: one line, "<program>: ..." ending in "(see --help)".
inline bool IsOneUsageLine(const std::string& Text, const std::string& Program) {
  const std::string End = " (see --help)\n";
  return Text.rfind(Program + ": ", 0) == 0 && Text.size() > End.size() &&
         Text.compare(Text.size() - End.size(), End.size(), End) == 0 &&
         Text.find('\n') == Text.size() - 1 && Text.find('\r') == std::string::npos;
}
