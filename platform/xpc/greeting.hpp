#pragma once

#include "platform/xpc/sender_check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::xpc {

// The first bytes on every connection between the system's processes: the connecting side's
// challenge, then the accepting side's greeting, which answers it. They carry nothing but that:
// no frame or packet of any protocol begins with them, and nothing in them is secret.
//
// The connecting side checks the listener (the process SO_PEERCRED names, its program held from
// before the check), and only then sends a challenge of fresh random bytes. The greeting counts
// only when it echoes those bytes, so it was written after the check; only when the kernel names
// the checked process as its sender, so neither a child that holds the socket (it sends with its
// own pid) nor anyone else wrote it; and only when that process still runs the program checked
// once it was read, so the checked program wrote it. A program that greeted and then executed the
// checked one never answers: the checked program, which inherited the connection without
// accepting it, does not speak on it. So a message is never written before the listener's
// checked program proved that it holds this end. The connecting side sends nothing but the
// challenge before the greeting came.
//
// The accepting side checks its peer (its program held from before the check) and then reads the
// challenge, exactly its bytes and only from the checked process; it answers only when nothing
// else came, since what came before the greeting may have been written by the program the peer
// ran before the one its check saw. What arrives after the greeting is the checked process's, as
// the per-message sender check keeps telling.
inline constexpr std::size_t challengeNonceBytes = 16;
inline constexpr std::array<std::uint8_t, 8> challengeMark = {0xC0, 'C', 'H', 'A', 'L', 'L', 0x00, 0x02};
inline constexpr std::array<std::uint8_t, 8> greetingMark = {0xC0, 'G', 'R', 'E', 'E', 'T', 0x00, 0x02};
inline constexpr std::size_t challengeBytes = challengeMark.size() + challengeNonceBytes;
inline constexpr std::size_t greetingBytes = greetingMark.size() + challengeNonceBytes;
using ChallengeMessage = std::array<std::uint8_t, challengeBytes>;
using GreetingMessage = std::array<std::uint8_t, greetingBytes>;

// Whether the bytes are a challenge: its mark, then any nonce.
bool isChallenge(std::span<const std::uint8_t> bytes);
// The greeting that answers a challenge: the greeting's mark, then the challenge's nonce.
GreetingMessage greetingFor(const ChallengeMessage& challenge);

// ---- the connecting side ----

// One challenge, made once the listener's program was checked and never before, so that no
// process knew its bytes earlier.
class GreetingChallenge {
public:
  // None when the system gives no random bytes.
  static std::optional<GreetingChallenge> fresh();

  const ChallengeMessage& message() const { return message_; }
  // The greeting that answers it.
  const GreetingMessage& answer() const { return answer_; }
  // Sends it whole without waiting, on a stream socket or as one packet (a fresh connection always
  // takes it). False when the socket did not take all of it.
  bool sendTo(int socket) const;

private:
  GreetingChallenge() = default;
  ChallengeMessage message_{};
  GreetingMessage answer_{};
};

// Reads the greeting that answers a challenge off a stream socket that passes its senders'
// credentials. It never reads past the greeting, so what follows it stays in the socket for the
// protocol.
class GreetingReader {
public:
  enum class Status {
    greeted,  // all of it, from the listener
    waiting,  // not all of it yet (only without a blocking socket)
    refused,  // other bytes (a greeting that does not answer this challenge), bytes from another
              // process or from the listener after it executed a program, or bytes without the
              // sender's name
    closed,   // the listener ended the connection first
  };

  explicit GreetingReader(const GreetingChallenge& challenge) : expected_(challenge.answer()) {}

  // Reads what is there (MSG_DONTWAIT in `flags` to not wait); `listener` names who must send it.
  Status readFrom(int socket, const SenderCheck& listener, int flags);

private:
  GreetingMessage expected_;
  std::size_t received_ = 0;
};

// ---- the accepting side ----

// Reads the peer's challenge off a stream socket that passes its senders' credentials, never past
// it.
class ChallengeReader {
public:
  enum class Status {
    challenged,  // all of it, from the peer
    waiting,     // not all of it yet (only without a blocking socket)
    refused,     // other bytes, bytes from another process than the checked one or from it after
                 // it executed a program, or bytes without the sender's name
    closed,      // the peer ended the connection first
  };

  // Reads what is there (MSG_DONTWAIT in `flags` to not wait); `peer` names who must send it.
  Status readFrom(int socket, const SenderCheck& peer, int flags);
  // Whole once readFrom answered challenged.
  const ChallengeMessage& challenge() const { return received_; }

private:
  ChallengeMessage received_{};
  std::size_t size_ = 0;
};

// Whether nothing is queued to be read on the socket (and its peer did not end it).
bool nothingQueued(int socket);

// Sends the greeting that answers the challenge, unless the peer sent anything after it or the
// socket does not take all of it at once (a fresh connection always does). False means: end the
// connection.
bool answerChallenge(int socket, const ChallengeMessage& challenge);

}  // namespace platform::xpc
