// corvanta-sign-model: the app's model without its window (see model_program.hpp and --help).
#include "app/model-program/model_program.hpp"

#include <unistd.h>

#include <iostream>
#include <span>

int main(int argc, char** argv) {
  return corvanta::runModelProgram(std::span<char* const>(argv, static_cast<std::size_t>(argc)), STDIN_FILENO,
                                   std::cout, std::cerr);
}
