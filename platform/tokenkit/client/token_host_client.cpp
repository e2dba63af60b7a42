/*
 * Opens a blocking Unix stream connection to the token host and sends it framed requests, reading
 * one framed answer for each. connect checks the path and connects. greeted then records the
 * peer's credentials and process image and requires a greeting that answers a fresh challenge
 * before the client is returned. list and sign build requests for exchange, which numbers each
 * one, sends it, blocks for the reply and matches the reply's request ID. Errors that leave the
 * stream out of step go through fail, which closes the socket so every later call throws
 * connectionLost.
 */
#include "platform/tokenkit/client/token_host_client.hpp"

#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/sender_check.hpp"
#include "platform/xpc/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform::tokenkit {

using foundation::UniqueFd;
using Case = TokenHostClientError::Case;

TokenHostClientError::TokenHostClientError(Case which, const std::string& what)
    : std::runtime_error(what), case_(which) {}

TokenHostClient TokenHostClient::connect(const std::string& socketPath) {
  // A path that cannot fit a socket address is reported as hostNotRunning, because nothing could
  // be listening there.
  if (!xpc::fitsSocketAddress(socketPath)) {
    throw TokenHostClientError(Case::hostNotRunning, "no token host can listen at " + socketPath);
  }
  // Blocking: a request waits for its answer as long as the host takes.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Before connect: the host's greeting may come as soon as it accepts, and its sender must be named.
  if (!socket || !xpc::passSenderCredentials(socket.get())) {
    throw TokenHostClientError(Case::connectionLost, "cannot make a socket");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only the path's bytes are copied; the rest of sun_path stays zero from the
  // value-initialization above.
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  int result = 0;
  // connect is retried only when a signal interrupted it; any other failure falls through with
  // errno intact.
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // A missing path, a refused connection or a path component that is not a directory all mean no
    // host is listening there; any other errno becomes connectionLost with the system's text.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) {
      throw TokenHostClientError(Case::hostNotRunning, "the token host is not running at " + socketPath);
    }
    throw TokenHostClientError(Case::connectionLost,
                               "cannot connect to the token host at " + socketPath + ": " + std::strerror(errno));
  }
  return greeted(std::move(socket), socketPath);
}

TokenHostClient TokenHostClient::greeted(UniqueFd socket, const std::string& socketPath) {
  // Nothing but a challenge is written before the host's greeting answered it from the process
  // that listens there, still running the program it ran when this looked at it, which was before
  // the challenge was made: a process that shares its listening socket (a child it forked before it
  // executed the host), or the host that inherited a connection another program accepted and
  // greeted on, is not the host.
  const auto host = xpc::peerCredentialsOf(socket.get());
  auto image = host ? xpc::ProcessImage::of(host->pid) : std::nullopt;
  // If the peer's credentials or its process image cannot be read, the host is treated as gone and
  // no challenge is sent.
  if (!host || !image) throw TokenHostClientError(Case::connectionLost, "the token host at " + socketPath + " is gone");
  const xpc::SenderCheck listener(host->pid, host->effectiveUID, std::move(image));
  const auto challenge = xpc::GreetingChallenge::fresh();
  if (!challenge || !challenge->sendTo(socket.get())) {
    throw TokenHostClientError(Case::connectionLost, "the token host at " + socketPath + " ended the connection");
  }
  xpc::GreetingReader greeting(*challenge);
  // Both closed and waiting end with an exception, because the client does not retry a greeting
  // that came back incomplete.
  switch (greeting.readFrom(socket.get(), listener, 0)) {
    case xpc::GreetingReader::Status::greeted:
      break;
    case xpc::GreetingReader::Status::closed:
    case xpc::GreetingReader::Status::waiting:
      throw TokenHostClientError(Case::connectionLost, "the token host ended the connection before it answered");
    case xpc::GreetingReader::Status::refused:
      throw TokenHostClientError(Case::connectionLost,
                                 "what answers at " + socketPath + " is not the process that listens there");
  }
  return TokenHostClient(std::move(socket));
}

