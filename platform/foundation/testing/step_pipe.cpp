#include "platform/foundation/testing/step_pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace platform::foundation::testing {

StepPipe::StepPipe() {
  int ends[2];
  // Not close-on-exec: the children hand its ends to the programs they execute, at fixed numbers
  // (duplicating a descriptor onto its own number would keep the flag).
  if (::pipe(ends) != 0) throw std::runtime_error("no pipe");
  reader.reset(ends[0]);
  writer.reset(ends[1]);
}

bool readStep(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  char byte = 0;
  return ready == 1 && ::read(fd, &byte, 1) == 1;
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

void awaitWritersEnd(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t count = ::read(fd, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR)) return;
  }
}

}  // namespace platform::foundation::testing
