#pragma once

#include "installer-check/installer_check.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::installer::testing {

namespace fs = std::filesystem;

// Tools that answer what the test set, by executable, and record every call.
class FakeTools final : public ToolRunner {
public:
  std::map<fs::path, ToolResult> answers;
  // Answers to particular arguments, which go before the executable's answer.
  std::map<std::pair<fs::path, std::vector<std::string>>, ToolResult> answersTo;
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  // Runs before each answer, with the number of the call (from 1) for that executable.
  std::function<void(const fs::path&, int)> beforeAnswer;

  ToolResult run(const fs::path& executable, const std::vector<std::string>& arguments) override {
    calls.emplace_back(executable, arguments);
    int count = 0;
    for (const auto& call : calls) count += call.first == executable ? 1 : 0;
    if (beforeAnswer) beforeAnswer(executable, count);
    if (const auto particular = answersTo.find({executable, arguments}); particular != answersTo.end()) {
      return particular->second;
    }
    const auto answer = answers.find(executable);
    if (answer == answers.end()) throw PlatformError("cannot run " + executable.string());
    return answer->second;
  }

  int callsOf(const fs::path& executable) const {
    int count = 0;
    for (const auto& call : calls) count += call.first == executable ? 1 : 0;
    return count;
  }
};

inline std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n" +
         entries + "\n</plist>\n";
}

inline std::string appInfo(const std::string& version, const std::string& identifier = std::string(hostIdentifier)) {
  return infoPlist("<dict><key>CFBundleIdentifier</key><string>" + identifier +
                   "</string><key>CFBundleVersion</key><string>" + version + "</string></dict>");
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline const std::string noReceipt = "dpkg-query: no packages found matching corvanta-sign\n";

// A system below a temporary folder: the applications folder and the marker's folder exist, the
// app is not installed, no package is recorded, nothing of the system runs, and every tool
// answers as that system would.
struct FakeSystem {
  platform::foundation::testing::TemporaryDirectory root;
  InstallerPaths paths = InstallerPaths::below(root.path());
  FakeTools tools;
  uid_t euid = 0;
  int operatingSystemMajor = 14;

  FakeSystem() {
    fs::create_directories(paths.applications);
    fs::create_directories(paths.marker.parent_path());
    tools.answers[paths.signatureTool] = {0, ""};
    tools.answers[paths.receiptTool] = {1, noReceipt};
    tools.answers[paths.processTool] = {0, "      1 /usr/lib/systemd/systemd\n    812 /usr/bin/bash\n"};
  }

  InstallerEnvironment environment() {
    return InstallerEnvironment{
        .paths = paths,
        .effectiveUser = [this] { return euid; },
        .operatingSystemMajor = [this] { return operatingSystemMajor; },
        .tools = tools,
        // The tests' own files are the test user's.
        .markerOwner = ::geteuid(),
    };
  }
  InstallerCheck check() { return InstallerCheck(environment()); }

  void installApp(const std::string& information) { writeFile(paths.infoPlist, information); }
  // dpkg's records of a package it was unpacking when it was stopped: the package's state and, where
  // it had written one, its file list.
  void recordHalfInstalled(const std::optional<std::string>& fileList) {
    fs::create_directories(paths.packageDatabase / "info");
    fs::create_directories(paths.packageDatabase / "updates");
    writeFile(paths.packageDatabase / "status", "");
    for (const auto& record : {paths.packageDatabase, paths.packageDatabase / "info",
                               paths.packageDatabase / "updates"}) {
      fs::permissions(record, fs::perms(0755));
    }
    fs::permissions(paths.packageDatabase / "status", fs::perms(0644));
    tools.answersTo[{paths.receiptTool, packageStateArguments(paths.packageDatabase)}] = {0, "half-installed"};
    if (fileList) {
      writeFile(paths.packageDatabase / "info/corvanta-sign.list", *fileList);
      fs::permissions(paths.packageDatabase / "info/corvanta-sign.list", fs::perms(0644));
    }
  }

  void setMarker(const std::string& content) {
    writeFile(paths.marker, content);
    fs::permissions(paths.marker, fs::perms(0644));
  }
};

}  // namespace corvanta::installer::testing
