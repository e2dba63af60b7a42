#pragma once

#include "connection/sign_in/callback_port.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <string_view>

namespace corvanta {

// The addresses of the remote service, fixed when the program is built: the identity provider's
// issuer, the service API origin and the callback port come from the build configuration
// (CORVANTA_ISSUER, CORVANTA_API_ORIGIN, CORVANTA_CALLBACK_PORT); everything else is constant.
// The identity provider and the service API are two different hosts.
struct CorvantaEndpoints {
  CorvantaEndpoints() = delete;

  // "https://", the identity provider's authority, then its realm path; never a trailing '/'. The
  // "iss" of a sign-in redirect must equal it byte for byte.
  static std::string_view issuer();

  // A public client: no client secret is ever sent.
  static constexpr std::string_view clientID = "corvanta-desktop";
  // The loopback port the browser is sent back to, fixed by the build (CORVANTA_CALLBACK_PORT):
  // 53682 in the shipped programs; a build with its tests signs in on a port of its own.
  static constexpr std::uint16_t callbackPort = build::callbackPort;
  // "localhost:<port>": the Host header of the browser's redirect.
  static constexpr std::string_view callbackHost = build::callbackHost;
  // "http://localhost:<port>", what the request target of the redirect is read against.
  static constexpr std::string_view callbackOrigin = build::callbackOrigin;
  // "http://localhost:<port>/callback".
  static constexpr std::string_view redirect = build::redirect;

  // Each URL is parsed on first use, once, whichever thread asks first.
  static const boost::urls::url& tokenURL();
  static const boost::urls::url& userinfoURL();
  static const boost::urls::url& rolesURL();
  static const boost::urls::url& billingURL();
  static const boost::urls::url& certificatesURL();
};

}  // namespace corvanta
