#include "platform/xpc/greeting.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform::xpc {

bool greetPeer(int socket) {
  std::uint8_t first = 0;
  ssize_t queued = 0;
  do {
    queued = ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (queued < 0 && errno == EINTR);
  // Bytes, or the peer's end: either way no conversation follows.
  if (queued >= 0) return false;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  ssize_t sent = 0;
  do {
    sent = ::send(socket, greetingBytes.data(), greetingBytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(greetingBytes.size());
}

GreetingReader::Status GreetingReader::readFrom(int socket, const SenderCheck& listener, int flags) {
  while (received_ < greetingBytes.size()) {
    std::array<std::uint8_t, greetingBytes.size()> buffer{};
    const auto piece = receiveWithSender(socket, std::span(buffer).first(greetingBytes.size() - received_), flags);
    switch (piece.status) {
      case ReceivedPiece::Status::wouldBlock: return Status::waiting;
      case ReceivedPiece::Status::closed:
      case ReceivedPiece::Status::failed: return Status::closed;
      case ReceivedPiece::Status::refused: return Status::refused;
      case ReceivedPiece::Status::data: break;
    }
    if (!listener.accepts(piece.sender) ||
        !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(piece.size),
                    greetingBytes.begin() + static_cast<std::ptrdiff_t>(received_))) {
      return Status::refused;
    }
    received_ += piece.size;
  }
  return Status::greeted;
}

bool awaitGreeting(int socket, const SenderCheck& listener) {
  GreetingReader reader;
  return reader.readFrom(socket, listener, 0) == GreetingReader::Status::greeted;
}

}  // namespace platform::xpc
