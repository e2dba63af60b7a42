#pragma once

#include "platform/servicemanagement/agent_registry.hpp"
#include "platform/servicemanagement/service_paths.hpp"
#include "platform/xpc/context.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace platform::servicemanagement {

// Starts a registered agent when a connection to one of its services finds it not running, as
// long as the agent stays registered; a context's connections ask it (ContextOptions::launcher).
// What is started, and which services it publishes, come from the bundle's property list of the
// registered name, never from the user's record. Starts are throttled: an agent started less than
// the throttle ago is started once the throttle has passed, and a demand made meanwhile waits for
// that as long as its caller waits.
class OnDemandLauncher final : public xpc::ServiceLauncher {
public:
  explicit OnDemandLauncher(ServicePaths paths, AgentOptions options = {});

  // True while a registered agent publishing the name runs, or once it was started now; false at
  // once when the throttle would keep it from starting.
  bool launch(const std::string& serviceName) override;
  // The same, but a demand within the throttle waits for its end when that comes before `deadline`
  // (on the steady clock), and fails at once when it does not.
  bool launchWithin(const std::string& serviceName, std::chrono::steady_clock::time_point deadline) override;

private:
  // The registered agent whose bundle's property list publishes the name, with that definition.
  std::optional<std::pair<std::string, AgentDefinition>> agentPublishing(const std::string& serviceName) const;

  ServicePaths paths_;
  AgentRegistry registry_;
};

}  // namespace platform::servicemanagement
