// Corvanta Sign: the app's window over the model of the user's own system; in a build that lets it
// (CORVANTA_APP_PLACE_OPTIONS), over the places its options give instead.
#include "app/main/app_program.hpp"
#include "app/wiring/place_options.hpp"

#include <cstdio>
#include <exception>
#include <span>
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

}  // namespace

int main(int argc, char** argv) {
  const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
  // What is not a place option is Qt's to read (e.g. -platform).
  std::vector<char*> rest{argv[0]};
  corvanta::PlaceOptions places;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const auto read = corvanta::readPlaceOption(arguments, index, places);
    if (read == corvanta::OptionRead::notThisOption) {
      rest.push_back(argv[index]);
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
