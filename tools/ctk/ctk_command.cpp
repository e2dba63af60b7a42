/*
 * Parses the ctk command line, reaches the token host through the socket path the caller supplies,
 * and prints what the host answers for list and sign. runCtk dispatches on the first argument.
 * list and sign check their own arguments before withHost connects, so a command line that cannot
 * be used never reaches the host. withHost turns connection and runtime-directory failures into
 * exit statuses, and tokenError does the same for a token's refusal. written makes a failed flush
 * of standard output a status of its own. Token and key identifiers, labels and token error texts
 * pass through oneLine before they are printed.
 */
#include "tools/ctk/ctk_command.hpp"

#include "platform/foundation/bytes.hpp"
#include "platform/security/key_algorithm.hpp"
#include "platform/tokenkit/client/token_host_client.hpp"
#include "platform/tokenkit/client/token_host_protocol.hpp"
#include "platform/xpc/runtime_directory.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

namespace corvanta::ctk {
namespace {

namespace tokenkit = platform::tokenkit;
using platform::Bytes;

// Appended to every usage error, so the one line on standard error names the problem and shows the
// accepted forms.
constexpr std::string_view usageLine =
    "usage: ctk list | ctk sign --key KEY --algorithm ALG --digest HEX | ctk --help "
    "(ALG such as algid:sign:ECDSA:digest-X962:SHA256)";

// Always returns exitUsage, so a caller can return its result directly.
int usage(std::ostream& err, const std::string& reason) {
  err << "ctk: " << reason << "; " << usageLine << "\n";
  return exitUsage;
}

// "SHA256" at the end of an algorithm's identifier, as people write it: "SHA-256".
std::string hashNameOf(std::string_view algorithm) {
  // Takes the text after the last colon. With no colon, rfind gives npos and npos + 1 wraps to 0,
  // so the whole text is kept. For algid:sign:ECDSA:digest-X962:SHA256 the hash is SHA256, which
  // becomes SHA-256. A name that does not start with SHA comes back unchanged.
  const auto hash = algorithm.substr(algorithm.rfind(':') + 1);
  if (!hash.starts_with("SHA")) return std::string(hash);
  return std::string("SHA-").append(hash.substr(3));
}

void printHelp(std::ostream& out) {
  out << "usage: ctk list\n"
         "       ctk sign --key KEY --algorithm ALG --digest HEX\n"
         "       ctk --help | -h | help\n"
         "\n"
         "A client of the token host (ctk-hostd), which serves the keys the Corvanta Sign app publishes.\n"
         "\n"
         "Commands:\n"
         "  list    Each published token on a line of its own; below it each of its keys on a line that\n"
         "          starts with a tab: the key's identifier, its label and what it can do (sign, decrypt,\n"
         "          key-exchange, or nothing), separated by tabs.\n"
         "  sign    Signs a ready digest with a key and prints the signature in lower-case hexadecimal.\n"
         "            --key KEY         the key's identifier, as list shows it\n"
         "            --algorithm ALG   the signature algorithm, one of those below\n"
         "            --digest HEX      the digest in hexadecimal: exactly as many bytes as the\n"
         "                              algorithm's hash makes\n"
         "          Signing may ask for the signing code the Corvanta Sign app shows.\n"
         "  help    This text (also --help and -h).\n"
         "\n"
         "Algorithms (an RSA key takes the RSA ones, an elliptic-curve key the ECDSA ones):\n";
  for (const auto& algorithm : platform::security::digestSigningAlgorithms) {
    std::string name(algorithm.identifier);
    // Pads the identifier to 40 characters so the descriptions line up. A longer identifier is
    // kept whole and pushes its description to the right.
    name.resize(std::max<std::size_t>(name.size(), 40), ' ');
    out << "  " << name << "  a " << hashNameOf(algorithm.identifier) << " digest, " << algorithm.digestByteCount
        << " bytes\n";
  }
  out << "An RSA signature is printed as its PKCS #1 v1.5 signature bytes; an ECDSA signature is printed\n"
         "DER-encoded (an X9.62 ECDSA-Sig-Value, the SEQUENCE of r and s). Both in hexadecimal.\n"
         "\n"
         "Exit statuses:\n"
         "  0  done\n"
         "  1  the token refused the request; standard error says why\n"
         "  2  the command line is not understood\n"
         "  3  the digest is not hexadecimal, or its length does not fit the algorithm\n"
         "  4  the token host is not running, or its runtime directory cannot be trusted\n"
         "  5  the token host ended the connection or answered outside the protocol\n"
         "  6  the result could not be written to standard output\n";
}

// The text on one line and harmless to a terminal: control characters, C1 ones included, are
// written as escapes.
std::string oneLine(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char escape[8] = {};
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      shown += escape;
      // Skips the second byte, which the escape already stands for.
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

// Gives the enumerator's name for a code, or nothing for a number the switch does not match. An
// unknown code from the host is then still printed as a number.
std::optional<std::string_view> nameOf(int code) {
  using tokenkit::ErrorCode;
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::notImplemented: return "notImplemented";
    case ErrorCode::communicationError: return "communicationError";
    case ErrorCode::corruptedData: return "corruptedData";
    case ErrorCode::canceledByUser: return "canceledByUser";
    case ErrorCode::authenticationFailed: return "authenticationFailed";
    case ErrorCode::objectNotFound: return "objectNotFound";
    case ErrorCode::tokenNotFound: return "tokenNotFound";
    case ErrorCode::badParameter: return "badParameter";
    case ErrorCode::authenticationNeeded: return "authenticationNeeded";
  }
  return std::nullopt;
}

// What an error means to the person who asked, for the token errors that come without a text.
std::string_view sentenceOf(int code) {
  using tokenkit::ErrorCode;
  switch (static_cast<ErrorCode>(code)) {
    // The token refuses a key whose certificate is not valid now the same way as an algorithm it
    // does not offer: a certificate that expired while published ends here too.
    case ErrorCode::notImplemented:
      return "the key does not sign with this algorithm, or its certificate may no longer be valid, or it does "
             "not sign at all (ctk --help lists the algorithms)";
    case ErrorCode::communicationError: return "the token stopped answering before it gave a result";
    case ErrorCode::corruptedData: return "the token's signature did not verify, so none is printed";
    case ErrorCode::canceledByUser:
      return "the request was cancelled: the prompt for the signing code was closed, cancelled or timed out";
    case ErrorCode::authenticationFailed: return "the signing code was refused: it is wrong or no longer valid";
    case ErrorCode::objectNotFound: return "no published key has this identifier (ctk list shows the keys)";
    case ErrorCode::tokenNotFound: return "the key's token is no longer available (ctk list shows the tokens)";
    case ErrorCode::badParameter:
      return "the request was refused as invalid input, such as a digest whose length does not fit the algorithm";
    case ErrorCode::authenticationNeeded: return "the token still asked for a signing code after the ones given";
  }
  // Codes the switch does not match fall through to this generic sentence.
  return "the token refused the request";
}

// The token's own text where it gave one, since it knows best what went wrong; the code last, for
// whoever looks further.
int tokenError(std::ostream& err, const tokenkit::Error& error) {
  err << "ctk: ";
  // A description that is present but empty counts as none, so the code's sentence is printed
  // instead.
  if (error.description && !error.description->empty()) {
    err << oneLine(*error.description);
  } else {
    err << sentenceOf(error.code);
  }
  // For example, objectNotFound without a description ends its line with the code's number
  // followed by ", objectNotFound".
  err << " (token error " << error.code;
  if (const auto name = nameOf(error.code)) err << ", " << *name;
  err << ")\n";
  return exitTokenError;
}

// A key can do what it is capable of, unless its constraint for the operation says never.
bool allows(const tokenkit::KeychainKey& key, tokenkit::Operation operation, bool capable) {
  if (!capable) return false;
  const auto constraint = key.constraints.find(operation);
  if (constraint == key.constraints.end()) return true;
  // Only a constraint holding the bool false withdraws the ability; a constraint of any other kind
  // leaves it in place.
  const auto* allowed = std::get_if<bool>(&constraint->second);
  return allowed == nullptr || *allowed;
}

std::string abilitiesOf(const tokenkit::KeychainKey& key) {
  using tokenkit::Operation;
  std::string abilities;
  const auto add = [&](std::string_view name) {
    if (!abilities.empty()) abilities += ",";
    abilities += name;
  };
  if (allows(key, Operation::signData, key.canSign)) add("sign");
  if (allows(key, Operation::decryptData, key.canDecrypt)) add("decrypt");
  if (allows(key, Operation::performKeyExchange, key.canPerformKeyExchange)) add("key-exchange");
  // A key that can do nothing shows "nothing", so the tab-separated field is never empty.
  return abilities.empty() ? "nothing" : abilities;
}

// Each token on a line of its own, each of its keys below it on a line that starts with a tab:
// key object identifier, label and what the key can do, separated by tabs.
void printTokens(std::ostream& out, const std::vector<tokenkit::HostedToken>& tokens) {
  for (const auto& token : tokens) {
    out << oneLine(token.instanceID) << "\n";
    for (const auto& item : token.keychainItems) {
      // Keychain items that are not keys are left out of the listing.
      if (const auto* key = std::get_if<tokenkit::KeychainKey>(&item)) {
        out << "\t" << oneLine(key->objectID) << "\t" << oneLine(key->label) << "\t" << abilitiesOf(*key) << "\n";
      }
    }
  }
}

// A result that did not reach its reader is no success.
int written(std::ostream& out, std::ostream& err) {
  // The flush fails if it fails itself or if an earlier write already failed, so output that could
  // not be written is caught here after the text was queued.
  if (out.flush()) return exitSuccess;
  err << "ctk: cannot write to standard output\n";
  return exitOutputFailed;
}

struct SignArguments {
  std::string key;
  std::string algorithm;
  std::string digest;
};

// The options of sign, or the reason they are not usable.
std::variant<SignArguments, std::string> parseSign(const std::vector<std::string>& arguments) {
  // Each option starts unset. An unknown argument, a second occurrence, or a missing or empty
  // value ends parsing with its reason.
  std::map<std::string, std::optional<std::string>> values = {
      {"--key", std::nullopt}, {"--algorithm", std::nullopt}, {"--digest", std::nullopt}};
  // Starts at 1 because arguments[0] is the command itself.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto value = values.find(arguments[i]);
    if (value == values.end()) return "unknown argument \"" + oneLine(arguments[i]) + "\"";
    if (value->second) return value->first + " given twice";
    // The last argument with no value after it, or an empty value, gives the reason "--key needs a
    // value".
    if (i + 1 == arguments.size() || arguments[i + 1].empty()) return value->first + " needs a value";
    // Takes the value and steps past it. A value that looks like an option is still a value: "sign
    // --key --digest" makes --digest the key and leaves the digest unset.
    value->second = arguments[++i];
  }
  for (const auto* name : {"--key", "--algorithm", "--digest"}) {
    // operator[] here finds one of the three entries made above and inserts none.
    if (!values[name]) return std::string("sign needs ") + name;
  }
  return SignArguments{*values["--key"], *values["--algorithm"], *values["--digest"]};
}

// The connection's failures, after the arguments were found good.
template <class Work>
int withHost(std::ostream& err, const std::function<std::string()>& hostSocketPath, Work work) {
  try {
    // Calling hostSocketPath inside the try lets a RuntimeDirectoryError from it be reported as
    // well. Client errors thrown by work's own requests are caught by the same handlers.
    auto host = tokenkit::TokenHostClient::connect(hostSocketPath());
    return work(host);
  } catch (const platform::xpc::RuntimeDirectoryError& error) {
    err << "ctk: " << error.what() << "\n";
    return exitHostUnreachable;
  } catch (const tokenkit::TokenHostClientError& error) {
    err << "ctk: " << error.what() << "\n";
    // An invalid request counts as a command-line problem. A lost connection and a malformed
    // answer fall out of the switch to exitConnectionFailed.
    switch (error.which()) {
      case tokenkit::TokenHostClientError::Case::hostNotRunning: return exitHostUnreachable;
      case tokenkit::TokenHostClientError::Case::invalidRequest: return exitUsage;
      case tokenkit::TokenHostClientError::Case::connectionLost:
      case tokenkit::TokenHostClientError::Case::malformedAnswer: break;
    }
    return exitConnectionFailed;
  }
}

int list(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
         const std::function<std::string()>& hostSocketPath) {
  // Only the word list itself is accepted, so any extra argument is a usage error.
  if (arguments.size() > 1) return usage(err, "list takes no arguments");
  return withHost(err, hostSocketPath, [&](tokenkit::TokenHostClient& host) {
    const auto tokens = host.list();
    if (!tokens) return tokenError(err, tokens.error());
    printTokens(out, tokens.value());
    return written(out, err);
  });
}

int sign(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
         const std::function<std::string()>& hostSocketPath) {
  const auto parsed = parseSign(arguments);
  if (const auto* reason = std::get_if<std::string>(&parsed)) return usage(err, *reason);
  const auto& options = std::get<SignArguments>(parsed);
  const auto digest = platform::foundation::hexDecoded(options.digest);
  if (!digest) {
    // The odd-length message is chosen on length alone, so an odd-length string with
    // non-hexadecimal digits is also reported as odd.
    err << (options.digest.size() % 2 != 0 ? "ctk: the digest has an odd number of hexadecimal digits\n"
                                           : "ctk: the digest is not hexadecimal\n");
    return exitInvalidDigest;
  }
  // Checked before the algorithm's length, so a digest that is too long gets this message even
  // with an algorithm digestByteCount does not know.
  if (digest->size() > tokenkit::maxTokenHostDigestBytes) {
    err << "ctk: the digest has " << digest->size() << " bytes; a digest has at most "
        << tokenkit::maxTokenHostDigestBytes << "\n";
    return exitInvalidDigest;
  }
  // The host refuses it as well, but only here can the user be told what is wrong with it.
  const auto expected = platform::security::digestByteCount(options.algorithm);
  // When digestByteCount does not know the algorithm, expected is empty and the length is left to
  // the host. A known algorithm with a digest of another size is refused here, with both sizes
  // named.
  if (expected && digest->size() != *expected) {
    err << "ctk: the digest has " << digest->size() << " bytes; " << options.algorithm << " takes a "
        << hashNameOf(options.algorithm) << " digest of " << *expected << " bytes\n";
    return exitInvalidDigest;
  }
  return withHost(err, hostSocketPath, [&](tokenkit::TokenHostClient& host) {
    const auto signature = host.sign(options.key, options.algorithm, *digest);
    if (!signature) return tokenError(err, signature.error());
    // The signature's bytes as lower-case hexadecimal on one line.
    out << platform::foundation::lowercaseHex(signature.value()) << "\n";
    return written(out, err);
  });
}

}  // namespace

int runCtk(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
           const std::function<std::string()>& hostSocketPath) {
  // An empty command line is a usage error and never contacts the host.
  if (arguments.empty()) return usage(err, "no command given");
  if (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
    // Help followed by any other argument is a usage error, not help.
    if (arguments.size() > 1) return usage(err, oneLine(arguments[0]) + " takes no arguments");
    printHelp(out);
    return written(out, err);
  }
  if (arguments[0] == "list") return list(arguments, out, err, hostSocketPath);
  if (arguments[0] == "sign") return sign(arguments, out, err, hostSocketPath);
  return usage(err, "unknown command \"" + oneLine(arguments[0]) + "\"");
}

}  // namespace corvanta::ctk
