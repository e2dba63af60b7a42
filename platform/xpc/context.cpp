#include "platform/xpc/context.hpp"

#include <algorithm>

namespace platform::xpc {

Context::Context(RuntimeDirectory directory, ContextOptions options)
    : io_(static_cast<int>(std::max<std::size_t>(1, options.ioThreads))), keepRunning_(io_.get_executor()) {
  checking_.emplace(std::max<std::size_t>(1, options.peerChecks));
  auto settings = std::make_shared<ContextSettings>(ContextSettings{
      directory.path(), std::move(options.verifier), std::max(1, options.pendingConnectionLimit),
      options.outgoingBytesLimit, std::move(options.launcher), options.launchWait, options.idleTimeout,
      options.clock != nullptr ? options.clock : &runtime::ContinuousClock::system()});
  settings->checkExecutor = checking_->get_executor();
  settings_ = std::move(settings);
  const std::size_t count = std::max<std::size_t>(1, options.ioThreads);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  if (settings_->launcher) launching_.emplace(1);
}

Context::~Context() {
  keepRunning_.reset();
  // A launch in progress finishes and posts its answer while the I/O threads still run; launches
  // not begun are dropped with the pool, before the I/O objects they hold go.
  if (launching_) {
    launching_->stop();
    launching_->join();
  }
  // Likewise a check under way; checks not begun go with the pool.
  checking_->stop();
  checking_->join();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  io_.shutdown();
  launching_.reset();
  checking_.reset();
}

std::optional<boost::asio::thread_pool::executor_type> Context::launchExecutor() {
  if (!launching_) return std::nullopt;
  return launching_->get_executor();
}

}  // namespace platform::xpc
