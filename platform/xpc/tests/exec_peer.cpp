// A program that a test's process executes while it holds a connection, to act as the program its
// peer checks. Its descriptors are fixed: 3 the connection, 4 where it says it runs (one byte), 5
// where it waits for the word to go on, 6 a pipe whose end tells it to end.
//
//   exec_peer hold            says it runs, then waits for the end
//   exec_peer write HEX       says it runs, exchanges the greeting as the system's programs do (its
//                             challenge, the listener's greeting), writes the bytes on the
//                             connection, waits for the end
//   exec_peer reexec HEX      says it runs, waits for the word, exchanges the greeting as the
//                             system's programs do, then executes itself anew to send the bytes
//   exec_peer send HEX        says it runs, writes the bytes at once, waits for the end
#include "platform/xpc/greeting.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int connection = 3;
constexpr int running = 4;
constexpr int go = 5;
constexpr int end = 6;

std::vector<std::uint8_t> fromHex(const char* text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return bytes;
}

void waitForEnd() {
  char byte = 0;
  while (::read(end, &byte, 1) > 0) {
  }
}

bool exchangeGreeting() {
  const auto challenge = platform::xpc::GreetingChallenge::fresh();
  if (!challenge || !challenge->sendTo(connection)) return false;
  platform::xpc::GreetingMessage greeting{};
  for (std::size_t done = 0; done < greeting.size();) {
    const auto count = ::read(connection, greeting.data() + done, greeting.size() - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return greeting == challenge->answer();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string action = argv[1];
  [[maybe_unused]] const auto said = ::write(running, "r", 1);
  if ((action == "write" || action == "send") && argc == 3) {
    const auto bytes = fromHex(argv[2]);
    if (action == "write" && !exchangeGreeting()) return 1;
    if (::write(connection, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
  } else if (action == "reexec" && argc == 3) {
    char word = 0;
    if (::read(go, &word, 1) != 1) return 1;
    if (!exchangeGreeting()) return 1;
    char send[] = "send";
    char* arguments[] = {argv[0], send, argv[2], nullptr};
    ::execv("/proc/self/exe", arguments);
    return 1;
  } else if (action != "hold") {
    return 2;
  }
  waitForEnd();
  return 0;
}
