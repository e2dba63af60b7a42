#pragma once

#include "platform/servicemanagement/agent_definition.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::servicemanagement {

// One started agent: its process identifier, and the start time the kernel gave that process,
// which a later process under the same identifier does not have.
struct AgentInstance {
  pid_t pid = 0;
  std::uint64_t startTime = 0;

  friend bool operator==(const AgentInstance&, const AgentInstance&) = default;
};

// Starts the agent's program detached from the caller: in a session of its own, not a child of
// the caller (whose exit or waits it outlives), with its standard streams on /dev/null, an empty
// environment, "/" as its directory, default signal handling and no other descriptor of the
// caller. Returns once the program has been executed; throws launchFailed when it could not be.
AgentInstance startDetached(const AgentDefinition& definition);

// Whether that process still runs: some thread of it has not ended (an unreaped process has).
bool isRunning(const AgentInstance& instance);

// Whether that process still runs and is the agent: it executes `program`, the very file (a copy
// or another program at a path of the same name is not it). The instance comes from a record the
// user can rewrite, so its number alone may name any process of the user. A program replaced on
// disk since the process started (an update) still counts: the process runs the deleted file that
// was at that path.
bool runsProgram(const AgentInstance& instance, const std::filesystem::path& program);

// Ends the process if it is the agent running `program` (as runsProgram judges): SIGTERM, then
// SIGKILL once `limit` has passed. True once it has ended, had already, or is not the agent and so
// is left alone; false when it could not be signalled or outlived the kill by `limit` again.
bool stop(const AgentInstance& instance, const std::filesystem::path& program, std::chrono::milliseconds limit);

}  // namespace platform::servicemanagement
