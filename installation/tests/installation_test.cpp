#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/tokenkit/host/driver_manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::foundation::testing::TemporaryDirectory;

const std::string buildDirectory = PROJECT_BINARY_DIR;
const std::string driverID = "ro.corvanta.sign.development.Token";
const fs::path tokenExecutable = "Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken";

// Below the install prefix, which is "/" for the package.
const std::vector<fs::path> expectedFiles = {
    "usr/bin/ctk",
    "usr/bin/ctk-hostd",
    "opt/Corvanta Sign.app/Contents/MacOS/Corvanta Sign",
    "opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter",
    "opt/Corvanta Sign.app/Contents/MacOS/corvanta-sign-model",
    "opt/Corvanta Sign.app/Contents/Library/LaunchAgents/SessionRouter.plist",
    "opt/Corvanta Sign.app" / tokenExecutable,
    "usr/share/ro.corvanta.ctk/drivers/" + driverID + ".json",
    "opt/Corvanta Sign.app/Contents/Info.plist",
    "opt/Corvanta Sign.app/Contents/Resources/CorvantaMark.png",
    "usr/libexec/corvanta-sign/installer-check",
    "usr/libexec/corvanta-sign/verify-app",
    "usr/share/applications/ro.corvanta.sign.desktop",
    "usr/share/icons/hicolor/scalable/apps/ro.corvanta.sign.svg",
    "usr/lib/systemd/user/ctk-hostd.service",
};

int shell(const std::string& command) { return std::system((command + " > /dev/null").c_str()); }

std::string inQuotes(const fs::path& path) { return "'" + path.string() + "'"; }

// Every file and link below the folder, by its path relative to it (a link by its own path, not
// its target's).
std::set<fs::path> filesBelow(const fs::path& folder) {
  std::set<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory() || entry.is_symlink()) files.insert(entry.path().lexically_relative(folder));
  }
  return files;
}

// What the last whole installation wrote, as the install records it.
std::vector<std::string> manifestLines() {
  std::ifstream in(buildDirectory + "/install_manifest.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The prefix the build was configured with decides what the programs read at run time.
TEST(Installation, TheProgramsReadThePlacesBelowTheConfiguredPrefix) {
  const fs::path prefix = CORVANTA_INSTALL_PREFIX;
  EXPECT_EQ(fs::path(CORVANTA_BUNDLE_DIR), (prefix / "opt/Corvanta Sign.app").lexically_normal());
  EXPECT_EQ(platform::tokenkit::defaultDriverManifestDirectory(),
            (prefix / "usr/share/ro.corvanta.ctk/drivers").lexically_normal());
}

struct Way {
  std::string name;
  std::string command;  // %s: the folder
  bool staged;          // DESTDIR: the files lie below the folder and the configured prefix
};

TEST(Installation, EverythingLandsBelowTheFolderGivenAndNothingATestUses) {
  // Refused before a byte is written when a destination is absolute, which would write to the
  // system's folders whatever folder is given.
  {
    const TemporaryDirectory guard;
    ASSERT_EQ(shell("'" CMAKE_COMMAND "' -DCMAKE_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION=ON -DCMAKE_INSTALL_PREFIX=" +
                    inQuotes(guard.path()) + " -P " + inQuotes(buildDirectory + "/cmake_install.cmake")),
              0)
        << "a destination is absolute";
  }
  const std::vector<Way> ways = {
      {"--prefix", "'" CMAKE_COMMAND "' --install " + inQuotes(buildDirectory) + " --prefix %s", false},
      {"DESTDIR", "DESTDIR=%s '" CMAKE_COMMAND "' --install " + inQuotes(buildDirectory), true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const TemporaryDirectory folder;
    auto command = way.command;
    command.replace(command.find("%s"), 2, inQuotes(folder.path()));
    ASSERT_EQ(shell(command), 0) << command;

    const auto root = way.staged ? folder.path() / fs::path(CORVANTA_INSTALL_PREFIX).relative_path() : folder.path();
    const auto installed = filesBelow(root);
    for (const auto& expected : expectedFiles) EXPECT_TRUE(installed.contains(expected)) << expected;
    EXPECT_EQ(filesBelow(folder.path()).size(), installed.size()) << "files outside the prefix";
    for (const auto& file : installed) {
      const auto name = file.filename().string();
      for (const auto* unwanted : {"test", "fake", "scripted", "rogue", "peer", ".pem", ".key"}) {
        EXPECT_EQ(name.find(unwanted), std::string::npos) << file;
      }
    }
    // What the install says it wrote is what is in the folder: it wrote nowhere else. A staged
    // install records its files without the staging folder.
    const auto written = manifestLines();
    EXPECT_EQ(written.size(), installed.size());
    for (const auto& line : written) {
      const auto file = way.staged ? folder.path() / fs::path(line).relative_path() : fs::path(line);
      EXPECT_TRUE(file.string().starts_with(folder.path().string() + "/")) << line;
      EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << line;
    }

    // The manifest names the token where the package puts it, below the configured prefix.
    const auto manifest = platform::tokenkit::readDriverManifest(root / "usr/share/ro.corvanta.ctk/drivers", driverID);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->executable, fs::path(CORVANTA_BUNDLE_DIR) / tokenExecutable);
    if (way.staged) {
      EXPECT_TRUE(fs::exists(folder.path() / manifest->executable.relative_path()));
    }
  }
}

}  // namespace
