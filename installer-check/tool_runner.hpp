#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::installer {

// What an external tool left: its exit status (the signal's number when a signal ended it) and
// everything it wrote to standard output and standard error, interleaved as it wrote it.
struct ToolResult {
  int status = 0;
  std::string output;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Runs the tools the checks ask (a listing of processes, the package database, the app's
// signature check). A tool that cannot be run, or that does not finish, is a PlatformError.
class ToolRunner {
public:
  virtual ~ToolRunner() = default;
  virtual ToolResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) = 0;
};

// Starts the executable itself (no search along PATH) with the arguments as given, an environment
// of exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin and LANG=C, standard input inherited and one pipe
// for both output streams; reads the pipe to its end, then waits.
//
// The check runs inside the package manager, which waits for it: a tool that is still running at
// the time limit, or whose children still hold the pipe, is killed with its whole process group
// (it is started as the leader of a group of its own) and reported as a failure. So is one that
// writes more than the output limit: the listing of processes carries paths every user chooses.
class PosixToolRunner final : public ToolRunner {
public:
  static constexpr std::chrono::milliseconds defaultTimeLimit{10'000};
  static constexpr std::size_t defaultOutputLimit = 64 * 1024 * 1024;

  explicit PosixToolRunner(std::chrono::milliseconds timeLimit = defaultTimeLimit,
                           std::size_t outputLimit = defaultOutputLimit)
      : timeLimit_(timeLimit), outputLimit_(outputLimit) {}

  ToolResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) override;

private:
  std::chrono::milliseconds timeLimit_;
  std::size_t outputLimit_;
};

}  // namespace corvanta::installer
