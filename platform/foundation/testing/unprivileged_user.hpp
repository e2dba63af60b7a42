#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform::foundation::testing {

// An ordinary account for the tests that attack the system's local services the way another
// program of the same user would. Root may read every process and write every file, so such an
// attack made as root proves nothing: both sides run as this user instead.
struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user to run as, or none with the reason the test is skipped. A test run by an ordinary user
// runs as itself; run as root (as CI is), the system's "nobody" account.
struct UnprivilegedUserLookup {
  std::optional<UnprivilegedUser> user;
  std::string reasonUnavailable;
};
UnprivilegedUserLookup unprivilegedUser();

// Gives the file or folder, and everything under a folder, to the user, so that a temporary
// directory made by a root test can be that user's. Throws std::runtime_error on failure.
void handOver(const std::filesystem::path& path, const UnprivilegedUser& user);

// What a body run as the user reported: empty when it reported nothing and ended normally.
struct UnprivilegedRun {
  bool completed = false;
  std::string report;
};

// Forks, drops the child to the user (no supplementary groups, real, effective and saved ids
// alike) and runs the body there; the body's returned text (empty for success) comes back to the
// caller. The child builds everything it uses after the fork: threads, sockets and descriptors of
// the parent are not its own. When the child does not end within `limit` it is killed.
UnprivilegedRun runAs(const UnprivilegedUser& user, const std::function<std::string()>& body,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace platform::foundation::testing
