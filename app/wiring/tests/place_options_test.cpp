// The place options that the windowless program and the demo's window program read alike.
#include "app/wiring/place_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

// Reads every argument after the program's name as a place option, as the programs do; none when
// one is refused or is no place option.
struct Outcome {
  std::optional<PlaceOptions> options;
  // Stays read when every word was taken; otherwise it holds the answer for the word that stopped
  // the reading, and options is then empty.
  OptionRead stoppedOn = OptionRead::read;
};

Outcome readAll(std::vector<std::string> words) {
  // The name takes index 0, as in a real argument list, so that reading starts at 1; it is
  // inserted before the pointers are taken, since they point into these strings.
  words.insert(words.begin(), "program");
  std::vector<char*> arguments;
  for (auto& word : words) arguments.push_back(word.data());
  PlaceOptions options;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::size_t before = index;
    const auto read = readPlaceOption(arguments, index, options);
    if (read != OptionRead::read) {
      // A refused or foreign option is left where it is, for the caller to report or pass on.
      EXPECT_EQ(index, before);
      return {std::nullopt, read};
    }
    // A taken option moves index onto its value and the loop's step moves past it: for "--home
    // /w/home", index goes 1, then 2, then 3.
    EXPECT_EQ(index, before + 1);
  }
  return {options, OptionRead::read};
}

TEST(PlaceOptions, EachOptionSetsItsOwnPlace) {
  const auto outcome = readAll({"--installation-marker", "/w/installing", "--bundle", "/w/App.app", "--state-directory",
                                "/w/state", "--home", "/w/home", "--runtime-directory", "/w/run"});
  ASSERT_TRUE(outcome.options);
  // Only the places given here come from the options; the others come from the user's own, as the
  // last test checks.
  const auto places = outcome.options->places();
  EXPECT_EQ(places.runtimeDirectory, "/w/run");
  EXPECT_EQ(places.home, "/w/home");
  EXPECT_EQ(places.stateDirectory, "/w/state");
  EXPECT_EQ(places.bundle, "/w/App.app");
  EXPECT_EQ(places.installationMarker, "/w/installing");
}

TEST(PlaceOptions, RefusesWhatCannotBeAPlace) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    OptionRead stoppedOn;
  };
  // Each row stops at its last words: a repeat is refused even with the same value, and an option
  // in a value's place is refused rather than taken as that value.
  const Row rows[] = {
      {"a relative place", {"--home", "home"}, OptionRead::invalid},
      {"an empty place", {"--bundle", ""}, OptionRead::invalid},
      {"a place given twice", {"--home", "/a", "--home", "/b"}, OptionRead::invalid},
      {"the same place twice with one value", {"--state-directory", "/s", "--state-directory", "/s"},
       OptionRead::invalid},
      {"an option without its value", {"--runtime-directory"}, OptionRead::invalid},
      {"an option taken as the value of another", {"--home", "--bundle", "/b"}, OptionRead::invalid},
      {"an option of another program", {"--browser", "/usr/bin/b"}, OptionRead::notThisOption},
      {"a name only alike", {"--home=/h"}, OptionRead::notThisOption},
      {"the wrong case", {"--Home", "/h"}, OptionRead::notThisOption},
  };
  for (const auto& row : rows) {
    const auto outcome = readAll(row.words);
    // The row's name goes with each failure so that a failing row can be told apart.
    EXPECT_FALSE(outcome.options) << row.name;
    EXPECT_EQ(outcome.stoppedOn, row.stoppedOn) << row.name;
  }
}

TEST(PlaceOptions, ThePlacesNotGivenAreTheUsersOwn) {
  const auto outcome = readAll({"--home", "/w/home", "--installation-marker", "/w/installing"});
  ASSERT_TRUE(outcome.options);
  // The places the options would have for the user when none were given.
  const auto own = AppPlaces::forCurrentUser();
  const auto places = outcome.options->places();
  EXPECT_EQ(places.home, "/w/home");
  EXPECT_EQ(places.installationMarker, "/w/installing");
  EXPECT_EQ(places.runtimeDirectory, own.runtimeDirectory);
  EXPECT_EQ(places.stateDirectory, own.stateDirectory);
  EXPECT_EQ(places.bundle, own.bundle);
}

}  // namespace
}  // namespace corvanta
