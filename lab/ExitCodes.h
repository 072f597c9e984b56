// The lab's exit codes, as its --help and the README document them.
#pragma once

constexpr int kExitAllEnded = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFreeze = 3;
