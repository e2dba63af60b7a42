#pragma once

#include <sys/types.h>

#include "platform/foundation/testing/temporary_directory.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The programs of the build as the user may run them. A checkout inside a folder only its owner
// may enter (a home folder, or /root when CI runs as root) keeps its build out of the user's
// reach: each such program is copied into a folder of its own under /tmp that the user may enter
// but not change (root's, or the test's own user's, mode 0755), removed with this object. A copy
// has the program's bytes, so its identity record and signature, and is its owner's file like the
// build's: code-signing checks take it for the program itself. A program the user reaches where
// it lies is used there. Made before runAs(), whose body cannot read the build any more.
class ProgramsForUser {
public:
  // Throws std::runtime_error when a copy cannot be made.
  ProgramsForUser(const UnprivilegedUser& user, const std::vector<std::filesystem::path>& programs);

  // The path the user runs `program` by; `program` must be one of those given.
  const std::string& operator()(const std::filesystem::path& program) const;

private:
  std::optional<TemporaryDirectory> copies_;
  std::map<std::filesystem::path, std::string> paths_;
};

}  // namespace platform::foundation::testing
