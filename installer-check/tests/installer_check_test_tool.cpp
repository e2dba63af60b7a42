// installer-check with every place below the folder that CORVANTA_TEST_ROOT names (the tools
// included), for the tests that run the program itself. Never installed.
#include "installer-check/installer_check.hpp"

#include <unistd.h>

#include <cstdlib>

namespace installer = corvanta::installer;

int main(int argc, char** argv) {
  const char* root = std::getenv("CORVANTA_TEST_ROOT");
  if (root == nullptr || *root != '/') return 2;
  installer::PosixToolRunner tools;
  const installer::InstallerEnvironment environment{
      .paths = installer::InstallerPaths::below(root),
      .effectiveUser = [] { return ::geteuid(); },
      .operatingSystemMajor = [] { return 14; },
      .tools = tools,
  };
  return installer::runInstallerCheck(std::vector<std::string>(argv, argv + argc), environment, STDERR_FILENO);
}
