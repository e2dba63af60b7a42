#include "platform/xpc/sender_check.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::xpc {

bool passSenderCredentials(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 && passesSenderCredentials(fd);
}

bool passesSenderCredentials(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, &length) == 0 && length == sizeof value && value != 0;
}

namespace {

// Room for the credentials and a few descriptors beside them, so that descriptors a peer passes
// are seen (and owned, so closed when not wanted) rather than only cut off.
constexpr std::size_t descriptorsSeen = 8;

}  // namespace

ReceivedPieceWithDescriptors receiveWithSenderAndDescriptors(int fd, std::span<std::uint8_t> buffer, int flags,
                                                             std::size_t descriptorRoom) {
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * descriptorsSeen)];
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t received = 0;
  do {
    received = ::recvmsg(fd, &header, flags | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);

  ReceivedPieceWithDescriptors result;
  auto& piece = result.piece;
  if (received < 0) {
    piece.status = errno == EAGAIN || errno == EWOULDBLOCK ? ReceivedPiece::Status::wouldBlock
                                                           : ReceivedPiece::Status::failed;
    return result;
  }
  bool credentialed = false;
  bool somethingElse = (header.msg_flags & MSG_CTRUNC) != 0;
  for (auto* message = CMSG_FIRSTHDR(&header); message != nullptr; message = CMSG_NXTHDR(&header, message)) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS) {
      // Owned at once, so that none is left open on a refusal.
      const auto count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(message) + i * sizeof(int), sizeof descriptor);
        result.descriptors.emplace_back(descriptor);
      }
    } else if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_CREDENTIALS &&
               message->cmsg_len == CMSG_LEN(sizeof(ucred)) && !credentialed) {
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(message), sizeof sender);
      piece.sender = SenderCredentials{sender.pid, sender.uid, sender.gid};
      credentialed = true;
    } else {
      somethingElse = true;
    }
  }
  if (result.descriptors.size() > descriptorRoom) somethingElse = true;
  piece.truncated = (header.msg_flags & MSG_TRUNC) != 0;
  if (received == 0 && !somethingElse && result.descriptors.empty()) {
    piece.status = ReceivedPiece::Status::closed;
    return result;
  }
  // The kernel names the sender of every message once the option is on; bytes without a name came
  // before it was, or past it, and are not taken.
  if (somethingElse || !credentialed || piece.sender.pid <= 0) {
    piece.status = ReceivedPiece::Status::refused;
    result.descriptors.clear();
    return result;
  }
  piece.status = received == 0 ? ReceivedPiece::Status::closed : ReceivedPiece::Status::data;
  piece.size = static_cast<std::size_t>(received);
  return result;
}

ReceivedPiece receiveWithSender(int fd, std::span<std::uint8_t> buffer, int flags) {
  return receiveWithSenderAndDescriptors(fd, buffer, flags, 0).piece;
}

std::optional<ProcessImage> ProcessImage::of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  foundation::UniqueFd maps(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!maps) return std::nullopt;
  ProcessImage image(std::move(maps));
  if (!image.unchanged()) return std::nullopt;
  return image;
}

// Every live address space maps something, so its first line is never empty; a replaced or ended
// one reads as empty or fails. Reading from the start each time makes the kernel look again rather
// than hand back what it formatted before.
bool ProcessImage::unchanged() const {
  char first = 0;
  ssize_t count = 0;
  do {
    count = ::pread(maps_.get(), &first, 1, 0);
  } while (count < 0 && errno == EINTR);
  return count == 1;
}

}  // namespace platform::xpc
