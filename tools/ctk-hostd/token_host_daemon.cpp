#include "tools/ctk-hostd/token_host_daemon.hpp"

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/system_code_signing.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/tokenkit/client/token_host_server.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/tokenkit/host/driver_manifest.hpp"
#include "platform/tokenkit/host/token_host.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <string>
#include <thread>

namespace corvanta::ctkhostd {
namespace {

namespace tokenkit = platform::tokenkit;
using platform::foundation::UniqueFd;

// A driver is named after its extension's code identifier, as the app installs it: the extension
// the host starts for it must carry that identifier and the build's team, signed, whatever program
// the driver's manifest names. A driver identifier that could not be such an identifier names no
// extension.
bool isDriversExtension(const platform::codesign::CodeSigning& codeSigning, pid_t pid, const std::string& driverID) {
  const bool plain = !driverID.empty() && driverID.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                      "0123456789.-") == std::string::npos;
  if (!plain) return false;
  const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" CORVANTA_TEAM_ID
                                  "\" and identifier \"" + driverID + "\"";
  return platform::codesign::checkProcess(codeSigning, pid, requirement);
}

UniqueFd stopSignalDescriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  return UniqueFd(fd);
}

// Waits for a stop signal (noted in `stoppedBy`), for the store to change (then ends the tokens it
// no longer backs) or for `finished` to be signalled once serving has ended for another reason.
// The host takes the change notice itself, under its own lock: taken here first, a request
// between the two could go on with what the host read before the change.
void watch(tokenkit::TokenHost& host, tokenkit::TokenKitChangeWatcher& changes, int signals, int finished,
           std::stop_source& stop, int& stoppedBy) {
  for (;;) {
    pollfd waiting[3] = {{signals, POLLIN, 0}, {changes.descriptor(), POLLIN, 0}, {finished, POLLIN, 0}};
    if (::poll(waiting, 3, -1) < 0) {
      if (errno == EINTR) continue;
      stop.request_stop();
      return;
    }
    if (waiting[0].revents != 0) {
      signalfd_siginfo received{};
      if (::read(signals, &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
        stoppedBy = static_cast<int>(received.ssi_signo);
      }
    }
    if (waiting[0].revents != 0 || waiting[2].revents != 0) {
      stop.request_stop();
      return;
    }
    if (waiting[1].revents != 0) host.rescan();
  }
}

}  // namespace

void prepareProcessSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

TokenHostPaths TokenHostPaths::standard() {
  return TokenHostPaths{
      .home = std::nullopt,
      .driverManifests = tokenkit::defaultDriverManifestDirectory(),
      .runtimeDirectory = std::nullopt,
      .pinentryProgram = std::filesystem::path(tokenkit::defaultPinentryProgram),
  };
}

int runTokenHost(const TokenHostPaths& paths, const tokenkit::PinentryEnvironment& environment) {
  try {
    const auto directory = paths.runtimeDirectory ? platform::xpc::RuntimeDirectory::at(*paths.runtimeDirectory)
                                                  : platform::xpc::RuntimeDirectory::forCurrentUser();
    const auto store = paths.home ? tokenkit::tokenKitBelow(*paths.home) : tokenkit::systemTokenKit();
    const auto storeDirectory =
        paths.home ? tokenkit::tokenKitDirectoryBelow(*paths.home) : tokenkit::userTokenKitDirectory();
    tokenkit::TokenKitChangeWatcher changes(storeDirectory);
    tokenkit::PinentryPrompt prompt(paths.pinentryProgram, environment);
    const platform::codesign::SystemCodeSigning codeSigning;
    tokenkit::TokenHost host(
        *store, paths.driverManifests, prompt, [&changes] { return changes.takeChange(); },
        [&codeSigning](pid_t pid, const std::string& driverID) { return isDriversExtension(codeSigning, pid, driverID); });
    const auto signals = stopSignalDescriptor();
    const UniqueFd finished(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (finished.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

    std::stop_source stop;
    std::exception_ptr serving;
    int stoppedBy = 0;
    {
      std::jthread watcher([&] { watch(host, changes, signals.get(), finished.get(), stop, stoppedBy); });
      try {
        // The server's end waits for the requests in flight, as the host needs before it goes.
        const tokenkit::TokenHostServer server(directory, host);
        std::cerr << "ctk-hostd: started; listening at " << server.socketPath() << "; token configurations from "
                  << storeDirectory.string() << std::endl;
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop.get_token(), [] { return false; });
      } catch (...) {
        serving = std::current_exception();
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(finished.get(), &one, sizeof one);
    }
    if (serving) std::rethrow_exception(serving);
    std::cerr << "ctk-hostd: stopped";
    if (stoppedBy != 0) std::cerr << " on SIG" << ::sigabbrev_np(stoppedBy);
    std::cerr << std::endl;
    return exitStopped;
  } catch (const tokenkit::TokenHostServerError& error) {
    std::cerr << "ctk-hostd: " << (error.which() == tokenkit::TokenHostServerError::Case::inUse
                                       ? "another token host already serves this user"
                                       : error.what())
              << '\n';
    return exitSetupFailed;
  } catch (const std::exception& error) {
    std::cerr << "ctk-hostd: " << error.what() << '\n';
    return exitSetupFailed;
  }
}

}  // namespace corvanta::ctkhostd
