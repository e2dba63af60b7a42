#include "installer-check/installer_check.hpp"

#include "installer-check/installer_texts.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "token-support/wire/token_update_state.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>

namespace corvanta::installer {

namespace {

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;

// The package database's name of the package, and what it says when the package is not installed
// (with LANG=C).
constexpr std::string_view packageName = "corvanta-sign";
constexpr std::string_view noReceiptText = "no packages found matching";
// The package's state while dpkg unpacks it, and the names dpkg gives a file it has unpacked but
// not yet put in place (or keeps aside while it replaces it): a stopped unpacking leaves them.
constexpr std::string_view halfInstalledState = "half-installed";
constexpr std::array<std::string_view, 2> unpackingSuffixes{".dpkg-new", ".dpkg-tmp"};

// The executables of the system, by the last component of their path.
// The app's model without its window is the app as well.
constexpr std::array<std::string_view, 4> peerNames{"Corvanta Sign", "corvanta-sign-model", "CorvantaToken",
                                                    "CorvantaSessionRouter"};
// What the process listing appends to the path of an executable that was deleted or replaced
// since the process started: such a copy is still running.
constexpr std::string_view deletedSuffix = " (deleted)";

// The tools' output is compared with ASCII texts only. Decoding it as UTF-8 with replacement first
// would change nothing: a replaced byte is never ASCII and never joins ASCII bytes, so the bytes
// are compared as they are.

bool isBlank(char character) { return character == ' ' || character == '\t'; }

using PropertyList = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// A dictionary with string keys (every key of a dictionary is a string in the library's model).
PropertyList dictionaryOf(const std::string& bytes, std::string_view source) {
  plist_t root = nullptr;
  if (!bytes.empty() && bytes.size() <= UINT32_MAX) {
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  if (root == nullptr) throw PlatformError(std::string(source) + ": not a property list");
  PropertyList list(root, &plist_free);
  InstallerCheck::require(plist_get_node_type(root) == PLIST_DICT, texts::unreadableMetadata);
  return list;
}

std::optional<std::string> stringEntry(plist_t dictionary, const char* key) {
  const plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, length);
}

std::string readWholeFile(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw platformErrorFromErrno("cannot read " + path.string(), errno);
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw platformErrorFromErrno("cannot read " + path.string(), errno);
    if (count == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

struct stat attributesOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw platformErrorFromErrno("cannot read the attributes of " + path.string(), errno);
  return status;
}

// Whether the item at `path` (a link not followed) belongs to `owner` and no one else may change it.
bool changeableByOwnerAlone(const fs::path& path, uid_t owner) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode) && status.st_uid == owner &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The lines of dpkg's file list of the package: none where dpkg has written no list yet (a first
// unpacking that did not finish), nothing at all where the list is not a regular file that only
// its owner may change.
std::optional<std::vector<std::string>> listedFiles(const fs::path& path, uid_t owner) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const auto count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    const auto end = std::min(bytes.find('\n', start), bytes.size());
    lines.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isUnpackingTemporary(const fs::path& path) {
  const auto name = path.filename().string();
  for (const auto suffix : unpackingSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

void validateMarker(const struct stat& status, uid_t owner) {
  InstallerCheck::require(status.st_uid == owner, texts::unexpectedMarker);
  InstallerCheck::require(status.st_nlink == 1, texts::unexpectedMarker);
  InstallerCheck::require((status.st_mode & (S_IWGRP | S_IWOTH)) == 0, texts::unexpectedMarker);
  InstallerCheck::require((status.st_mode & S_IFMT) == S_IFREG, texts::unexpectedMarker);
}

}  // namespace

std::string appRequirement() {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" CORVANTA_TEAM_ID "\" and identifier \"" +
         std::string(hostIdentifier) + "\"";
}

InstallerPaths InstallerPaths::standard() {
  const fs::path app = CORVANTA_BUNDLE_DIR;
  return InstallerPaths{
      .applications = app.parent_path(),
      .app = app,
      .infoPlist = app / "Contents/Info.plist",
      .marker = TokenUpdateState::installationMarkerPath,
      .signatureTool = CORVANTA_SIGNATURE_TOOL,
      .receiptTool = "/usr/bin/dpkg-query",
      .packageDatabase = "/var/lib/dpkg",
      .processTool = "/bin/ps",
  };
}

InstallerPaths InstallerPaths::besideProgram(const fs::path& program) {
  auto paths = standard();
  constexpr std::string_view checkName = "installer-check";
  const auto name = program.filename().string();
  if (program.has_parent_path() && name.ends_with(checkName)) {
    const auto prefix = name.substr(0, name.size() - checkName.size());
    paths.signatureTool = program.parent_path() / (prefix + fs::path(CORVANTA_SIGNATURE_TOOL).filename().string());
  }
  return paths;
}

InstallerPaths InstallerPaths::below(const fs::path& root) {
  const auto standardPaths = standard();
  const auto rooted = [&](const fs::path& path) { return root / path.relative_path(); };
  return InstallerPaths{
      .applications = rooted(standardPaths.applications),
      .app = rooted(standardPaths.app),
      .infoPlist = rooted(standardPaths.infoPlist),
      .marker = rooted(standardPaths.marker),
      .signatureTool = rooted(standardPaths.signatureTool),
      .receiptTool = rooted(standardPaths.receiptTool),
      .packageDatabase = rooted(standardPaths.packageDatabase),
      .processTool = rooted(standardPaths.processTool),
  };
}

std::vector<std::string> signatureToolArguments(const fs::path& app) {
  return {"--verify", "--deep", "--strict", "--all-architectures", "-R=" + appRequirement(), app.string()};
}

std::vector<std::string> receiptToolArguments(const fs::path& database) {
  return {"--admindir=" + database.string(), "-W", "-f", "${Version}", std::string(packageName)};
}

std::vector<std::string> packageStateArguments(const fs::path& database) {
  return {"--admindir=" + database.string(), "-W", "-f", "${db:Status-Status}", std::string(packageName)};
}

std::vector<std::string> processToolArguments() { return {"-axo", "pid=,exe="}; }

void InstallerCheck::require(bool condition, std::string_view message) {
  if (!condition) throw InstallError(message);
}

std::uint64_t InstallerCheck::version(std::string_view text) {
  require(!text.empty(), texts::unsupportedBuild);
  for (const char character : text) require(character >= '0' && character <= '9', texts::unsupportedBuild);
  std::uint64_t value = 0;
  for (const char character : text) {
    const bool overflows = __builtin_mul_overflow(value, 10u, &value) ||
                           __builtin_add_overflow(value, static_cast<unsigned>(character - '0'), &value);
    require(!overflows, texts::invalidBuild);
  }
  return value;
}

void InstallerCheck::allowReplacement(std::string_view installed, std::string_view incoming) {
  const auto installedNumber = version(installed);
  const auto incomingNumber = version(incoming);
  require(incomingNumber >= installedNumber, texts::newerInstalled);
}

bool InstallerCheck::containsPeer(std::string_view listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    auto line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);

    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    line.remove_prefix(start);
    std::size_t separator = 0;
    while (separator < line.size() && !isBlank(line[separator])) ++separator;
    if (separator == 0 || separator + 1 >= line.size()) continue;
    auto path = line.substr(separator + 1);
    while (!path.empty() && isBlank(path.front())) path.remove_prefix(1);
    while (!path.empty() && isBlank(path.back())) path.remove_suffix(1);
    if (path.ends_with(deletedSuffix)) path.remove_suffix(deletedSuffix.size());
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto peer : peerNames) {
      if (name == peer) return true;
    }
  }
  return false;
}

