// installer-check ACTION BUILD: the package's maintainer scripts run it before the package is
// unpacked ("preflight") and after ("postflight"). It prints nothing on success and one line on
// standard error on failure.
#include "installer-check/installer_check.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace installer = corvanta::installer;

int main(int argc, char** argv) {
  // An option alone is a person asking; the package's scripts always give an action and a build.
  if (argc == 2 && std::string_view(argv[1]).starts_with("-")) {
    const bool help = std::string_view(argv[1]) == "--help";
    std::fputs("usage: installer-check preflight|postflight|configure|withdraw|remove BUILD\n"
               "Run by the corvanta-sign package's maintainer scripts as root around dpkg's unpacking.\n",
               help ? stdout : stderr);
    return help ? 0 : 2;
  }
  installer::PosixToolRunner tools;
  std::error_code unreadable;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  auto paths = unreadable ? installer::InstallerPaths::standard() : installer::InstallerPaths::besideProgram(self);
  // dpkg names its database to the scripts it runs (relative to the root it changed into); run
  // otherwise, the check reads the system's.
  if (const char* database = std::getenv("DPKG_ADMINDIR"); database != nullptr && database[0] == '/') {
    paths.packageDatabase = database;
  }
  const installer::InstallerEnvironment environment{
      .paths = paths,
      .effectiveUser = [] { return ::geteuid(); },
      // The package's dependencies refuse a system older than the build needs before this runs.
      .operatingSystemMajor = [] { return 14; },
      .tools = tools,
  };
  return installer::runInstallerCheck(std::vector<std::string>(argv, argv + argc), environment, STDERR_FILENO);
}
