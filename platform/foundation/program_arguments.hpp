#pragma once

#include <optional>
#include <string_view>

namespace platform::foundation {

// For a program that takes no arguments but --help. The status it ends with at once, when it
// must: 0 once its usage is on standard output for --help, 2 once the usage is on standard error
// for anything else. None when it was given nothing and goes on.
std::optional<int> answerHelpOnlyArguments(int argc, const char* const* argv, std::string_view usage);

}  // namespace platform::foundation
