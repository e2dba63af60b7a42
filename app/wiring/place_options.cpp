/*
 * Turns the place command-line options into AppPlaces. A table pairs each option name with its
 * PlaceOptions member. readPlaceOption matches an argument against that table, and readPathOption
 * takes the absolute path that follows it. places() lays the given paths over the current user's
 * places, and it looks those up only when at least one option is missing.
 */
#include "app/wiring/place_options.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace corvanta {

namespace {

using PlaceField = std::optional<std::filesystem::path> PlaceOptions::*;

// Each row pairs an option name with a pointer to the PlaceOptions member it fills, so
// readPlaceOption needs no per-option code. The size 5 counts the rows.
constexpr std::array<std::pair<std::string_view, PlaceField>, 5> placeOptions{{
    {"--runtime-directory", &PlaceOptions::runtimeDirectory},
    {"--home", &PlaceOptions::home},
    {"--state-directory", &PlaceOptions::stateDirectory},
    {"--bundle", &PlaceOptions::bundle},
    {"--installation-marker", &PlaceOptions::installationMarker},
}};

}  // namespace

AppPlaces PlaceOptions::places() const {
  const bool allGiven = runtimeDirectory && home && stateDirectory && bundle && installationMarker;
  // For example, with only --home given, the user's places are looked up and only home is
  // replaced. With all five given, a default AppPlaces is filled entirely from the options.
  AppPlaces places = allGiven ? AppPlaces{} : AppPlaces::forCurrentUser();
  if (runtimeDirectory) places.runtimeDirectory = *runtimeDirectory;
  if (home) places.home = *home;
  if (stateDirectory) places.stateDirectory = *stateDirectory;
  if (bundle) places.bundle = *bundle;
  if (installationMarker) places.installationMarker = *installationMarker;
  return places;
}

OptionRead readPathOption(std::span<char* const> arguments, std::size_t& index,
                          std::optional<std::filesystem::path>& value) {
  // The first test catches an option given as the last argument with no value. The second catches
  // a repeat: for "--home /a --home /b", /a is read and the second --home is invalid.
  if (index + 1 >= arguments.size() || value) return OptionRead::invalid;
  std::filesystem::path path(arguments[index + 1]);
  if (!path.is_absolute()) return OptionRead::invalid;
  value = std::move(path);
  ++index;
  return OptionRead::read;
}

OptionRead readPlaceOption(std::span<char* const> arguments, std::size_t& index, PlaceOptions& options) {
  const std::string_view argument = arguments[index];
  for (const auto& [name, field] : placeOptions) {
    // The first matching name decides. Its path is read into that member through the member
    // pointer.
    if (argument == name) return readPathOption(arguments, index, options.*field);
  }
  return OptionRead::notThisOption;
}

}  // namespace corvanta
