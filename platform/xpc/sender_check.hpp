#pragma once

#include "platform/foundation/unique_fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::xpc {

// The sender of one received message as the kernel names it (SCM_CREDENTIALS): the process and
// its real user and group. A process that is not root cannot name any process but its own.
struct SenderCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  friend bool operator==(const SenderCredentials&, const SenderCredentials&) = default;
};

// Has the kernel attach the sender's credentials to every message this socket receives. Set on a
// listening socket before listen(), so that the sockets it accepts have it from the first byte a
// peer sends, even before they are accepted; on a socket of a pair before its other end is handed
// out. False when the kernel did not take it.
bool passSenderCredentials(int fd);
// Whether the socket has it (an accepted socket inherits it from its listener).
bool passesSenderCredentials(int fd);

// What one recvmsg on a socket that passes credentials brought.
struct ReceivedPiece {
  enum class Status {
    data,        // `size` bytes from `sender`
    wouldBlock,  // nothing there yet (only with MSG_DONTWAIT)
    closed,      // the peer ended the connection (or sent an empty packet)
    failed,      // the socket failed
    refused,     // bytes without the sender's credentials, or with anything else along (descriptors,
                 // which are closed at once, or control data cut short)
  };
  Status status = Status::failed;
  std::size_t size = 0;
  // The packet was longer than the buffer (packet sockets only; the rest is gone).
  bool truncated = false;
  SenderCredentials sender;
};
// On a stream socket one read never joins the bytes of two senders.
ReceivedPiece receiveWithSender(int fd, std::span<std::uint8_t> buffer, int flags);

// The same for a message that may bring descriptors: up to `descriptorRoom` of them are handed to
// the caller, owned, instead of refusing the message. More than that, or control data cut short,
// refuse it (and whatever came is closed).
struct ReceivedPieceWithDescriptors {
  ReceivedPiece piece;
  std::vector<foundation::UniqueFd> descriptors;
};
ReceivedPieceWithDescriptors receiveWithSenderAndDescriptors(int fd, std::span<std::uint8_t> buffer, int flags,
                                                             std::size_t descriptorRoom);

// The program image a process runs now, held so that it can tell later whether the process still
// runs it: it has neither ended nor executed a program since, not even the same file again. It
// holds the kernel's record of the process's address space (through /proc/<pid>/maps), which a
// successful execve replaces and which cannot come back; reading the held file then yields nothing.
class ProcessImage {
public:
  // None when the process is gone or its entry cannot be read.
  static std::optional<ProcessImage> of(pid_t pid);

  // False once the process ended or executed a program.
  bool unchanged() const;

private:
  explicit ProcessImage(foundation::UniqueFd maps) : maps_(std::move(maps)) {}
  foundation::UniqueFd maps_;
};

// Who may send on a connection: the process whose identity was checked when it was made, as the
// user checked then and, when its program was checked, still running that program. A process that
// inherited the socket, or the checked one after an execve, is someone else.
class SenderCheck {
public:
  SenderCheck(pid_t pid, uid_t uid, std::optional<ProcessImage> image = std::nullopt)
      : pid_(pid), uid_(uid), image_(std::move(image)) {}

  bool accepts(const SenderCredentials& sender) const {
    return sender.pid == pid_ && sender.uid == uid_ && (!image_ || image_->unchanged());
  }

private:
  pid_t pid_;
  uid_t uid_;
  std::optional<ProcessImage> image_;
};

}  // namespace platform::xpc
