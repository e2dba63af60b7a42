#include "token-extension/make_production_token_driver.hpp"

#include "token-support/extension/token_session_connection.hpp"

namespace corvanta {

std::shared_ptr<CorvantaTokenDriver> makeProductionTokenDriver(platform::xpc::Context& context,
                                                               const platform::codesign::CodeSigning& codeSigning) {
  const TokenExtensionClocks clocks;
  // One for every session, so that the connections it keeps serve every signature after the first.
  auto transport = std::make_shared<TokenSessionConnection>(context, codeSigning, *clocks.ticks, *clocks.continuous);
  return CorvantaTokenDriver::create([transport = std::move(transport)] { return transport; }, clocks);
}

}  // namespace corvanta
