// How often the sign-in receiver answers the browser while other programs of the user open
// connections to it without pause and never send on them.
//
//   RedirectsUnderSilentConnectors/N  N threads each open connections to the receiver as fast as
//                                     they can (from 127.0.0.2, keeping their last 64 open) and
//                                     send nothing; meanwhile a browser stand-in makes 50 tries, one
//                                     after another, each after the connectors opened at least 20
//                                     more: it connects, sends a redirect at once and reads the
//                                     answer (the last try is the attempt's own redirect). The
//                                     counter "answered" is how many of the 50 got the receiver's
//                                     page, "slowest" the longest an answered try took (seconds),
//                                     "opened" how many silent connections were opened.
//
// The receiver runs on the machine's own clock, as in the app, so that every connection's first
// second and its 10 seconds pass while the connectors go on.
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/sign_in/loopback_receiver.hpp"
#include "connection/sign_in/sign_in_attempt.hpp"
#include "platform/foundation/form_encoding.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/runtime/continuous_clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/await_on.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::foundation::UniqueFd;
using platform::runtime::testing::awaitOn;

constexpr int tries = 50;
// A try not answered within this counts as not answered; the receiver's own limit is 10 s.
constexpr auto answerLimit = 12s;

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
  return socketAddress;
}

// A browser's try: connect, send the request at once, read until the receiver closes. The answer,
// or none when the connection failed or stayed open past the limit.
std::optional<std::string> browse(std::uint16_t port, std::string_view request) {
  const auto receiver = loopback("127.0.0.1", port);
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver) != 0) {
    return std::nullopt;
  }
  const int noDelay = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  while (!request.empty()) {
    const auto sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  const auto giveUp = std::chrono::steady_clock::now() + answerLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const auto count = ::recv(socket.get(), chunk, sizeof chunk, 0);
    if (count == 0 || (count < 0 && errno == ECONNRESET)) return answer;
    if (count < 0) return std::nullopt;
    answer.append(chunk, static_cast<std::size_t>(count));
  }
}

// Connectors that open connections without pause and send nothing.
class SilentConnectors {
public:
  SilentConnectors(std::uint16_t port, int count) : port_(port) {
    for (int thread = 0; thread < count; ++thread) threads_.emplace_back([this] { connect(); });
  }
  SilentConnectors(const SilentConnectors&) = delete;
  SilentConnectors& operator=(const SilentConnectors&) = delete;
  ~SilentConnectors() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  long opened() const { return opened_; }

private:
  void connect() {
    std::vector<UniqueFd> kept(64);
    std::size_t next = 0;
    const auto receiver = loopback("127.0.0.1", port_);
    // From another loopback address, so that the thousands of ports they use are not 127.0.0.1's.
    const auto source = loopback("127.0.0.2", 0);
    while (!stop_) {
      UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int late = 1;
      if (!socket || ::setsockopt(socket.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late) != 0 ||
          ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        continue;
      }
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver) == 0) {
        ++opened_;
        kept[next] = std::move(socket);
        next = (next + 1) % kept.size();
      }
    }
  }

  std::uint16_t port_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> opened_ = 0;
  std::vector<std::thread> threads_;
};

std::string redirectRequest(const std::string& query) {
  return "GET /callback?" + query + " HTTP/1.1\r\nHost: " + std::string(corvanta::CorvantaEndpoints::callbackHost) +
         "\r\nAccept: text/html\r\n\r\n";
}

void RedirectsUnderSilentConnectors(benchmark::State& state) {
  const auto connectors = static_cast<int>(state.range(0));
  const auto& clock = platform::runtime::ContinuousClock::system();
  const std::string issuer = platform::foundation::percentEncodedUnreserved(corvanta::CorvantaEndpoints::issuer());
  int answered = 0;
  long opened = 0;
  double slowest = 0;
  for (auto _ : state) {
    platform::runtime::Runtime runtime;
    const corvanta::SignInAttempt attempt(clock);
    const auto receiver = std::make_shared<corvanta::LoopbackReceiver>(runtime.io(), attempt,
                                                                       corvanta::LoopbackReceiverOptions{0, clock});
    awaitOn(runtime.io(), receiver->start());
    const auto endpoint = awaitOn(runtime.io(), receiver->localEndpoint());
    if (!endpoint) {
      state.SkipWithError("the receiver does not listen");
      return;
    }
    answered = 0;
    slowest = 0;
    {
      SilentConnectors silent(endpoint->port(), connectors);
      for (int number = 1; number <= tries; ++number) {
        const long before = silent.opened();
        while (silent.opened() < before + 20) std::this_thread::sleep_for(100us);
        const bool last = number == tries;
        const auto asked = std::chrono::steady_clock::now();
        const auto answer = browse(endpoint->port(), redirectRequest("code=C0DE&state=" +
                                                                     (last ? attempt.state() : std::string("wrong")) +
                                                                     "&iss=" + issuer));
        if (answer && answer->starts_with(last ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request")) {
          ++answered;
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
          slowest = std::max(slowest, took.count());
        }
      }
      opened = silent.opened();
    }
    awaitOn(runtime.io(), receiver->cancel());
  }
  state.counters["answered"] = answered;
  state.counters["slowest"] = slowest;
  state.counters["opened"] = static_cast<double>(opened);
}

BENCHMARK(RedirectsUnderSilentConnectors)
    ->ArgName("connectors")
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Iterations(1)
    ->Repetitions(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
