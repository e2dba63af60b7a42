#pragma once

#include "platform/foundation/unique_fd.hpp"

#include <chrono>
#include <string>

namespace platform::foundation::testing {

// A pipe between a test and the processes it forks, opened before the fork so that the children
// need no allocation: a byte on it says that a step was reached, its end that the writer is gone.
struct StepPipe {
  StepPipe();
  UniqueFd reader;
  UniqueFd writer;
};

// One byte, waited for at most `limit`: false when none came in time or the writer ended first.
bool readStep(int fd, std::chrono::milliseconds limit);
// Everything until every writer has ended.
std::string readToEnd(int fd);
// Waits until every writer has ended, keeping nothing: safe in a child forked from threads, as it
// allocates nothing.
void awaitWritersEnd(int fd);

}  // namespace platform::foundation::testing
