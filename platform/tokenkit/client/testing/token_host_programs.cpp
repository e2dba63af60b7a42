/*
 * Runs the token host's client, host daemon and a scripted pinentry for tests: it writes the
 * pinentry as an executable script and builds each program's command line. startHostDaemon counts
 * as done only once the host's socket exists.
 */
#include "platform/tokenkit/client/testing/token_host_programs.hpp"

#include "platform/foundation/testing/polling.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <fstream>
#include <stdexcept>

namespace platform::tokenkit::testing {

void writeScriptedPinentry(const std::filesystem::path& path, const std::string& scriptedPinentry,
                           const std::filesystem::path& log, const std::string& script) {
  {
    // The inner scope closes the stream before permissions are set on the file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // The "#!" line makes the kernel run scriptedPinentry with the log path and then this file's
    // path as arguments.
    file << "#!" << scriptedPinentry << " " << log.string() << "\n" << script;
    if (!file) throw std::runtime_error("cannot write the pinentry " + path.string());
  }
  // owner_all gives the owner read, write and execute, and clears every other bit.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

foundation::testing::TestProgram::Outcome runClient(const std::string& client, const std::string& runtimeDirectory,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit) {
  // The runtime directory always comes first, before the test's arguments.
  std::vector<std::string> command{client, runtimeDirectory};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return foundation::testing::TestProgram::run(command, limit);
}

bool startHostDaemon(std::optional<foundation::testing::TestProgram>& host, const std::string& daemon,
                     const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  if (arguments.empty()) throw std::invalid_argument("the host daemon needs its runtime directory");
  std::vector<std::string> command{daemon};
  command.insert(command.end(), arguments.begin(), arguments.end());
  host.emplace(command);
  const auto socket = tokenHostSocketPath(xpc::RuntimeDirectory::at(arguments.front()));
  // false when the socket never shows within limit; the started program stays in host either way.
  return foundation::testing::eventually([&] { return std::filesystem::exists(socket); }, limit);
}

}  // namespace platform::tokenkit::testing
