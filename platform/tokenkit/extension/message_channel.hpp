#pragma once

#include "platform/foundation/bytes.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/xpc/sender_check.hpp"

#include <chrono>
#include <cstddef>

namespace platform::tokenkit {

// One end of the packet socket between the token host and a token extension: every message is one
// SOCK_SEQPACKET packet, so a message arrives whole or not at all.

// Sends the message as one packet, waiting while the socket is full. False when the peer is gone
// or the socket failed.
bool sendPacket(int socket, ByteView message);

// Sends the message as one packet with `descriptor` along (SCM_RIGHTS): the extension hands the
// host its own connection this way. Only system calls, so a forked child may call it.
bool sendPacketWithDescriptor(int socket, ByteView message, int descriptor);

// Waits for the next packet. `closed`: the peer ended the connection (an empty packet counts as
// that: no message of the protocol is empty). `refused`: a packet longer than maximumSize, one that
// came with descriptors or other ancillary data, or a failed socket; the caller ends the
// connection, since what follows can no longer be trusted.
struct ReceivedPacket {
  enum class Status { message, closed, refused };
  Status status = Status::closed;
  Bytes bytes;
};
//
// With `senders`, the socket passes its senders' credentials (xpc::passSenderCredentials) and a
// packet that does not come from the process they accept is refused as well.
ReceivedPacket receivePacket(int socket, std::size_t maximumSize, const xpc::SenderCheck* senders = nullptr);

// The greeting of the host-extension connection. The socket the host starts the extension with is
// the program's from before it executed the extension: whatever ran first (a relay a manifest
// named) may have kept a copy and read what the host sends, and may have greeted on it. So the
// host, once it checked the process, sends a challenge of fresh bytes on that socket; the
// extension makes a connection of its own and hands the host its end with the greeting that
// answers the challenge (see xpc/greeting.hpp); the host takes it only from the process it
// checked, still running the program it checked, and talks on it alone.
//
// The extension's side: waits for the host's challenge, then replaces `inherited` (by number)
// with its own connection once the host's end went out with the greeting; close-on-exec. False
// when the host sent anything but one challenge (anything that came after it is refused), or the
// socket failed or ended.
bool greetHost(int inherited);
// The host's side, once it checked the process (held in `extension`): sends a fresh challenge,
// then takes the connection the extension handed over; none when the greeting does not come
// within `limit`, comes from another process or program, or is not the greeting that answers the
// challenge with one connection of the extension's along.
foundation::UniqueFd exchangeExtensionGreeting(int socket, const xpc::SenderCheck& extension,
                                               std::chrono::milliseconds limit);

}  // namespace platform::tokenkit
