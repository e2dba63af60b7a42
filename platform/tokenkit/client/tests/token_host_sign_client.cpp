// A client process of the token host for the tests that need one besides the test itself. Argument:
// the host's socket path. It asks for one signature and writes one line: "signed", "error CODE
// TEXT" for the host's or the token's refusal, or "failed WHAT" when the request did not get through.
#include "platform/tokenkit/client/token_host_client.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    auto client = platform::tokenkit::TokenHostClient::connect(argv[1]);
    const auto signature = client.sign("key:1", "alg", platform::Bytes{1, 2, 3});
    if (signature) {
      std::cout << "signed" << std::endl;
    } else {
      std::cout << "error " << signature.error().code << ' ' << signature.error().description.value_or("") << std::endl;
    }
  } catch (const std::exception& error) {
    std::cout << "failed " << error.what() << std::endl;
  }
  return 0;
}
