// Corvanta Sign: the app's window over the model of the user's own system.
#include "app/main/app_program.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  corvanta::AppWiringOptions wiring;
  try {
    wiring.places = corvanta::AppPlaces::forCurrentUser();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Corvanta Sign could not start: %s\n", error.what());
    return 1;
  }
  return corvanta::runCorvantaSign(argc, argv, std::move(wiring));
}
