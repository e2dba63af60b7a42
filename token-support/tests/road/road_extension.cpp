// The extension of the road tests: one signature through the router and the app, as the token
// session asks for it. Arguments: the runtime directory, the identity's JSON as the app published
// it, and the digest in hexadecimal. Prints "signature <hex>" or "failure <failure>".
//
// With a count after them, it makes that many signatures over one session connection, as the
// extension's sessions share it, printing the line of each, then what the first cost and what all
// the later ones cost together: "first: <costs>" and "later: <costs>", each "connections N
// identities N reads N" (connections this process made, code identities it asked for, and
// executables whose contents it read).
#include "platform/codesign/system_code_signing.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/xpc/context.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "token-support/peers/code_signing_peer_verifier.hpp"
#include "token-support/wire/token_failure.hpp"
#include "token-support/wire/token_identity.hpp"
#include "token-support/extension/token_session_connection.hpp"
#include "token-support/wire/token_sign_request.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <optional>

namespace {

namespace codesign = platform::codesign;

// Counts the identities asked of the code signing it passes the questions to.
class CountingCodeSigning final : public codesign::CodeSigning {
public:
  explicit CountingCodeSigning(std::shared_ptr<const codesign::CodeSigning> inner) : inner_(std::move(inner)) {}
  std::optional<codesign::CodeIdentity> selfIdentity() const override {
    ++asked_;
    return inner_->selfIdentity();
  }
  std::optional<codesign::CodeIdentity> identityOfProcess(pid_t processIdentifier) const override {
    ++asked_;
    return inner_->identityOfProcess(processIdentifier);
  }
  std::uint64_t asked() const { return asked_; }

private:
  std::shared_ptr<const codesign::CodeSigning> inner_;
  mutable std::atomic<std::uint64_t> asked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanta;
  namespace xpc = platform::xpc;
  if (argc != 4 && argc != 5) return 2;
  const int signatures = argc == 5 ? std::stoi(argv[4]) : 1;
  try {
    const std::string_view json = argv[2];
    const auto identity = TokenIdentity::decode(platform::bytesOf(json));
    const auto digest = platform::foundation::hexDecoded(argv[3]);
    if (!digest) return 2;

    auto executableReads = std::make_shared<std::atomic<std::uint64_t>>(0);
    codesign::SystemCodeSigning::Options options;
    options.onReadingExecutable = [executableReads] { ++*executableReads; };
    const auto codeSigning =
        std::make_shared<CountingCodeSigning>(std::make_shared<codesign::SystemCodeSigning>(std::move(options)));
    xpc::Context context(xpc::RuntimeDirectory::at(argv[1]),
                         xpc::ContextOptions{std::make_shared<CodeSigningPeerVerifier>(codeSigning)});
    TokenSessionConnection connection(context, *codeSigning);
    const auto costs = [&] {
      return std::tuple{context.connectionsMade(), codeSigning->asked(), executableReads->load()};
    };
    const auto print = [](const char* label, auto before, auto after) {
      std::cout << label << ": connections " << std::get<0>(after) - std::get<0>(before) << " identities "
                << std::get<1>(after) - std::get<1>(before) << " reads " << std::get<2>(after) - std::get<2>(before)
                << std::endl;
    };
    const auto start = costs();
    auto afterFirst = start;
    for (int signature = 0; signature < signatures; ++signature) {
      try {
        const auto request = TokenSignRequest::make(identity, SigningAlgorithm::ecdsaSHA256, *digest);
        const auto signed_ = connection.sign(request, "482913", std::chrono::seconds(60));
        std::cout << "signature " << platform::foundation::lowercaseHex(signed_) << std::endl;
      } catch (const TokenFailure& failure) {
        std::cout << "failure " << failure.what() << std::endl;
      }
      if (signature == 0) afterFirst = costs();
    }
    if (argc == 5) {
      print("first", start, afterFirst);
      print("later", afterFirst, costs());
    }
    return 0;
  } catch (const std::exception& error) {
    std::cout << "failed " << error.what() << std::endl;
    return 1;
  }
}
