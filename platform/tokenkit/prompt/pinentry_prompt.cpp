#include "platform/tokenkit/prompt/pinentry_prompt.hpp"

#include "platform/security/secret_memory.hpp"
#include "platform/tokenkit/prompt/assuan_response.hpp"
#include "platform/tokenkit/prompt/assuan_text.hpp"
#include "platform/tokenkit/prompt/pinentry_process.hpp"
#include "platform/tokenkit/prompt/pinentry_texts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace platform::tokenkit {
namespace {

using Instant = runtime::ContinuousClock::Instant;

// What the pinentry needs to reach the user: an X11 display (with its authority file, which
// defaults to one in HOME), a Wayland display, the session bus (pinentry-gnome3 asks the desktop's
// prompter over it) and a terminal; and the locale to show our UTF-8 texts in (pinentryLocale).
// Nothing else of the host's environment is the pinentry's business.
constexpr std::string_view passedVariables[] = {
    "DISPLAY", "XAUTHORITY", "HOME", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "GPG_TTY", "TERM",
};

// The longest entry taken back: far more than a code, less than a pinentry could flood us with.
constexpr std::size_t entryLimit = 1024;
// All bytes a pinentry may send in one conversation, comments and status lines included.
constexpr std::size_t conversationLimit = 64 * 1024;
// How long a pinentry that has answered may take to end before it is killed.
constexpr std::chrono::milliseconds endingGrace = std::chrono::seconds(1);

enum class Outcome {
  completed,  // the pinentry answered OK
  refused,    // it answered ERR: a cancelled entry or any other failure
  ended,      // it closed the conversation or went away
  timedOut,   // the time limit came first
  violated,   // it sent what the protocol does not allow, or too much of it
};

// A secret's buffer, reserved once so that it never moves, and wiped on every way out.
class SecretText {
public:
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  ~SecretText() { security::wipeSecret(text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string& text() { return text_; }

private:
  std::string text_;
};

// The Assuan conversation over the pinentry's channel, every wait bounded by one deadline on the
// prompt's clock. A clock that jumps (a test's) wakes the waits through an event descriptor.
class Conversation {
public:
  Conversation(int channel, const runtime::ContinuousClock& clock, Instant deadline)
      : channel_(channel),
        clock_(clock),
        deadline_(deadline),
        jumps_(std::make_shared<foundation::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
        // The wake holds the descriptor: the clock may still call it once the observation ended.
        observation_(clock.observeJumps([jumps = jumps_] {
          const std::uint64_t one = 1;
          [[maybe_unused]] const auto written = ::write(jumps->get(), &one, sizeof one);
        })) {}

  Outcome greeting() { return awaitCompletion(nullptr); }

  // Sends the command line and waits for its completion; data lines are appended to `entry`
  // when one is given and break the protocol otherwise.
  Outcome command(std::string_view line, std::string* entry) {
    const auto sent = send(line);
    return sent == Outcome::completed ? awaitCompletion(entry) : sent;
  }

  Outcome send(std::string_view line) {
    while (!line.empty()) {
      const auto written = ::send(channel_, line.data(), line.size(), MSG_NOSIGNAL);
      if (written >= 0) {
        line.remove_prefix(static_cast<std::size_t>(written));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFor(POLLOUT)) return Outcome::timedOut;
      } else if (errno != EINTR) {
        return Outcome::ended;
      }
    }
    return Outcome::completed;
  }

private:
  Outcome awaitCompletion(std::string* entry) {
    for (;;) {
      std::string_view line;
      const auto next = lines_.next(line);
      if (next == AssuanLineBuffer::Next::overlong) return Outcome::violated;
      if (next == AssuanLineBuffer::Next::needMore) {
        if (const auto received = receive(); received != Outcome::completed) return received;
        continue;
      }
      const auto response = parseAssuanResponse(line);
      if (!response) return Outcome::violated;
      switch (response->kind) {
        case AssuanResponse::Kind::ok:
          return Outcome::completed;
        case AssuanResponse::Kind::error:
          return Outcome::refused;
        case AssuanResponse::Kind::data:
          if (entry == nullptr || !appendDecodedAssuanText(response->argument, *entry, entryLimit)) {
            return Outcome::violated;
          }
          break;
        case AssuanResponse::Kind::status:
        case AssuanResponse::Kind::comment:
          break;
        case AssuanResponse::Kind::inquire:
          // None of our commands asks for an inquiry; answering one is not ours to do.
          return Outcome::violated;
      }
    }
  }

  // Reads what the pinentry has sent into the line buffer; "completed" when something came.
  Outcome receive() {
    for (;;) {
      const auto space = lines_.space();
      const auto count = ::recv(channel_, space.data(), space.size(), 0);
      if (count > 0) {
        received_ += static_cast<std::size_t>(count);
        if (received_ > conversationLimit) return Outcome::violated;
        lines_.commit(static_cast<std::size_t>(count));
        return Outcome::completed;
      }
      if (count == 0) return Outcome::ended;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFor(POLLIN)) return Outcome::timedOut;
      } else if (errno != EINTR) {
        return Outcome::ended;
      }
    }
  }

