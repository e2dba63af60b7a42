#pragma once

#include "installer-check/installer_error.hpp"
#include "installer-check/tool_runner.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::installer {

// The code identifier the installed app must carry, and the requirement it must satisfy (with the
// build's team identifier).
inline constexpr std::string_view hostIdentifier = "ro.corvanta.sign.development";
std::string appRequirement();

// Where the check looks and which tools it runs.
struct InstallerPaths {
  // The folder the app is installed in, and the app's bundle in it.
  std::filesystem::path applications;
  std::filesystem::path app;
  std::filesystem::path infoPlist;
  std::filesystem::path marker;
  // Checks the installed app's identity: exit status 0 when the bundle satisfies the requirement.
  std::filesystem::path signatureTool;
  // The package database's query tool (the installed package's version and state), and the
  // database's own folder, which dpkg names to its maintainer scripts (DPKG_ADMINDIR).
  std::filesystem::path receiptTool;
  std::filesystem::path packageDatabase;
  std::filesystem::path processTool;

  // The installed system's places.
  static InstallerPaths standard();
  // The installed system's places, with the identity tool that lies beside `program` (the running
  // check): a package's maintainer scripts run the check from the package's control files, before
  // anything of the package is installed, and the tool travels there with it under the same
  // prefix ("installer-check" and "verify-app", or dpkg's "corvanta-sign.installer-check" and
  // "corvanta-sign.verify-app").
  static InstallerPaths besideProgram(const std::filesystem::path& program);
  // The same places below `root` (tests).
  static InstallerPaths below(const std::filesystem::path& root);
};

struct InstallerEnvironment {
  InstallerPaths paths;
  std::function<uid_t()> effectiveUser;
  std::function<int()> operatingSystemMajor;
  std::reference_wrapper<ToolRunner> tools;
  // The owner a marker and the package database's records must have to be trusted: root, but for
  // tests run by another user.
  uid_t markerOwner = 0;
};

// The arguments of each tool, exactly.
std::vector<std::string> signatureToolArguments(const std::filesystem::path& app);
std::vector<std::string> receiptToolArguments(const std::filesystem::path& database);
std::vector<std::string> packageStateArguments(const std::filesystem::path& database);
std::vector<std::string> processToolArguments();

// The checks the package manager runs before it unpacks the package ("preflight") and after
// ("postflight"), with the package's build number. dpkg may run its configure step again at any
// time after unpacking, and may undo an unpacking after preflight: "configure" confirms the app in
// place whether or not the reservation is still there, and "withdraw" ends the reservation of a
// build whose unpacking was undone; "remove" (the package is being removed, so no installation of
// it is under way) ends any reservation. Each throws the first problem found as an
// InstallError, or passes a failed system call on as a PlatformError.
class InstallerCheck {
public:
  explicit InstallerCheck(InstallerEnvironment environment) : environment_(std::move(environment)) {}

  void perform(std::string_view action, std::string_view build) const;

  void destination(std::string_view build, bool installedRequired = false) const;
  void checkReceipt(std::string_view build) const;
  void checkProcesses() const;
  void writeMarker(std::string_view build) const;
  void removeMarker(std::string_view build) const;

  static std::uint64_t version(std::string_view text);
  static void require(bool condition, std::string_view message);
  static void allowReplacement(std::string_view installed, std::string_view incoming);
  // Whether a line of the process listing ("pid path") names one of the system's executables.
  static bool containsPeer(std::string_view listing);

private:
  // Whether any item is at the marker's place (a link not followed).
  bool markerPresent() const;
  // Removes a valid marker; with a build, only that build's.
  void removeMarkerOf(std::optional<std::string_view> build) const;
  // Whether dpkg is unpacking this package over a folder that holds nothing but the package's:
  // items dpkg's file list of the package names, and files under the temporary names dpkg unpacks
  // to. Read only from a database that no one but its owner may change.
  bool unpackingRecordedAtApp() const;
  ToolResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const;

  InstallerEnvironment environment_;
};

// The whole program over `arguments` (the program's path first): nothing on success and 0; one
// line "Corvanta Sign: " + the problem on `errors` and 1 on failure. Nothing goes to standard
// output.
int runInstallerCheck(const std::vector<std::string>& arguments, const InstallerEnvironment& environment,
                      int errors);

}  // namespace corvanta::installer
