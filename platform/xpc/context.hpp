#pragma once

#include "platform/runtime/continuous_clock.hpp"
#include "platform/xpc/peer_verifier.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::xpc {

// Starts the program behind a named service on demand, as the platform's service manager does:
// a connection to a service that nothing listens on asks it before giving up.
class ServiceLauncher {
public:
  virtual ~ServiceLauncher() = default;
  // Called off the I/O threads, and again while the connection waits for the service to listen.
  // True while the service's program runs or was just started, so that connecting again is worth
  // it; false when no program serves the name (or it may not be started now).
  virtual bool launch(const std::string& serviceName) = 0;
  // The same for a caller that gives up at `deadline`: a launcher that may start the program only
  // later (one started too recently) waits for that as long as the deadline allows, instead of
  // answering false at once.
  virtual bool launchWithin(const std::string& serviceName, std::chrono::steady_clock::time_point /*deadline*/) {
    return launch(serviceName);
  }
};

struct ContextOptions {
  // Evaluates code-signing requirements; without one, no requirement can be set.
  std::shared_ptr<const PeerVerifier> verifier;
  // Threads that run every connection's and listener's work and call their callbacks. One is the
  // default: callbacks never block (blocking work goes elsewhere), and with a second thread each
  // completion wakes it, which costs more than the work it hands over.
  std::size_t ioThreads = 1;
  // Connections the kernel holds for a listener before they are accepted (the listen backlog).
  int pendingConnectionLimit = 16;
  // Bytes a connection may hold queued for a peer that does not read them.
  std::size_t outgoingBytesLimit = 1024 * 1024;
  // Asked when a connection to a named service finds nothing listening; without one, such a
  // connection fails at once.
  std::shared_ptr<ServiceLauncher> launcher = nullptr;
  // Peer checks run at once. A check may read and hash a program of hundreds of megabytes, so it
  // runs on a thread of its own rather than an I/O thread, where it would keep every other peer
  // waiting; past this many, checks wait their turn and the listeners accept no more meanwhile.
  std::size_t peerChecks = 2;
  // How long a connection keeps trying to connect from its first ask of the launcher (which may
  // spend part of it waiting until it may start the service's program), before it fails.
  std::chrono::milliseconds launchWait = std::chrono::seconds(5);
  // How long an accepted connection with nothing in flight may stay silent before it is closed,
  // so that peers that connect and say nothing cannot keep a service's places taken.
  runtime::ContinuousClock::Duration idleTimeout = std::chrono::seconds(10);
  // The clock of the idle timeout and of each connection's idle time; must outlive the context.
  const runtime::ContinuousClock* clock = &runtime::ContinuousClock::system();
};

// The settings every listener and connection of a context shares.
struct ContextSettings {
  std::string runtimeDirectory;
  std::shared_ptr<const PeerVerifier> verifier;
  int pendingConnectionLimit;
  std::size_t outgoingBytesLimit;
  std::shared_ptr<ServiceLauncher> launcher = nullptr;
  std::chrono::milliseconds launchWait;
  runtime::ContinuousClock::Duration idleTimeout;
  const runtime::ContinuousClock* clock;
  // Where peer checks run (see ContextOptions::peerChecks); set once the context's pool exists.
  std::optional<boost::asio::thread_pool::executor_type> checkExecutor = std::nullopt;
  // Connects that succeeded, counted for Context::connectionsMade.
  std::shared_ptr<std::atomic<std::uint64_t>> connectsMade = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The I/O threads and settings of the layer in one process; nothing of the layer is process-wide
// beyond it. Listeners and connections are made from a context and must be gone before it is.
// Destruction waits for a launch in progress, stops and joins the threads, then destroys the work
// still pending on them; it must not run on one of its own threads.
class Context {
public:
  explicit Context(RuntimeDirectory directory, ContextOptions options = {});
  ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::shared_ptr<const ContextSettings>& settings() const { return settings_; }
  // How many times a connection of this context connected to a service or an endpoint (what the
  // peer checks at both ends cost), so that a caller can tell that its work opened none.
  std::uint64_t connectionsMade() const { return settings_->connectsMade->load(); }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Where the launcher is called: a thread of its own, since a launch may block for a moment and
  // the I/O threads must go on meanwhile. None without a launcher.
  std::optional<boost::asio::thread_pool::executor_type> launchExecutor();

private:
  // Asio keeps shutdown protected; the context needs it to destroy pending work (which holds
  // connections) while the sockets' services still exist.
  struct IOContext : boost::asio::io_context {
    using io_context::io_context;
    using execution_context::shutdown;
  };

  std::shared_ptr<const ContextSettings> settings_;
  IOContext io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::thread_pool> launching_;
  std::optional<boost::asio::thread_pool> checking_;
};

}  // namespace platform::xpc
