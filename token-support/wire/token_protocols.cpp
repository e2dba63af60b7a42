/*
 * Describes each protocol as an xpc interface made of one method, keyed by its selector, with its
 * argument kinds and its reply kinds. These lists decide what the wire accepts, so the caller and
 * the server of a protocol have to build the same interface.
 */
#include "token-support/wire/token_protocols.hpp"

#include <string>

namespace corvanta {

using platform::xpc::Interface;
using platform::xpc::Kind;
using platform::xpc::Method;

Interface TokenOwnerRegistrationProtocol::interface() {
  return Interface{{Method{std::string(registerOwnerSelector), {Kind::endpoint}, {Kind::boolean}}}};
}

Interface TokenEndpointDirectoryProtocol::interface() {
  return Interface{{Method{std::string(ownerEndpointSelector), {}, {Kind::optionalEndpoint}}}};
}

Interface TokenSessionOwnerProtocol::interface() {
  return Interface{{Method{std::string(signSelector), {Kind::bytes, Kind::string}, {Kind::optionalBytes, Kind::int64}}}};
}

}  // namespace corvanta
