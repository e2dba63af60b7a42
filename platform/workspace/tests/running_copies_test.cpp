/*
 * Tests runningCopies against a process directory built in a temporary folder, where each process
 * is a folder with a stat line and a status file, and its identity comes from a map instead of an
 * executable. The fixture's copies() runs the scan with this process taken to be 200 and records
 * every process the identity callback is asked about. A test can then check both the result and
 * which entries were dropped before the callback.
 */
#include "platform/workspace/process_lookup.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace platform::workspace {
namespace {

namespace fs = std::filesystem;

// Builds a line that parseStat accepts: the pid, "(app)", the state as field 3, fillers for fields
// 4 to 21, then 1000 as field 22 (the start time) and two more. For example, statLine(41, 'S')
// gives "41 (app) S 4 5 … 21 1000 4096 1\n".
std::string statLine(pid_t pid, char state) {
  std::string line = std::to_string(pid) + " (app) " + state;
  for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
  return line + " 1000 4096 1\n";
}

// A process directory laid out by the test, with the identity record of each process given by a
// table instead of its executable.
class RunningCopies : public ::testing::Test {
protected:
  // A threadGroup of 0 writes the process's own number as Tgid, so it leads its thread group; any
  // other value makes it a thread of that process, which lookUpProcess refuses. With no identifier
  // the map gets no entry, so the callback answers none.
  void add(pid_t pid, std::optional<std::string> identifier, char state = 'S', pid_t threadGroup = 0) {
    const auto process = directory.path() / std::to_string(pid);
    fs::create_directories(process);
    std::ofstream(process / "stat") << statLine(pid, state);
    std::ofstream(process / "status") << "Name:\tapp\nTgid:\t" << (threadGroup ? threadGroup : pid) << "\n";
    if (identifier) identifiers[pid] = *identifier;
  }

  // Setting self to 200 lets includingSelf decide whether process 200 is listed. asked is cleared
  // on each call so that it holds only this scan's questions.
  std::vector<pid_t> copies(bool includingSelf) {
    RunningCopiesOptions options;
    options.self = 200;
    options.includingSelf = includingSelf;
    options.processDirectory = directory.path();
    asked.clear();
    return runningCopies("ro.corvanta.sign.development", [this](pid_t pid) -> std::optional<std::string> {
      asked.push_back(pid);
      const auto found = identifiers.find(pid);
      if (found == identifiers.end()) return std::nullopt;
      return found->second;
    }, options);
  }

  platform::foundation::testing::TemporaryDirectory directory;
  std::map<pid_t, std::string> identifiers;
  std::vector<pid_t> asked;
};

// Only 41 and 3000 qualify, listed in numeric order: 250 has another identifier, 251 has none, 260
// is a zombie, 261 is a thread of 41, and "self" is no number. Asking for this process adds 200
// between them.
TEST_F(RunningCopies, TheUsersLiveProcessesOfTheAppInProcessOrderWithOrWithoutThisOne) {
  add(3000, "ro.corvanta.sign.development");
  add(200, "ro.corvanta.sign.development");
  add(41, "ro.corvanta.sign.development");
  add(250, "ro.corvanta.sign.development.SessionRouter");
  add(251, std::nullopt);
  add(260, "ro.corvanta.sign.development", 'Z');
  add(261, "ro.corvanta.sign.development", 'S', 41);
  fs::create_directories(directory.path() / "self");

  EXPECT_EQ(copies(false), (std::vector<pid_t>{41, 3000}));
  EXPECT_EQ(copies(true), (std::vector<pid_t>{41, 200, 3000}));
  // A zombie or a thread is never asked for its identity.
  EXPECT_EQ(std::ranges::count(asked, 260) + std::ranges::count(asked, 261), 0);
}

// Process 301's folder is handed to another user, so its lstat owner differs from geteuid and the
// scan skips it. Without such a user the test cannot tell the two processes apart and is skipped.
TEST_F(RunningCopies, AProcessOfAnotherUserIsNoCopy) {
  const auto lookup = platform::foundation::testing::unprivilegedUser();
  if (!lookup.user || lookup.user->uid == ::geteuid()) GTEST_SKIP() << "no other user to own a process";
  add(300, "ro.corvanta.sign.development");
  add(301, "ro.corvanta.sign.development");
  platform::foundation::testing::handOver(directory.path() / "301", *lookup.user);
  EXPECT_EQ(copies(false), std::vector<pid_t>{300});
}

}  // namespace
}  // namespace platform::workspace
