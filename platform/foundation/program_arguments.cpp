/*
 * Lets a program that accepts only --help stop early: any argument writes the usage, flushed, to
 * standard output or standard error, and yields the exit status.
 */
#include "platform/foundation/program_arguments.hpp"

#include <cstdio>

namespace platform::foundation {

std::optional<int> answerHelpOnlyArguments(int argc, const char* const* argv, std::string_view usage) {
  if (argc <= 1) return std::nullopt;
  const bool help = argc == 2 && std::string_view(argv[1]) == "--help";
  std::FILE* const out = help ? stdout : stderr;
  std::fwrite(usage.data(), 1, usage.size(), out);
  std::fflush(out);
  return help ? 0 : 2;
}

}  // namespace platform::foundation