Result<std::vector<HostedToken>> TokenHostClient::list() {
  auto answer = exchange(TokenHostRequest{0, ListTokensRequest{}});
  // A tokens answer becomes the value and an Error becomes the failure result. Any other answer
  // closes the connection through fail, which always throws, so control never reaches the end of
  // the function.
  if (auto* tokens = std::get_if<TokensAnswer>(&answer.content)) return std::move(tokens->tokens);
  if (auto* error = std::get_if<Error>(&answer.content)) return std::move(*error);
  fail(Case::malformedAnswer, "the token host answered a list with a signature");
}

Result<Bytes> TokenHostClient::sign(const std::string& keyObjectID, const std::string& algorithmID,
                                    const Bytes& digest) {
  // An oversized digest is refused with a plain throw before anything is written, so the socket
  // stays open and later requests can still use it.
  if (digest.size() > maxTokenHostDigestBytes) {
    throw TokenHostClientError(Case::invalidRequest, "a digest has at most 64 bytes");
  }
  auto answer = exchange(TokenHostRequest{0, SignDigestRequest{keyObjectID, algorithmID, digest}});
  if (auto* signature = std::get_if<SignatureAnswer>(&answer.content)) return std::move(signature->signature);
  if (auto* error = std::get_if<Error>(&answer.content)) return std::move(*error);
  fail(Case::malformedAnswer, "the token host answered a signature request with tokens");
}

TokenHostAnswer TokenHostClient::exchange(TokenHostRequest request) {
  if (!socket_) throw TokenHostClientError(Case::connectionLost, "the connection to the token host has ended");
  // Each request on this connection gets the next number, which is how a reply is tied to its
  // request.
  request.requestID = nextRequestID_++;
  const auto message = encodeTokenHostMessage(request);
  // Encoding failure also throws without closing the socket, because nothing has been sent yet.
  if (!message) throw TokenHostClientError(Case::invalidRequest, "the request does not fit the token host's protocol");
  send(*message);
  const Bytes body = receiveBody();
  auto answer = decodeTokenHostAnswer(body);
  if (!answer) fail(Case::malformedAnswer, "the token host's answer is malformed");
  // A reply with a different ID means the stream is out of step with the requests, so fail closes
  // it.
  if (answer->requestID != request.requestID) fail(Case::malformedAnswer, "the token host answered another request");
  return std::move(*answer);
}

void TokenHostClient::send(const Bytes& message) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE. A partial
    // send resumes at offset sent.
    const ssize_t count = ::send(socket_.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail(Case::connectionLost, "the token host ended the connection");
    sent += static_cast<std::size_t>(count);
  }
}

Bytes TokenHostClient::receiveBody() {
  const auto receive = [this](std::uint8_t* into, std::size_t size) {
    std::size_t received = 0;
    while (received < size) {
      const ssize_t count = ::recv(socket_.get(), into + received, size - received, 0);
      if (count < 0 && errno == EINTR) continue;
      // A count of 0 is the host shutting the connection, so it is handled like an error.
      if (count <= 0) fail(Case::connectionLost, "the token host ended the connection before it answered");
      received += static_cast<std::size_t>(count);
    }
  };
  std::array<std::uint8_t, tokenHostMessageHeaderBytes> header{};
  receive(header.data(), header.size());
  // The fixed-size header is read first, and the length it announces sets the body size. A length
  // that no message can have is treated as malformed.
  const auto length = tokenHostMessageBodyLength(header);
  if (!length) fail(Case::malformedAnswer, "the token host announced an answer of a size no message has");
  Bytes body(*length);
  receive(body.data(), body.size());
  return body;
}

void TokenHostClient::fail(Case which, const std::string& what) {
  // What follows on this connection can no longer be told apart from what was meant for this
  // request.
  socket_.reset();
  throw TokenHostClientError(which, what);
}

}  // namespace platform::tokenkit
