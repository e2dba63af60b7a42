// The texts the installer check reads from other programs: the process listing (whose paths every
// user chooses) and build numbers (from the installed app and the package database).
#include "installer-check/installer_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace installer = corvanta::installer;

  const bool found = installer::InstallerCheck::containsPeer(text);
  // A listing with a peer still has it with more lines after it.
  if (found && !installer::InstallerCheck::containsPeer(std::string(text) + "\n1 /usr/bin/true\n")) std::abort();

  try {
    const auto number = installer::InstallerCheck::version(text);
    // What parses is the number's digits, with any leading zeros.
    const auto digits = std::to_string(number);
    const auto first = text.find_first_not_of('0');
    const auto significant = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
    if (significant != digits) std::abort();
  } catch (const installer::InstallError&) {
  }
  return 0;
}
