// The rows of a fault matrix in the test's output: each row names itself as
// it starts, flushed at once, so a row that hangs or takes the program down
// is known from the output alone.
#pragma once

#include <cstdio>
#include <string>

namespace velmo::e2e {

inline void AnnounceRow(const std::string& name) {
  std::printf("[ fault    ] %s\n", name.c_str());
  std::fflush(stdout);
}

}  // namespace velmo::e2e
