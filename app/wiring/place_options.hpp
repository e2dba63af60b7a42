#pragma once

#include "app/wiring/app_wiring.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

namespace corvanta {

// The options that put the app's places somewhere other than the user's own: "--runtime-directory
// DIR", "--home DIR", "--state-directory DIR", "--bundle DIR" and "--installation-marker PATH".
// The windowless program always takes them; the window program only in a build made to run
// beside the user's own installation (the demo's).
struct PlaceOptions {
  std::optional<std::filesystem::path> runtimeDirectory;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> stateDirectory;
  std::optional<std::filesystem::path> bundle;
  std::optional<std::filesystem::path> installationMarker;

  // The places these give. With all five given the user's own are never looked up (a program run
  // in a folder of its own needs no user database entry); otherwise the given ones replace the
  // user's own. Throws as AppPlaces::forCurrentUser does.
  AppPlaces places() const;
};

enum class OptionRead {
  // arguments[index] is none of the options asked about; index is unchanged.
  notThisOption,
  // The option and its value were read; index is on the value.
  read,
  // The option has no value, a value that is no absolute path, or was given before.
  invalid,
};

// Reads the path value of an option at arguments[index] into `value`. Every path is used as
// given, never resolved against the working directory, so a relative one is refused.
OptionRead readPathOption(std::span<char* const> arguments, std::size_t& index,
                          std::optional<std::filesystem::path>& value);

// Reads arguments[index] and its value when it is one of the place options.
OptionRead readPlaceOption(std::span<char* const> arguments, std::size_t& index, PlaceOptions& options);

}  // namespace corvanta
