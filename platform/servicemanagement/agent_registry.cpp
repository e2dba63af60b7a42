/*
 * Keeps one user's agent registrations as XML property-list files in a state directory:
 * "<name>.agent" holds the record and "<name>.lock" sits beside it. Encoding and decoding convert
 * records, and decoding rejects partial or out-of-range fields. Every name is checked before a
 * path is built from it. ensureRunning reuses the recorded process only while runsProgram confirms
 * it runs the program. Otherwise it consults the throttle, starts the agent detached, and writes
 * the record whether the start succeeded or threw.
 */
#include "platform/servicemanagement/agent_registry.hpp"

#include "platform/servicemanagement/property_list.hpp"
#include "platform/servicemanagement/service_management_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

namespace platform::servicemanagement {
namespace {

using Case = ServiceManagementError::Case;

constexpr std::string_view recordSuffix = ".agent";
constexpr std::string_view lockSuffix = ".lock";

}  // namespace

// The name must be non-empty, at most 200 characters, not start with a dot (which excludes "." and
// ".."), and contain no slash or NUL, so it stays one entry inside the directory.
bool isAgentName(const std::string& name) {
  return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Bytes encodeAgentRecord(const AgentRecord& record) {
  const PropertyList root(plist_new_dict(), &plist_free);
  addAgentDefinition(root.get(), record.definition);
  if (record.instance) {
    plist_dict_set_item(root.get(), "PID", plist_new_uint(static_cast<std::uint64_t>(record.instance->pid)));
    plist_dict_set_item(root.get(), "StartTime", plist_new_uint(record.instance->startTime));
  }
  if (record.launchedAt) {
    plist_dict_set_item(root.get(), "LaunchedAt",
                        plist_new_uint(static_cast<std::uint64_t>(record.launchedAt->nanoseconds())));
  }
  return xmlOf(root.get());
}

std::optional<AgentRecord> decodeAgentRecord(const Bytes& bytes) {
  const auto root = parsePropertyList(bytes);
  if (!root) return std::nullopt;
  auto definition = agentDefinitionIn(root->get(), std::nullopt);
  if (!definition) return std::nullopt;
  AgentRecord record{std::move(*definition), std::nullopt, std::nullopt};
  const auto pid = unsignedEntry(root->get(), "PID");
  const auto startTime = unsignedEntry(root->get(), "StartTime");
  // PID and StartTime only count as a pair; either one alone makes the whole record undecodable.
  if (pid.has_value() != startTime.has_value()) return std::nullopt;
  if (pid) {
    // Zero is refused, as is any value above pid_t's maximum, which would wrap in the cast.
    if (*pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    record.instance = AgentInstance{static_cast<pid_t>(*pid), *startTime};
  }
  if (const auto launchedAt = unsignedEntry(root->get(), "LaunchedAt")) {
    // A value above the int64 maximum would turn negative in the cast, so it is rejected.
    if (*launchedAt > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    record.launchedAt = runtime::ContinuousClock::Instant::fromNanoseconds(static_cast<std::int64_t>(*launchedAt));
  }
  return record;
}

AgentRegistry::AgentRegistry(std::filesystem::path stateDirectory, AgentOptions options)
    : directory_(std::move(stateDirectory)), options_(options) {}

std::filesystem::path AgentRegistry::recordFile(const std::string& agentName) const {
  if (!isAgentName(agentName)) throw ServiceManagementError(Case::notFound, "not an agent name: " + agentName);
  return directory_ / (agentName + std::string(recordSuffix));
}

FileLock AgentRegistry::lock(const std::string& agentName) const {
  // Only validates the name, throwing notFound before any lock path is built from it.
  const auto file = recordFile(agentName);
  ensurePrivateDirectory(directory_);
  return FileLock(directory_ / (agentName + std::string(lockSuffix)), options_.lockWait);
}

std::optional<AgentRecord> AgentRegistry::read(const std::string& agentName) const {
  const auto contents = readSmallFile(recordFile(agentName), FileOwner::user);
  if (!contents) {
    // A missing file, or a path component that is not a directory, means not registered; any other
    // read failure throws.
    if (contents.error() == ENOENT || contents.error() == ENOTDIR) return std::nullopt;
    throw ServiceManagementError(Case::stateUnavailable, "cannot read the registration of " + agentName);
  }
  // A record nobody can read is no registration; writing the agent's next one replaces it.
  return decodeAgentRecord(contents.value());
}

void AgentRegistry::write(const std::string& agentName, const AgentRecord& record) const {
  ensurePrivateDirectory(directory_);
  replaceFile(recordFile(agentName), encodeAgentRecord(record));
}

void AgentRegistry::remove(const std::string& agentName) const {
  // Removing an absent record is not an error, so removal can be repeated.
  if (::unlink(recordFile(agentName).c_str()) != 0 && errno != ENOENT) {
    throw ServiceManagementError(Case::stateUnavailable, "cannot remove the registration of " + agentName);
  }
}

std::vector<std::string> AgentRegistry::agentNames() const {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened, or an iteration error, ends the scan quietly with the names
  // found so far.
  for (std::filesystem::directory_iterator entry(directory_, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto file = entry->path().filename().string();
    // Something must precede the suffix: "mail.agent" yields "mail", while a file named ".agent"
    // alone is skipped.
    if (file.size() <= recordSuffix.size() || !file.ends_with(recordSuffix)) continue;
    auto name = file.substr(0, file.size() - recordSuffix.size());
    if (isAgentName(name)) names.push_back(std::move(name));
  }
  return names;
}

std::optional<runtime::ContinuousClock::Duration> AgentRegistry::throttleLeft(const AgentDefinition& definition,
                                                                             const AgentRecord& record) const {
  // A recorded process that still runs the program is never throttled.
  if (record.instance && runsProgram(*record.instance, definition.program)) return std::nullopt;
  if (!record.launchedAt) return std::nullopt;
  const auto now = options_.clock.get().now();
  // An instant ahead of the clock is from before a restart of the machine: it holds nothing back.
  if (now < *record.launchedAt) return std::nullopt;
  // With a 4 s throttle and a launch 1.5 s ago, since is 1.5 s and 2.5 s is returned.
  const auto since = now.durationSince(*record.launchedAt);
  if (since >= options_.throttle) return std::nullopt;
  return options_.throttle - since;
}

std::optional<AgentInstance> AgentRegistry::ensureRunning(const std::string& agentName,
                                                         const AgentDefinition& definition, AgentRecord& record,
                                                         Start start) const {
  if (record.instance && runsProgram(*record.instance, definition.program)) return record.instance;
  // Start::always skips the throttle, so only starts on demand are held back.
  if (start == Start::onDemand && throttleLeft(definition, record)) return std::nullopt;
  record.definition = definition;
  // The instant is set before the attempt, so a start that throws also counts toward the throttle.
  record.launchedAt = options_.clock.get().now();
  try {
    record.instance = startDetached(definition);
  } catch (const ServiceManagementError&) {
    // A program that cannot be started is throttled like one that exits at once.
    record.instance.reset();
    write(agentName, record);
    throw;
  }
  // The new instance and launch instant persist only here; the caller's record is updated in place
  // too.
  write(agentName, record);
  return record.instance;
}

}  // namespace platform::servicemanagement
