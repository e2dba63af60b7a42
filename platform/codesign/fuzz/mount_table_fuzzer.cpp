// Reads arbitrary text as a mount table, as the layer reads the kernel's list of mounts, whose
// mount points and sources a FUSE server or a desktop user chooses. Refusal is the expected
// outcome for most inputs; a crash, a leak or a sanitizer report is a fault, and so is a table
// whose first line's mount cannot be found again by its identifier.
#include "platform/codesign/mount_table.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = platform::codesign::MountTable::parse(text);
  if (!table || text.empty()) return 0;
  std::uint64_t firstID = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), firstID);
  if (error != std::errc{}) std::abort();
  const auto mount = table->find(firstID);
  if (!mount) std::abort();
  (void)platform::codesign::keepsRootsOwnership(*mount);
  return 0;
}
