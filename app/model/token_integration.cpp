/*
 * what() gives each TokenSetupError case a fixed name, and any value outside the enum returns the
 * class name.
 */
#include "app/model/token_integration.hpp"

namespace corvanta {

const char* TokenSetupError::what() const noexcept {
  switch (case_) {
    case Case::backgroundServiceUnavailable:
      return "backgroundServiceUnavailable";
    case Case::backgroundApprovalRequired:
      return "backgroundApprovalRequired";
  }
  return "TokenSetupError";
}

}  // namespace corvanta
