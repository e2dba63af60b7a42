/*
 * Turns mountinfo text into a table of mounts and judges whether a mount's reported file owners
 * can be believed. parse splits the text into newline-ended lines and each line into
 * blank-separated fields, checks every field's shape, and keeps only the identifier, the type and
 * the nosuid flag. One bad line, a missing final newline or a repeated identifier refuses the
 * whole table. find searches linearly, and keepsRootsOwnership judges the Mount it returns.
 */
#include "platform/codesign/mount_table.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace platform::codesign {

namespace {

// A line is fields separated by single blanks; the kernel escapes blanks inside a field as \040.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto blank = line.find(' ');
    // With npos, substr takes the rest; two blanks in a row yield an empty field, so "a  b" gives
    // "a", "", "b".
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The stop check rejects trailing characters, so "12x" is refused rather than read as 12.
  if (text.empty() || error != std::errc{} || stop != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isDeviceNumber(std::string_view text) {
  const auto colon = text.find(':');
  return colon != std::string_view::npos && decimal(text.substr(0, colon)) && decimal(text.substr(colon + 1));
}

bool hasOption(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    // Only a whole option matches: "nosuidx" does not count as "nosuid".
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// ID, parent ID, major:minor, root, mount point, mount options, optional fields ending in "-",
// then file system type, source and super options.
std::optional<Mount> parseLine(std::string_view line) {
  const auto fields = fieldsOf(line);
  constexpr std::size_t fieldsBeforeOptional = 6;
  constexpr std::size_t fieldsAfterSeparator = 3;
  // At least ten fields: six fixed ones, the separator and three after it.
  if (fields.size() < fieldsBeforeOptional + 1 + fieldsAfterSeparator) return std::nullopt;
  // The search starts after the six fixed fields, so optional fields may come before "-". With
  // eleven fields and "-" at index 7, end minus separator is 4, which is accepted.
  const auto separator = std::find(fields.begin() + fieldsBeforeOptional, fields.end(), "-");
  if (separator == fields.end() || fields.end() - separator != 1 + fieldsAfterSeparator) return std::nullopt;
  const auto mountID = decimal(fields[0]);
  const auto type = *(separator + 1);
  if (!mountID || !decimal(fields[1]) || !isDeviceNumber(fields[2]) || !fields[3].starts_with('/') ||
      !fields[4].starts_with('/') || fields[5].empty() || type.empty()) {
    return std::nullopt;
  }
  return Mount{*mountID, std::string(type), hasOption(fields[5], "nosuid")};
}

}  // namespace

std::optional<MountTable> MountTable::parse(std::string_view text) {
  std::vector<Mount> mounts;
  std::set<std::uint64_t> identifiers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The kernel ends every line, the last one too; text cut short is not the whole table.
    if (end == std::string_view::npos) return std::nullopt;
    auto mount = parseLine(text.substr(0, end));
    text.remove_prefix(end + 1);
    // insert's second is false for an identifier already seen, which refuses the table.
    if (!mount || !identifiers.insert(mount->mountID).second) return std::nullopt;
    mounts.push_back(std::move(*mount));
  }
  // Empty text yields an empty table, not none.
  return MountTable(std::move(mounts));
}

std::optional<Mount> MountTable::find(std::uint64_t mountID) const {
  const auto found =
      std::find_if(mounts_.begin(), mounts_.end(), [mountID](const Mount& mount) { return mount.mountID == mountID; });
  if (found == mounts_.end()) return std::nullopt;
  return *found;
}

bool keepsRootsOwnership(const Mount& mount) {
  static constexpr std::array<std::string_view, 9> ownerChosenByTheMount{
      "fuse", "fuseblk", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "cifs", "smb3"};
  const std::string_view type = mount.fileSystemType;
  if (type.starts_with("fuse.")) return false;
  if (std::find(ownerChosenByTheMount.begin(), ownerChosenByTheMount.end(), type) != ownerChosenByTheMount.end()) {
    return false;
  }
  // Any type not listed above is believed unless its mount is nosuid.
  return !mount.noSetUserID;
}

}  // namespace platform::codesign
