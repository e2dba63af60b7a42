/*
 * Decides whether an app bundle is the one a code-signing requirement names, reading signed
 * identity records from its executables without following symbolic links. verifyApp parses the
 * requirement, gets the main executable's name from Contents/Info.plist, checks that file's
 * identity against the full requirement, then walks the bundle and checks each file with an
 * execute bit against the requirement's team only. runVerifyApp checks the argument shape and
 * turns the outcome into an exit status.
 */
#include "tools/verify-app/app_verifier.hpp"

#include "platform/codesign/elf_identity_reader.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/servicemanagement/property_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace corvanta::verifyapp {

namespace {

namespace fs = std::filesystem;
using platform::codesign::CodeIdentity;
using platform::codesign::Requirement;
using platform::foundation::UniqueFd;

std::optional<CodeIdentity> identityOf(const fs::path& executable, const platform::codesign::VerifyingKey& key) {
  // O_NOFOLLOW makes the open fail when the last path component is a link, and O_NONBLOCK keeps it
  // from waiting on a FIFO; fstat on the same descriptor then refuses anything but a regular file.
  const UniqueFd file(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return platform::codesign::readCodeIdentity(platform::codesign::FileSource(file.get()), key);
}

std::optional<std::string> mainExecutableName(const fs::path& informationFile) {
  std::ifstream in(informationFile, std::ios::binary);
  if (!in || fs::is_symlink(informationFile)) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto list = platform::servicemanagement::parsePropertyList(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!list || plist_get_node_type(list->get()) != PLIST_DICT) return std::nullopt;
  auto name = platform::servicemanagement::stringEntry(list->get(), "CFBundleExecutable");
  // One name in Contents/MacOS, not a path.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

Problem verifyApp(const fs::path& bundle, std::string_view requirementText,
                  const platform::codesign::VerifyingKey& key) {
  const auto requirement = Requirement::parse(requirementText);
  if (!requirement) return "the requirement is not one this command evaluates";
  std::error_code error;
  // symlink_status looks at the path itself, so a link to a folder and a missing path are both
  // refused here.
  if (!fs::is_directory(fs::symlink_status(bundle, error))) return bundle.string() + " is not a folder";

  const auto informationFile = bundle / "Contents/Info.plist";
  const auto name = mainExecutableName(informationFile);
  if (!name) return informationFile.string() + " names no executable in Contents/MacOS";
  const auto mainExecutable = bundle / "Contents/MacOS" / *name;
  const auto identity = identityOf(mainExecutable, key);
  if (!identity || !requirement->isSatisfiedBy(*identity)) {
    return mainExecutable.string() + " does not satisfy the requirement";
  }

  // With directory_options::none the walk does not descend through links, and each entry's own
  // symlink_status then refuses any link inside. Errors end the loop and are reported after it.
  fs::recursive_directory_iterator entries(bundle, fs::directory_options::none, error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    const auto status = entries->symlink_status(error);
    if (error) break;
    const auto& path = entries->path();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return path.string() + " is neither a folder nor a regular file";
    const auto executableBits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // A file with any execute bit, for example mode 0744, is checked; a file with mode 0644 is
    // skipped.
    if ((status.permissions() & executableBits) == fs::perms::none) continue;
    const auto nested = identityOf(path, key);
    // Only the team must match here, and that includes the main executable when the walk reaches
    // it.
    if (!nested || nested->teamID() != requirement->teamID()) return path.string() + " is not signed by the team";
  }
  if (error) return "cannot read " + bundle.string() + ": " + error.message();
  return std::nullopt;
}

int runVerifyApp(const std::vector<std::string>& arguments, std::string& errors,
                 const platform::codesign::VerifyingKey& key) {
  const std::vector<std::string> flags{"--verify", "--deep", "--strict", "--all-architectures"};
  constexpr std::string_view requirementFlag = "-R=";
  // There must be six arguments: the four flags in this order, -R=REQUIREMENT at index 4, and the
  // bundle last.
  if (arguments.size() != flags.size() + 2 || !std::equal(flags.begin(), flags.end(), arguments.begin()) ||
      !arguments[flags.size()].starts_with(requirementFlag)) {
    errors = "usage: verify-app --verify --deep --strict --all-architectures -R=REQUIREMENT BUNDLE\n";
    return exitUsage;
  }
  const auto requirement = std::string_view(arguments[flags.size()]).substr(requirementFlag.size());
  // The requirement is parsed here as well, so that one this command cannot evaluate gives status
  // 2 rather than the status 1 that verifyApp's Problem would give.
  if (!Requirement::parse(requirement)) {
    errors = "verify-app: the requirement is not one this command evaluates\n";
    return exitUsage;
  }
  if (const auto problem = verifyApp(arguments.back(), requirement, key)) {
    errors = "verify-app: " + *problem + "\n";
    return exitNotVerified;
  }
  return exitVerified;
}

}  // namespace corvanta::verifyapp
