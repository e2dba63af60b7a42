/*
 * Moves protocol messages between the token host and a token extension as single SOCK_SEQPACKET
 * packets, and refuses any packet that is oversized, truncated, carries ancillary data or, given a
 * sender check, comes from a process the check does not accept. It also runs both sides of the
 * greeting. greetHost reads the challenge on the inherited socket, makes a socket pair, sends one
 * end along with the greeting and puts its own end at the inherited descriptor number.
 * exchangeExtensionGreeting sends the challenge, waits up to its limit and keeps the passed socket
 * only if it checks out.
 */
#include "platform/tokenkit/extension/message_channel.hpp"

#include "platform/xpc/greeting.hpp"
#include "platform/xpc/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>
#include <cstring>

namespace platform::tokenkit {

// A packet goes whole or not at all, so a short count is returned as failure instead of being
// resent. Only EINTR restarts the call. MSG_NOSIGNAL turns a vanished peer into an error return
// instead of SIGPIPE.
bool sendPacket(int socket, ByteView message) {
  iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  for (;;) {
    const auto sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

bool sendPacketWithDescriptor(int socket, ByteView message, int descriptor) {
  iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
  // Zeroed, and sized by CMSG_SPACE for exactly one descriptor including its padding, so
  // CMSG_FIRSTHDR finds room for the single header filled in below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* passed = CMSG_FIRSTHDR(&header);
  passed->cmsg_level = SOL_SOCKET;
  passed->cmsg_type = SCM_RIGHTS;
  passed->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied byte by byte, since CMSG_DATA need not be aligned for an int.
  std::memcpy(CMSG_DATA(passed), &descriptor, sizeof descriptor);
  for (;;) {
    const auto sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

namespace {

ReceivedPacket refusedPacket() { return ReceivedPacket{ReceivedPacket::Status::refused, {}}; }

ReceivedPacket receiveFromSender(int socket, std::size_t maximumSize, const xpc::SenderCheck& senders) {
  ReceivedPacket packet;
  packet.bytes.resize(maximumSize + 1);
  const auto piece = xpc::receiveWithSender(socket, packet.bytes, 0);
  if (piece.status == xpc::ReceivedPiece::Status::closed) return ReceivedPacket{ReceivedPacket::Status::closed, {}};
  // Any status but data is refused here, a failed socket included, as are a cut-off packet and one
  // sent by a process the check does not accept.
  if (piece.status != xpc::ReceivedPiece::Status::data || piece.truncated || piece.size > maximumSize ||
      !senders.accepts(piece.sender)) {
    return refusedPacket();
  }
  packet.bytes.resize(piece.size);
  packet.status = ReceivedPacket::Status::message;
  return packet;
}

}  // namespace

ReceivedPacket receivePacket(int socket, std::size_t maximumSize, const xpc::SenderCheck* senders) {
  if (senders != nullptr) return receiveFromSender(socket, maximumSize, *senders);
  // One byte more than allowed, so that a packet of exactly the limit is told apart from a longer
  // one even where the kernel does not report truncation.
  ReceivedPacket packet;
  packet.bytes.resize(maximumSize + 1);
  iovec part{packet.bytes.data(), packet.bytes.size()};
  // Room for one control message, so that descriptors a peer passes are seen and refused; they are
  // received close-on-exec and closed again below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t received = 0;
  for (;;) {
    received = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    if (received >= 0 || errno != EINTR) break;
  }
  if (received < 0) {
    packet.bytes.clear();
    packet.status = ReceivedPacket::Status::refused;
    return packet;
  }
  // A nonzero control length after recvmsg means ancillary data arrived. MSG_CTRUNC means there
  // was more than the buffer held, and the kernel discarded the rest. Either way the packet is
  // refused.
  bool carriedControl = header.msg_controllen > 0 || (header.msg_flags & MSG_CTRUNC) != 0;
  for (auto* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      // The payload length divided by the size of an int. For example, a cmsg_len of CMSG_LEN(8)
      // gives 2 descriptors, and both are closed.
      const auto count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* descriptors = reinterpret_cast<const int*>(CMSG_DATA(message));
      for (std::size_t i = 0; i < count; ++i) ::close(descriptors[i]);
    }
    // Every control message marks the packet, whatever its type, so credentials or other data get
    // it refused too.
    carriedControl = true;
  }
  const auto length = static_cast<std::size_t>(received);
  if (carriedControl || (header.msg_flags & MSG_TRUNC) != 0 || length > maximumSize) {
    packet.bytes.clear();
    packet.status = ReceivedPacket::Status::refused;
    return packet;
  }
  // Checked after the refusals, so an empty read counts as closed only when nothing else was wrong
  // with it.
  if (length == 0) {
    packet.bytes.clear();
    packet.status = ReceivedPacket::Status::closed;
    return packet;
  }
  packet.bytes.resize(length);
  packet.status = ReceivedPacket::Status::message;
  return packet;
}

bool greetHost(int inherited) {
  // The host's challenge, as one packet, and nothing after it (see xpc/greeting.hpp).
  const auto packet = receivePacket(inherited, xpc::challengeBytes);
  if (packet.status != ReceivedPacket::Status::message || !xpc::isChallenge(packet.bytes) ||
      !xpc::nothingQueued(inherited)) {
    return false;
  }
  xpc::ChallengeMessage challenge{};
  std::copy(packet.bytes.begin(), packet.bytes.end(), challenge.begin());
  int ends[2] = {-1, -1};
  // Both ends close on every early return. The host's end also closes here once sent, because by
  // then the host holds its own copy.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const foundation::UniqueFd own(ends[0]);
  const foundation::UniqueFd hostEnd(ends[1]);
  // On before the host can hold it, so that every packet this process sends there is named.
  if (!xpc::passSenderCredentials(hostEnd.get())) return false;

  const auto greeting = xpc::greetingFor(challenge);
  if (!sendPacketWithDescriptor(inherited, greeting, hostEnd.get())) return false;
  // dup3 puts the new connection at the inherited number and closes the old socket there. The copy
  // in `own` closes on return, leaving only the inherited number.
  return ::dup3(own.get(), inherited, O_CLOEXEC) == inherited;
}

namespace {

bool waitReadable(int socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounds up, so 0.3 ms left becomes 1 ms and not an immediate timeout. Each poll waits at most
    // 60 s, which keeps the count within an int; longer limits simply loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{socket, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    // On EINTR the loop polls again with the time left recomputed.
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

foundation::UniqueFd exchangeExtensionGreeting(int socket, const xpc::SenderCheck& extension,
                                               std::chrono::milliseconds limit) {
  // Made only now, after the check, so that a greeting written before it cannot answer it.
  const auto challenge = xpc::GreetingChallenge::fresh();
  if (!challenge || !challenge->sendTo(socket)) return {};
  if (!waitReadable(socket, std::chrono::steady_clock::now() + limit)) return {};
  // One byte over the greeting size, so a longer packet shows up as too large. MSG_DONTWAIT is
  // used because readability was already awaited.
  std::array<std::uint8_t, xpc::greetingBytes + 1> payload{};
  auto received = xpc::receiveWithSenderAndDescriptors(socket, payload, MSG_DONTWAIT, 1);
  const auto& piece = received.piece;
  if (piece.status != xpc::ReceivedPiece::Status::data || piece.truncated || !extension.accepts(piece.sender) ||
      received.descriptors.size() != 1 || piece.size != xpc::greetingBytes ||
      !std::equal(challenge->answer().begin(), challenge->answer().end(), payload.begin())) {
    return {};
  }
  // A packet socket of the extension's own making, whose packets the kernel names.
  auto channel = std::move(received.descriptors.front());
  int type = 0;
  socklen_t length = sizeof type;
  const auto maker = xpc::peerCredentialsOf(channel.get());
  // A socket pair's peer credentials name the process that made it. Matching that pid to the
  // greeting's sender ties the channel to the checked process.
  if (::getsockopt(channel.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET || !maker ||
      maker->pid != piece.sender.pid || !xpc::passesSenderCredentials(channel.get())) {
    return {};
  }
  return channel;
}

}  // namespace platform::tokenkit
