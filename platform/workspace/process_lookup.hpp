#pragma once

#include "platform/workspace/workspace.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::workspace {

// The running process `processIdentifier` as an application, read from the process directory
// (`/proc`, or a copy of its layout in tests): none when there is no such process, when it is a
// thread of another process, or when it has exited and waits for its parent (a zombie). The
// identifier comes from its executable (see identifierForExecutable) and is absent when the
// executable cannot be read (a process of another user, a kernel thread). Reads a few small
// files and never waits for anything.
std::optional<RunningApplication> lookUpProcess(pid_t processIdentifier,
                                                const std::filesystem::path& processDirectory = "/proc");

// The identifier in a running process's identity record; none when it has none or cannot be read.
// The app gives the code-signing layer's reading, which is tied to the process that had the
// identifier throughout the read.
using IdentifierOfProcess = std::function<std::optional<std::string>(pid_t processIdentifier)>;

struct RunningCopiesOptions {
  // Only processes whose process directory belongs to this user count.
  uid_t user = ::geteuid();
  pid_t self = ::getpid();
  bool includingSelf = false;
  std::filesystem::path processDirectory = "/proc";
};

// The running processes of the user whose identity record names `identifier`, in increasing
// process identifier order, this process left out unless asked for. Zombies and threads are no
// processes here (see lookUpProcess); a process that ends during the scan may or may not be
// listed.
std::vector<pid_t> runningCopies(std::string_view identifier, const IdentifierOfProcess& identifierOf,
                                 const RunningCopiesOptions& options = {});

}  // namespace platform::workspace
