#pragma once

#include "platform/foundation/testing/test_program.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::tokenkit::testing {

// The token host's programs as tests that go through them run them: the client program, the host
// daemon and the pinentry it asks for a code. Each test hands in the paths its build gave it.

// Writes an executable pinentry at `path` that the scripted pinentry program `scriptedPinentry`
// plays: it logs to `log` and answers with `script` (its mode line and what follows).
void writeScriptedPinentry(const std::filesystem::path& path, const std::string& scriptedPinentry,
                           const std::filesystem::path& log, const std::string& script);

// The client program `client` run with `arguments` against the host of `runtimeDirectory`, for at
// most `limit`.
foundation::testing::TestProgram::Outcome runClient(const std::string& client, const std::string& runtimeDirectory,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit);

// Starts the host daemon `daemon` in `host` with `arguments` (its runtime directory first) and waits
// until it listens there, for at most `limit`; false when it never does.
bool startHostDaemon(std::optional<foundation::testing::TestProgram>& host, const std::string& daemon,
                     const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

}  // namespace platform::tokenkit::testing
