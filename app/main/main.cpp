// Corvanta Sign: the app's window over the model of the user's own system; in a build that lets it
// (CORVANTA_APP_PLACE_OPTIONS), over the places its options give instead.
#include "app/main/app_program.hpp"
#include "app/wiring/place_options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

#ifdef CORVANTA_APP_PLACE_OPTIONS
constexpr bool placeOptionsTaken = true;
#else
constexpr bool placeOptionsTaken = false;
#endif

constexpr const char* placeUsage =
    "usage: Corvanta Sign [--runtime-directory DIR] [--home DIR] [--state-directory DIR] [--bundle DIR]\n"
    "                     [--installation-marker PATH]\n"
    "each an absolute path, given once; the places not given are the user's own\n";

constexpr const char* usage = placeOptionsTaken
                                  ? "usage: Corvanta Sign [--help] [--runtime-directory DIR] [--home DIR]\n"
                                    "                     [--state-directory DIR] [--bundle DIR] [--installation-marker PATH]\n"
                                    "                     [-platform NAME] [-display DISPLAY]\n"
                                    "The Corvanta Sign window, over the places the options give (each an absolute path,\n"
                                    "given once; the places not given are the user's own). It needs a display.\n"
                                  : "usage: Corvanta Sign [--help] [-platform NAME] [-display DISPLAY]\n"
                                    "The Corvanta Sign window, over the places of the user who runs it. It needs a\n"
                                    "display.\n";

// The options of Qt's own that are passed on to it, each with its value.
constexpr std::array<std::string_view, 2> qtOptions{"-platform", "-display"};

bool isQtOption(std::string_view argument) {
  return std::find(qtOptions.begin(), qtOptions.end(), argument) != qtOptions.end();
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  // What is not a place option is Qt's to read (e.g. -platform).
  std::vector<char*> rest{argv[0]};
  corvanta::PlaceOptions places;
  bool displayChosen = false;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (argument == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    const auto read = corvanta::readPlaceOption(arguments, index, places);
    if (read == corvanta::OptionRead::notThisOption) {
      // Anything else would be ignored, and the window open as if it had not been given.
      if (!isQtOption(argument) || index + 1 >= arguments.size()) {
        std::fputs(usage, stderr);
        return 2;
      }
      displayChosen = true;
      rest.push_back(argv[index]);
      rest.push_back(argv[++index]);
    } else if (!placeOptionsTaken) {
      // Ignored, they would leave the user believing the app ran elsewhere than in their places.
      std::fprintf(stderr, "Corvanta Sign takes no place options: it uses the places of the user who runs it\n");
      return 2;
    } else if (read == corvanta::OptionRead::invalid) {
      std::fputs(placeUsage, stderr);
      return 2;
    }
  }
  rest.push_back(nullptr);

  // Qt would abort, telling the user to reinstall the app.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!displayChosen && !set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    std::fputs("Corvanta Sign needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n", stderr);
    return 1;
  }

  corvanta::AppPlaces chosen;
  try {
    chosen = places.places();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Corvanta Sign could not start: %s\n", error.what());
    return 1;
  }
  int qtArgc = static_cast<int>(rest.size()) - 1;
  return corvanta::runCorvantaSign(
      qtArgc, rest.data(),
      corvanta::AppWiringOptions{.places = std::move(chosen), .openURL = {}, .activateApp = {}, .makeTransport = {}});
}
