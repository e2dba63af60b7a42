#pragma once

#include "platform/codesign/code_signature.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::verifyapp {

// Why an app bundle does not satisfy a requirement; none when it does.
using Problem = std::optional<std::string>;

// Whether the bundle at `bundle` is the app the requirement names: the executable its
// Contents/Info.plist names ("CFBundleExecutable", in Contents/MacOS) carries an identity record,
// signed with `key`, that satisfies the requirement; every other executable file of the bundle
// carries one of the requirement's team; and the bundle holds only folders and regular files, so
// that nothing in it reaches outside it. Nothing is followed through a symbolic link, the bundle
// itself included.
Problem verifyApp(const std::filesystem::path& bundle, std::string_view requirementText,
                  const platform::codesign::VerifyingKey& key = platform::codesign::buildVerifyingKey());

inline constexpr int exitVerified = 0;
inline constexpr int exitNotVerified = 1;
inline constexpr int exitUsage = 2;

// The command: "--verify --deep --strict --all-architectures -R=REQUIREMENT BUNDLE", exactly these
// arguments, which are those the installer check passes. Prints nothing when the bundle is
// verified, one line on `errors` otherwise.
int runVerifyApp(const std::vector<std::string>& arguments, std::string& errors,
                 const platform::codesign::VerifyingKey& key = platform::codesign::buildVerifyingKey());

}  // namespace corvanta::verifyapp