ToolResult InstallerCheck::run(const fs::path& executable, const std::vector<std::string>& arguments) const {
  return environment_.tools.get().run(executable, arguments);
}

void InstallerCheck::destination(std::string_view build, bool installedRequired) const {
  const auto& paths = environment_.paths;
  require(S_ISDIR(attributesOf(paths.applications).st_mode), texts::redirectedApplications);

  struct stat followed {};
  if (::stat(paths.app.c_str(), &followed) != 0) {
    std::array<char, 1> target{};
    if (::readlink(paths.app.c_str(), target.data(), target.size()) < 0) {
      require(!installedRequired, texts::notInstalled);
      return;
    }
  }
  require(S_ISDIR(attributesOf(paths.app).st_mode), texts::unrelatedItem);

  if (run(paths.signatureTool, signatureToolArguments(paths.app)).status != 0) {
    // An unpacking that dpkg did not finish (it was killed, or the computer went down) leaves the
    // package's files under their temporary names beside those of the version unpacked before, if
    // any: no identity check can pass there, yet nothing in the folder is another's, and dpkg
    // unpacks the package again over it. The version is then the one dpkg records, which the
    // receipt check compares.
    require(!installedRequired && unpackingRecordedAtApp(), texts::notVerified);
    return;
  }

  const auto information = dictionaryOf(readWholeFile(paths.infoPlist), paths.infoPlist.string());
  require(stringEntry(information.get(), "CFBundleIdentifier") == hostIdentifier, texts::unexpectedApplication);
  const auto installed = stringEntry(information.get(), "CFBundleVersion");
  require(installed.has_value(), texts::missingVersion);
  allowReplacement(*installed, build);
  if (installedRequired) require(*installed == build, texts::versionMismatch);
}

void InstallerCheck::checkReceipt(std::string_view build) const {
  const auto receipt = run(environment_.paths.receiptTool, receiptToolArguments(environment_.paths.packageDatabase));
  if (receipt.status != 0) {
    require(receipt.output.find(noReceiptText) != std::string::npos, texts::receiptUnchecked);
    return;
  }
  // The package database answers with the installed version alone, which is the build number.
  require(!receipt.output.empty(), texts::receiptVersionUnreadable);
  allowReplacement(receipt.output, build);
}

void InstallerCheck::checkProcesses() const {
  const auto listing = run(environment_.paths.processTool, processToolArguments());
  require(listing.status == 0, texts::processesUnchecked);
  require(!containsPeer(listing.output), texts::copyRunning);
}

