// The window program's place options, which the demo runs it with: a build that takes them runs
// the app over the places given, and Qt's own arguments still reach Qt; a build that does not take
// them refuses them instead of running over the user's own places.
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;

constexpr auto patience = 60s;

// A folder with the places a demo makes, all of them under it.
class Places {
public:
  Places() : temporary_("/tmp") {
    for (const auto* name : {"run", "home", "state"}) {
      std::filesystem::create_directory(path() / name);
      std::filesystem::permissions(path() / name, std::filesystem::perms::owner_all);
    }
  }

  const std::filesystem::path& path() const { return temporary_.path(); }

  std::vector<std::string> options() const {
    return {"--runtime-directory", (path() / "run").string(),      "--home",
            (path() / "home").string(),  "--state-directory",       (path() / "state").string(),
            "--bundle",                  (path() / "bundle").string(), "--installation-marker",
            (path() / "installing").string()};
  }

private:
  TemporaryDirectory temporary_;
};

std::vector<std::string> command(const char* program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program, "-platform", "offscreen"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

TEST(WindowProgramPlaces, TheInstalledBuildRefusesEveryPlaceOption) {
  const Places places;
  const auto all = places.options();
  for (std::size_t index = 0; index < all.size(); index += 2) {
    for (const bool withValue : {true, false}) {
      std::vector<std::string> arguments{all[index]};
      if (withValue) arguments.push_back(all[index + 1]);
      const auto outcome = TestProgram::run(command(INSTALLED_APP, arguments), patience);
      EXPECT_EQ(outcome.status, 2) << all[index] << " " << withValue;
      EXPECT_NE(outcome.errors.find("takes no place options"), std::string::npos) << outcome.errors;
    }
  }
  // Refused before the model was made: it made no token store in the home it was given.
  EXPECT_TRUE(std::filesystem::is_empty(places.path() / "home"));
}

TEST(WindowProgramPlaces, TheDemoBuildRefusesPlacesItCannotUseAsGiven) {
  const Places places;
  const std::vector<std::vector<std::string>> rows{
      {"--home", "home"},
      {"--home", (places.path() / "home").string(), "--home", (places.path() / "home").string()},
      {"--installation-marker"},
  };
  for (const auto& row : rows) {
    const auto outcome = TestProgram::run(command(APP_WITH_PLACES, row), patience);
    EXPECT_EQ(outcome.status, 2) << row.front();
    EXPECT_TRUE(outcome.errors.starts_with("usage: Corvanta Sign")) << outcome.errors;
  }
  EXPECT_TRUE(std::filesystem::is_empty(places.path() / "home"));
}

TEST(WindowProgramPlaces, TheDemoBuildRunsOverThePlacesGivenAndQuitsOnSIGTERM) {
  const Places places;
  TestProgram app(command(APP_WITH_PLACES, places.options()), true);
  // Its token store is made below the home it was given.
  const auto store = places.path() / "home/.local/share/ro.corvanta.sign/tokenkit";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(store / "generation"); }, patience));
  app.signal(SIGTERM);
  EXPECT_EQ(app.reap(), 0);
}

}  // namespace
