#pragma once

#include "platform/xpc/sender_check.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::xpc {

// The first bytes on every connection between the system's processes. The accepting side sends
// them once it has checked its peer; the connecting side sends nothing before it has read them and
// found them sent by the process it checked as the listener, still running the program it checked.
// So a message is never written before its writer became the checked program (the bytes of a
// program that wrote and then executed an admitted one are refused), and never handed to a socket
// that another process accepts on (a child that kept a listening socket cannot name the checked
// process as its sender). They carry nothing but that: no frame of any protocol begins with them.
inline constexpr std::array<std::uint8_t, 8> greetingBytes = {0xC0, 'G', 'R', 'E', 'E', 'T', 0x00, 0x01};

// The accepting side: sends the greeting unless the peer sent anything already, or the socket does
// not take all of it at once (a fresh connection always does). False means: end the connection.
// Whatever arrived before this call may have been written by the program the peer ran before the
// one its check saw; what arrives after it is the checked process's, as the per-message sender
// check keeps telling.
bool greetPeer(int socket);

// The connecting side's reading of the greeting, on a socket that passes its senders'
// credentials. It never reads past the greeting, so what follows it stays in the socket for the
// protocol.
class GreetingReader {
public:
  enum class Status {
    greeted,  // all of it, from the listener
    waiting,  // not all of it yet (only without a blocking socket)
    refused,  // other bytes, bytes from another process or from the listener after it executed a
              // program, or bytes without the sender's name
    closed,   // the listener ended the connection first
  };

  // Reads what is there (MSG_DONTWAIT in `flags` to not wait); `listener` names who must send it.
  Status readFrom(int socket, const SenderCheck& listener, int flags);

private:
  std::size_t received_ = 0;
};

// Waits for the whole greeting on a blocking socket: true only when it came from the listener.
bool awaitGreeting(int socket, const SenderCheck& listener);

}  // namespace platform::xpc