void InstallerCheck::writeMarker(std::string_view build) const {
  const UniqueFd marker(
      ::open(environment_.paths.marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  require(static_cast<bool>(marker), texts::cannotReserve);
  struct stat status {};
  require(::fstat(marker.get(), &status) == 0, texts::cannotInspectMarker);
  validateMarker(status, environment_.markerOwner);
  const std::string content = std::string(build) + "\n";
  require(::ftruncate(marker.get(), 0) == 0, texts::cannotPrepareMarker);
  const auto written = ::write(marker.get(), content.data(), content.size());
  require(written == static_cast<ssize_t>(content.size()), texts::cannotSaveMarker);
  require(::fsync(marker.get()) == 0, texts::cannotSaveMarker);
}

bool InstallerCheck::unpackingRecordedAtApp() const {
  const auto& paths = environment_.paths;
  const auto& database = paths.packageDatabase;
  const auto owner = environment_.markerOwner;
  for (const auto& record : {database, database / "status", database / "updates", database / "info"}) {
    if (!changeableByOwnerAlone(record, owner)) return false;
  }
  // dpkg records the package half installed before it runs the pre-installation script, whatever
  // state it was in: the state shows only that dpkg is unpacking it now. A first unpacking that
  // was stopped has no file list yet: its temporaries are all that it left.
  const auto state = run(paths.receiptTool, packageStateArguments(database));
  if (state.status != 0 || state.output != halfInstalledState) return false;
  const auto listed = listedFiles(database / "info" / (std::string(packageName) + ".list"), owner);
  if (!listed) return false;

  // The list names the files where the installed system has them.
  const fs::path recordedApp = InstallerPaths::standard().app;
  std::error_code error;
  for (fs::recursive_directory_iterator item(paths.app, error), end; !error && item != end; item.increment(error)) {
    const auto type = item->symlink_status(error).type();
    if (error) return false;
    if (type == fs::file_type::directory) continue;
    const auto recorded = (recordedApp / item->path().lexically_relative(paths.app)).string();
    if (!isUnpackingTemporary(item->path()) && std::find(listed->begin(), listed->end(), recorded) == listed->end()) {
      return false;
    }
  }
  return !error;
}

bool InstallerCheck::markerPresent() const {
  struct stat status {};
  return ::lstat(environment_.paths.marker.c_str(), &status) == 0;
}

void InstallerCheck::removeMarker(std::string_view build) const { removeMarkerOf(build); }

void InstallerCheck::removeMarkerOf(std::optional<std::string_view> build) const {
  const UniqueFd marker(::open(environment_.paths.marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  require(static_cast<bool>(marker), texts::cannotFinish);
  struct stat status {};
  require(::fstat(marker.get(), &status) == 0, texts::cannotInspectMarker);
  validateMarker(status, environment_.markerOwner);
  std::array<char, 128> content{};
  const auto count = ::read(marker.get(), content.data(), content.size());
  require(count > 0 && count < static_cast<ssize_t>(content.size()), texts::invalidMarker);
  if (build) {
    require(std::string_view(content.data(), static_cast<std::size_t>(count)) == std::string(*build) + "\n",
            texts::otherInstallation);
  }
  require(::unlink(environment_.paths.marker.c_str()) == 0, texts::cannotComplete);
}

void InstallerCheck::perform(std::string_view action, std::string_view build) const {
  require(environment_.effectiveUser() == 0, texts::notRoot);
  version(build);
  require(environment_.operatingSystemMajor() >= 14, texts::systemTooOld);
  if (action == "preflight") {
    destination(build);
    checkReceipt(build);
    checkProcesses();
    writeMarker(build);
    try {
      checkProcesses();
      destination(build);
    } catch (...) {
      // What the reservation's withdrawal meets is not the user's problem; the check's is.
      try {
        removeMarker(build);
      } catch (...) {
      }
      throw;
    }
  } else if (action == "postflight") {
    destination(build, true);
    removeMarker(build);
  } else if (action == "configure") {
    // A restart empties /run, and a configure step that ran before may have ended the reservation
    // already: the app in place decides. A reservation that is there is still checked as
    // postflight checks it.
    destination(build, true);
    if (markerPresent()) removeMarker(build);
  } else if (action == "withdraw") {
    if (markerPresent()) removeMarker(build);
  } else if (action == "remove") {
    // dpkg removes one package at a time under its lock: a reservation still there is what an
    // installation that never finished left behind (of this build or of one that was being
    // unpacked over it), and would keep the app and the router shut after the package is gone.
    if (markerPresent()) removeMarkerOf(std::nullopt);
  } else {
    throw InstallError(texts::unsupportedAction);
  }
}

int runInstallerCheck(const std::vector<std::string>& arguments, const InstallerEnvironment& environment,
                      int errors) {
  std::string problem;
  try {
    InstallerCheck::require(arguments.size() == 3, texts::invalidArguments);
    InstallerCheck(environment).perform(arguments[1], arguments[2]);
    return 0;
  } catch (const std::exception& error) {
    problem = error.what();
  }
  const std::string line = std::string(texts::prefix) + problem + "\n";
  [[maybe_unused]] const auto written = ::write(errors, line.data(), line.size());
  return 1;
}

}  // namespace corvanta::installer
