#include "platform/servicemanagement/on_demand_launcher.hpp"

#include "platform/servicemanagement/service_management_error.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform::servicemanagement {
namespace {

// Counts the jumps of a clock that tests move, so that a wait for the throttle's end reads the
// clock again at each.
struct JumpSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t jumps = 0;
};

}  // namespace

OnDemandLauncher::OnDemandLauncher(ServicePaths paths, AgentOptions options)
    : paths_(std::move(paths)), registry_(paths_.stateDirectory, options) {}

bool OnDemandLauncher::launch(const std::string& serviceName) {
  return launchWithin(serviceName, std::chrono::steady_clock::time_point::min());
}

std::optional<std::pair<std::string, AgentDefinition>> OnDemandLauncher::agentPublishing(
    const std::string& serviceName) const {
  for (const auto& name : registry_.agentNames()) {
    try {
      auto definition = readAgentPropertyList(paths_.launchAgentsDirectory() / name, paths_.bundle);
      if (definition.publishes(serviceName)) return std::pair(name, std::move(definition));
    } catch (const ServiceManagementError&) {
      // A record whose name the bundle does not have is no agent this launcher starts.
    }
  }
  return std::nullopt;
}

bool OnDemandLauncher::launchWithin(const std::string& serviceName, std::chrono::steady_clock::time_point deadline) {
  if (!isServiceName(serviceName)) return false;
  // Any failure means the connection fails as if nothing served the name; nothing of it may
  // escape onto the thread that asked.
  try {
    const auto agent = agentPublishing(serviceName);
    if (!agent) return false;
    const auto& [name, definition] = *agent;
    const auto& clock = registry_.options().clock.get();
    const auto signal = std::make_shared<JumpSignal>();
    const auto observation = clock.observeJumps([weak = std::weak_ptr(signal)] {
      if (const auto jumped = weak.lock()) {
        {
          const std::lock_guard lock(jumped->mutex);
          ++jumped->jumps;
        }
        jumped->changed.notify_all();
      }
    });
    for (;;) {
      std::uint64_t jumpsSeen = 0;
      {
        const std::lock_guard lock(signal->mutex);
        jumpsSeen = signal->jumps;
      }
      runtime::ContinuousClock::Duration left{};
      {
        // Read again under the lock: the agent may have been unregistered or started meanwhile.
        const auto lock = registry_.lock(name);
        auto record = registry_.read(name);
        if (!record) return false;
        const auto throttled = registry_.throttleLeft(definition, *record);
        if (!throttled) {
          return registry_.ensureRunning(name, definition, *record, AgentRegistry::Start::onDemand).has_value();
        }
        left = *throttled;
      }
      // The lock is not held while waiting: the agent can be unregistered meanwhile, and another
      // process's demand waits for the same end.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || deadline - now < left) return false;
      std::unique_lock lock(signal->mutex);
      const auto wait = std::min<std::chrono::steady_clock::duration>(clock.timerWait(left), deadline - now);
      signal->changed.wait_for(lock, std::max<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(1)),
                               [&] { return signal->jumps != jumpsSeen; });
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace platform::servicemanagement
