#include "XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Processes.h"

namespace e2e {

namespace {

// Closes a descriptor when it goes.
struct TFd {
  int Fd = -1;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

TXvfb::TXvfb(const std::string& LogPath) {
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) Fail("pipe2 failed");
  const TFd Read{Pipe[0]};
  TFd Write{Pipe[1]};
  const TLog Log(LogPath);
  TChildOptions Options = ProgramOnPath("Xvfb");
  Options.InheritDescriptors = {Write.Fd};
  Options.OutputDescriptor = Log.Fd();
  FServer.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(Write.Fd),
                                           "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  Options);
  ::close(Write.Fd);
  Write.Fd = -1;
  // Xvfb writes the display number once it accepts connections.
  std::string Number;
  const auto Until = Clock::now() + std::chrono::seconds(30);
  while (Number.find('\n') == std::string::npos) {
    if (Clock::now() >= Until || !FServer->Running()) break;
    pollfd Poll{Read.Fd, POLLIN, 0};
    if (::poll(&Poll, 1, MillisecondsUntil(Until)) <= 0) continue;
    char Buffer[32];
    const ssize_t N = ::read(Read.Fd, Buffer, sizeof Buffer);
    if (N <= 0) break;
    Number.append(Buffer, static_cast<std::size_t>(N));
  }
  if (Number.find('\n') == std::string::npos) Fail("Xvfb did not start; see " + LogPath);
  // Appended, not ":" + a temporary string: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  FDisplay = std::string(":").append(Number, 0, Number.find('\n'));
}

TXvfb::~TXvfb() { Stop(*FServer, std::chrono::seconds(5)); }

}  // namespace e2e
