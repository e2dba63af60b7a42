/*
 * Maps an executable path, as /proc/<pid>/exe reports it, to an application identifier, and checks
 * that a path names a regular file whose every folder from a given root only root may change.
 * identifierForExecutable drops a " (deleted)" suffix, looks the path up in the known-executable
 * table, and otherwise falls back to the bare file name. systemInstalledFile walks the path one
 * component at a time with openat and returns the device and inode of the file it ends on.
 */
#include "platform/workspace/application_identity.hpp"

#include "platform/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace platform::workspace {

namespace {

constexpr std::string_view firefox = "org.mozilla.firefox";
constexpr std::string_view chrome = "com.google.Chrome";

// Paths as /proc/<pid>/exe shows them: symbolic links (/usr/bin/firefox-esr, the alternatives of
// /usr/bin/pinentry, a merged /bin) are already resolved there.
constexpr std::array knownExecutableTable{
    KnownExecutable{"/usr/lib/firefox-esr/firefox-esr", firefox},
    KnownExecutable{"/usr/lib/firefox/firefox", firefox},
    KnownExecutable{"/opt/firefox/firefox", firefox},
    KnownExecutable{"/opt/google/chrome/chrome", chrome},
    // Debian's own build of the same browser, which its users sign in with in its place.
    KnownExecutable{"/usr/lib/chromium/chromium", chrome},
    KnownExecutable{"/usr/bin/pinentry-gnome3", "org.gnupg.pinentry-gnome3"},
    KnownExecutable{"/usr/bin/pinentry-qt", "org.gnupg.pinentry-qt"},
    KnownExecutable{"/usr/bin/pinentry-gtk-2", "org.gnupg.pinentry-gtk2"},
    KnownExecutable{"/usr/bin/pinentry-gtk2", "org.gnupg.pinentry-gtk2"},
    KnownExecutable{"/usr/bin/pinentry-curses", "org.gnupg.pinentry-curses"},
    KnownExecutable{"/usr/bin/pinentry-tty", "org.gnupg.pinentry-tty"},
};

// The kernel adds this to a /proc link target once the file has been unlinked, as when a package
// update replaces a running browser.
constexpr std::string_view deletedSuffix = " (deleted)";

std::string_view withoutDeletedSuffix(std::string_view path) {
  if (path.ends_with(deletedSuffix)) path.remove_suffix(deletedSuffix.size());
  return path;
}

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isReservedIdentifier(std::string_view name) {
  return std::ranges::any_of(knownExecutableTable, [name](const KnownExecutable& known) { return known.identifier == name; });
}

// Owned by root and writable by neither group nor others; the owner's write bit may stay set
// because the owner is root.
bool onlyRootMayChange(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::span<const KnownExecutable> knownExecutables() { return knownExecutableTable; }

// For example, "/usr/lib/firefox/firefox (deleted)" gives "org.mozilla.firefox", "/home/u/tool"
// gives "tool", and "/tmp/org.mozilla.firefox" gives nothing, because a bare name equal to a table
// identifier is refused.
std::optional<std::string> identifierForExecutable(std::string_view path) {
  const auto executable = withoutDeletedSuffix(path);
  const auto known = std::ranges::find(knownExecutableTable, executable, &KnownExecutable::path);
  if (known != knownExecutableTable.end()) return std::string(known->identifier);
  const auto name = fileName(executable);
  // A path ending in '/' has an empty name and yields nothing.
  if (name.empty() || isReservedIdentifier(name)) return std::nullopt;
  return std::string(name);
}

std::optional<InstalledFile> systemInstalledFile(std::string_view path, const std::filesystem::path& root) {
  if (!path.starts_with('/')) return std::nullopt;
  foundation::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0 || !onlyRootMayChange(status)) return std::nullopt;
  auto rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto name = std::string(rest.substr(0, slash));
    // Empty components (from "//" or a trailing '/') and dot components are refused rather than
    // resolved.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // O_NOFOLLOW with O_PATH opens a symbolic link itself, which then is neither folder nor file.
    foundation::UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &status) != 0 || !onlyRootMayChange(status)) return std::nullopt;
    if (slash == std::string_view::npos) {
      if (!S_ISREG(status.st_mode)) return std::nullopt;
      return InstalledFile{status.st_dev, status.st_ino};
    }
    if (!S_ISDIR(status.st_mode)) return std::nullopt;
    // Each step opens relative to the folder just checked, so no component is looked up again by
    // name.
    folder = std::move(next);
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace platform::workspace