  // False when the deadline passes first. A hang-up or error also counts as ready: the read or
  // write that follows reports it.
  bool waitFor(short events) const {
    for (;;) {
      const auto now = clock_.now();
      if (now >= deadline_) return false;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(clock_.timerWait(deadline_.durationSince(now)));
      // Without an event descriptor poll skips the entry, and only a test's clock would have used it.
      std::array<pollfd, 2> entries{{{channel_, events, 0}, {jumps_->get(), POLLIN, 0}}};
      const int ready = ::poll(entries.data(), entries.size(),
                               static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (entries[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(jumps_->get(), &count, sizeof count);
      }
      if (entries[0].revents != 0) return true;
    }
  }

  int channel_;
  const runtime::ContinuousClock& clock_;
  Instant deadline_;
  std::shared_ptr<foundation::UniqueFd> jumps_;
  runtime::ContinuousClock::Observation observation_;
  AssuanLineBuffer lines_;
  std::size_t received_ = 0;
};

Outcome converse(int channel, const runtime::ContinuousClock& clock, Instant deadline,
                 const std::optional<std::string>& characterType, const PinentryTexts& texts, std::string& entry) {
  Conversation conversation(channel, clock, deadline);
  auto outcome = conversation.greeting();
  // Said besides the environment, for a pinentry that converts our texts by this option. One that
  // does not know it may still show them: its refusal is not the end of the conversation.
  if (outcome == Outcome::completed && characterType) {
    outcome = conversation.command(assuanCommandLine("OPTION", "lc-ctype=" + *characterType), nullptr);
    if (outcome == Outcome::refused) outcome = Outcome::completed;
  }
  for (const auto& line : {assuanCommandLine("SETTITLE", texts.title), assuanCommandLine("SETDESC", texts.description),
                           assuanCommandLine("SETPROMPT", texts.prompt)}) {
    if (outcome != Outcome::completed) break;
    outcome = conversation.command(line, nullptr);
  }
  if (outcome == Outcome::completed) outcome = conversation.command("GETPIN\n", &entry);
  // A pinentry that still speaks the protocol is told to end; it answers BYE and exits.
  if (outcome == Outcome::completed || outcome == Outcome::refused) conversation.send("BYE\n");
  return outcome;
}

}  // namespace

PinentryEnvironment environmentFromEntries(const char* const* entries) {
  PinentryEnvironment environment;
  for (; entries != nullptr && *entries != nullptr; ++entries) {
    const std::string_view entry(*entries);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  return environment;
}

PinentryPrompt::PinentryPrompt(std::filesystem::path program, const PinentryEnvironment& environment,
                               std::chrono::milliseconds timeLimit, const runtime::ContinuousClock& clock,
                               const LocaleProbe& locales)
    : program_(std::move(program)), timeLimit_(timeLimit), clock_(&clock) {
  for (const auto name : passedVariables) {
    const auto variable = environment.find(std::string(name));
    if (variable != environment.end()) environment_.push_back(variable->first + "=" + variable->second);
  }
  auto locale = pinentryLocale(environment, locales);
  for (const auto& [name, value] : locale.variables) environment_.push_back(name + "=" + value);
  characterType_ = std::move(locale.characterType);
  // A terminal pinentry talks to us over its standard input and output, so it has to be told
  // which terminal is the user's.
  if (const auto tty = environment.find("GPG_TTY"); tty != environment.end() && !tty->second.empty()) {
    arguments_.insert(arguments_.end(), {"--ttyname", tty->second});
  }
  if (const auto type = environment.find("TERM"); type != environment.end() && !type->second.empty()) {
    arguments_.insert(arguments_.end(), {"--ttytype", type->second});
  }
}

std::optional<std::string> PinentryPrompt::ask(const PromptRequest& request) {
  const auto deadline = clock_->now().advancedBy(timeLimit_);
  const auto texts = characterType_ ? pinentryTexts(request) : plainAsciiTexts(pinentryTexts(request));
  auto process = PinentryProcess::start(program_, arguments_, environment_);
  if (!process) return std::nullopt;

  SecretText entry(entryLimit);
  const auto outcome = converse(process->channel(), *clock_, deadline, characterType_, texts, entry.text());
  if (outcome == Outcome::timedOut || outcome == Outcome::violated) {
    process->kill();
  } else {
    process->end(endingGrace);
  }
  if (outcome != Outcome::completed) return std::nullopt;
  // Built in place as the return value, so no moved-from copy of the code is left behind.
  return std::optional<std::string>(std::in_place, entry.text());
}

}  // namespace platform::tokenkit
