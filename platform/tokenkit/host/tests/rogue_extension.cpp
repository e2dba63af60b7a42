// A token extension that breaks the protocol, for the host's tests. It appends its pid to the file
// that the first request's configuration data names, then answers that request as the data's
// "mode" says:
//
//   "garbage"      a packet that is no reply
//   "oversized"    a packet one byte over the message limit
//   "unasked"      a well-formed reply to a request that was never made
//   "misshaped"    a well-formed reply of another call's shape
//   "descriptor"   a proper reply that carries a descriptor along
//   "exit"         no answer; the process ends
//   "good"         a proper reply (token handle 7); the next request ends the process
//   "linger"       a proper reply, then, once the host closed the connection, 30 s more of life
//   "child"        a proper reply, sent by a child it forks
//   "execute"      a proper reply, sent once it has executed its own program anew
//   "pair"         no answer until a second request came; then a proper reply to the first (token
//                  handle 7), then one to the second (token handle 8)
//   "pair-reversed" as "pair", but the second request is answered first
//
// After a misbehaviour it waits, reading, for the host to end it.
#include "platform/foundation/decoding_error.hpp"
#include "platform/foundation/json_coding.hpp"
#include "platform/tokenkit/extension/extension_main.hpp"
#include "platform/tokenkit/extension/extension_message.hpp"
#include "platform/tokenkit/extension/message_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

namespace tokenkit = platform::tokenkit;
constexpr int host = tokenkit::extensionHostDescriptor;

void send(const platform::Bytes& message) { tokenkit::sendPacket(host, message); }

void sendWithDescriptor(const platform::Bytes& message) {
  tokenkit::sendPacketWithDescriptor(host, message, STDIN_FILENO);
}

void waitForEnd() {
  for (;;) {
    const auto packet = tokenkit::receivePacket(host, tokenkit::maximumExtensionMessageSize);
    if (packet.status != tokenkit::ReceivedPacket::Status::message) return;
  }
}

std::string hex(const platform::Bytes& bytes) {
  std::string text;
  for (const auto byte : bytes) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0xf];
  }
  return text;
}

platform::Bytes fromHex(const std::string& text) {
  platform::Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // The program executed anew by "execute": it sends what it was given.
  if (argc == 3 && std::string(argv[1]) == "send") {
    send(fromHex(argv[2]));
    waitForEnd();
    return 0;
  }
  // Greets as every extension does, then breaks the protocol on its own connection.
  if (!tokenkit::greetHost(host)) return 1;
  const auto packet = tokenkit::receivePacket(host, tokenkit::maximumExtensionMessageSize);
  if (packet.status != tokenkit::ReceivedPacket::Status::message) return 1;
  const auto request = tokenkit::decodeExtensionRequest(packet.bytes);
  if (!request) return 1;
  const auto* first = std::get_if<tokenkit::extension_request::TokenForConfiguration>(&request->body);
  if (first == nullptr || !first->configuration.configurationData) return 1;
  std::string mode;
  try {
    const auto document = platform::foundation::parseJSON(*first->configuration.configurationData);
    const auto reader = platform::foundation::JSONObjectReader::root(document);
    mode = reader.required<std::string>("mode");
    const auto pidFile = reader.required<std::string>("pidFile");
    const int file = ::open(pidFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const auto line = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto written = ::write(file, line.data(), line.size());
    ::close(file);
  } catch (const platform::foundation::DecodingError&) {
    return 1;
  }

  tokenkit::ExtensionReply good{request->id, tokenkit::ExtensionCall::tokenForConfiguration,
                                tokenkit::Result<tokenkit::ExtensionObject>(tokenkit::ExtensionObject{7})};
  if (mode == "garbage") {
    send(platform::Bytes{0xff, 0x00, 0x01});
  } else if (mode == "oversized") {
    send(platform::Bytes(tokenkit::maximumExtensionMessageSize + 1, 0x02));
  } else if (mode == "unasked") {
    good.id += 1000;
    send(*tokenkit::encodeExtensionReply(good));
  } else if (mode == "misshaped") {
    good.call = tokenkit::ExtensionCall::createSession;
    send(*tokenkit::encodeExtensionReply(good));
  } else if (mode == "descriptor") {
    sendWithDescriptor(*tokenkit::encodeExtensionReply(good));
  } else if (mode == "child") {
    if (::fork() == 0) {
      send(*tokenkit::encodeExtensionReply(good));
      waitForEnd();
      return 0;
    }
  } else if (mode == "execute") {
    auto reply = hex(*tokenkit::encodeExtensionReply(good));
    char sendWord[] = "send";
    char* arguments[] = {argv[0], sendWord, reply.data(), nullptr};
    ::fcntl(host, F_SETFD, 0);
    ::execv("/proc/self/exe", arguments);
    return 1;
  } else if (mode == "exit") {
    return 0;
  } else if (mode == "linger") {
    send(*tokenkit::encodeExtensionReply(good));
    waitForEnd();
    ::sleep(30);
    return 0;
  } else if (mode == "pair" || mode == "pair-reversed") {
    const auto packet = tokenkit::receivePacket(host, tokenkit::maximumExtensionMessageSize);
    if (packet.status != tokenkit::ReceivedPacket::Status::message) return 1;
    const auto second = tokenkit::decodeExtensionRequest(packet.bytes);
    if (!second) return 1;
    tokenkit::ExtensionReply secondReply{second->id, second->call(),
                                         tokenkit::Result<tokenkit::ExtensionObject>(tokenkit::ExtensionObject{8})};
    if (mode == "pair-reversed") std::swap(good, secondReply);
    send(*tokenkit::encodeExtensionReply(good));
    send(*tokenkit::encodeExtensionReply(secondReply));
  } else if (mode == "good") {
    send(*tokenkit::encodeExtensionReply(good));
    const auto next = tokenkit::receivePacket(host, tokenkit::maximumExtensionMessageSize);
    return next.status == tokenkit::ReceivedPacket::Status::message ? 0 : 1;
  }
  waitForEnd();
  return 0;
}
