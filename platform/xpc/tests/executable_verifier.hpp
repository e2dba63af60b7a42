#pragma once

#include "platform/xpc/peer_verifier.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::xpc::testing {

// Takes "exe PATH": satisfied by a process whose executable is at PATH, the way a program's
// identity belongs to its executable file.
class ExecutableVerifier : public PeerVerifier {
public:
  bool isValidRequirement(std::string_view text) const override { return text.starts_with("exe /"); }
  bool satisfies(pid_t pid, std::string_view text) const override {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && text == "exe " + executable.string();
  }
};

}  // namespace platform::xpc::testing
