/*
 * Builds and checks the challenge and greeting bytes that open a connection, and reads them off
 * credential-passing sockets. The connecting side makes a GreetingChallenge (its mark, then a
 * random nonce, with the answer worked out at once), sends it, and feeds a GreetingReader until
 * the greeting arrives. The accepting side feeds a ChallengeReader, then calls answerChallenge.
 * Both readers share readExactly, which asks the SenderCheck about each piece as it arrives and
 * keeps the byte count in the reader. That lets a waiting result resume at the same offset on the
 * next call.
 */
#include "platform/xpc/greeting.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform::xpc {

bool isChallenge(std::span<const std::uint8_t> bytes) {
  // The size must be exactly 24, so a longer or shorter span fails. Only the first 8 bytes are
  // compared, so any nonce passes.
  return bytes.size() == challengeBytes && std::equal(challengeMark.begin(), challengeMark.end(), bytes.begin());
}

GreetingMessage greetingFor(const ChallengeMessage& challenge) {
  GreetingMessage greeting{};
  std::copy(greetingMark.begin(), greetingMark.end(), greeting.begin());
  // Both marks are 8 bytes, so the 16 nonce bytes keep the same offsets, 8 through 23, in both
  // messages.
  std::copy(challenge.begin() + challengeMark.size(), challenge.end(), greeting.begin() + greetingMark.size());
  return greeting;
}

std::optional<GreetingChallenge> GreetingChallenge::fresh() {
  GreetingChallenge challenge;
  std::copy(challengeMark.begin(), challengeMark.end(), challenge.message_.begin());
  const auto nonce = std::span(challenge.message_).subspan(challengeMark.size());
  ssize_t filled = 0;
  do {
    filled = ::getrandom(nonce.data(), nonce.size(), 0);
  } while (filled < 0 && errno == EINTR);
  // A failed or short fill returns none rather than a challenge whose nonce is partly zero.
  if (filled != static_cast<ssize_t>(nonce.size())) return std::nullopt;
  challenge.answer_ = greetingFor(challenge.message_);
  return challenge;
}

bool GreetingChallenge::sendTo(int socket) const {
  ssize_t sent = 0;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. With MSG_DONTWAIT, a
    // partial send counts as failure, since the rest is never retried.
    sent = ::send(socket, message_.data(), message_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message_.size());
}

namespace {

enum class PieceStatus { whole, waiting, refused, closed };

// Reads the rest of `expected` (from `received` on) in pieces, each from a sender that `sender`
// accepts once it was read and each made of the bytes expected there; `matches` says whether a
// piece holds what is expected at its place. Never reads past it.
template <typename Matches>
PieceStatus readExactly(int socket, std::span<std::uint8_t> into, std::size_t& received, const SenderCheck& sender,
                        int flags, const Matches& matches) {
  // `received` belongs to the caller and survives a waiting return. With 10 of 24 bytes read, the
  // next call reads into subspan(10).
  while (received < into.size()) {
    const auto rest = into.subspan(received);
    const auto piece = receiveWithSender(socket, rest, flags);
    switch (piece.status) {
      case ReceivedPiece::Status::wouldBlock: return PieceStatus::waiting;
      case ReceivedPiece::Status::closed:
      case ReceivedPiece::Status::failed: return PieceStatus::closed;
      case ReceivedPiece::Status::refused: return PieceStatus::refused;
      case ReceivedPiece::Status::data: break;
    }
    // The sender is asked only now: it must still run the program checked after it wrote.
    if (!sender.accepts(piece.sender) || !matches(received, rest.first(piece.size))) return PieceStatus::refused;
    // The count advances only after both checks passed, so refused bytes never count.
    received += piece.size;
  }
  return PieceStatus::whole;
}

}  // namespace

GreetingReader::Status GreetingReader::readFrom(int socket, const SenderCheck& listener, int flags) {
  // The copy is only scratch space for this call. Earlier pieces were already compared with
  // expected_, so only their count is kept.
  GreetingMessage buffer = expected_;
  const auto matches = [this](std::size_t at, std::span<const std::uint8_t> piece) {
    return std::equal(piece.begin(), piece.end(), expected_.begin() + static_cast<std::ptrdiff_t>(at));
  };
  switch (readExactly(socket, buffer, received_, listener, flags, matches)) {
    case PieceStatus::whole: return Status::greeted;
    case PieceStatus::waiting: return Status::waiting;
    case PieceStatus::refused: return Status::refused;
    case PieceStatus::closed: return Status::closed;
  }
  return Status::refused;
}

ChallengeReader::Status ChallengeReader::readFrom(int socket, const SenderCheck& peer, int flags) {
  const auto matches = [](std::size_t at, std::span<const std::uint8_t> piece) {
    // The mark is known; the nonce may be anything.
    for (std::size_t i = 0; i < piece.size() && at + i < challengeMark.size(); ++i) {
      if (piece[i] != challengeMark[at + i]) return false;
    }
    return true;
  };
  switch (readExactly(socket, received_, size_, peer, flags, matches)) {
    case PieceStatus::whole: return Status::challenged;
    case PieceStatus::waiting: return Status::waiting;
    case PieceStatus::refused: return Status::refused;
    case PieceStatus::closed: return Status::closed;
  }
  return Status::refused;
}

bool nothingQueued(int socket) {
  std::uint8_t first = 0;
  ssize_t queued = 0;
  do {
    // MSG_PEEK looks at one byte without taking it from the queue.
    queued = ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (queued < 0 && errno == EINTR);
  // Bytes, or the peer's end: either way no conversation follows.
  return queued < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool answerChallenge(int socket, const ChallengeMessage& challenge) {
  // The challenge is checked before the queue is peeked, so a malformed challenge returns without
  // touching the socket.
  if (!isChallenge(challenge) || !nothingQueued(socket)) return false;
  const auto greeting = greetingFor(challenge);
  ssize_t sent = 0;
  do {
    sent = ::send(socket, greeting.data(), greeting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(greeting.size());
}

}  // namespace platform::xpc
