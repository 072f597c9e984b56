// The lab's exit codes, as its --help and the README document them.
#pragma once

constexpr int kExitAllEnded = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFreeze = 3;
// Interrupted by a signal (SIGINT, SIGTERM): 128 + its number, as a shell shows it.
constexpr int kExitSignalBase = 128;
