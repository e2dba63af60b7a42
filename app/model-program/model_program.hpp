#pragma once

#include "app/wiring/app_wiring.hpp"

#include <boost/url/url.hpp>

#include <functional>
#include <iosfwd>
#include <span>
#include <string_view>

namespace corvanta {

// What a build of the windowless program may put in place of the real network and browser; the
// installed program keeps both empty.
struct ModelProgramSeams {
  TransportMaker makeTransport;
  // Takes precedence over --browser.
  std::function<bool(const boost::urls::url&)> openURL;
  // Called as the program quits, with openURL: ends every wait of openURL at once.
  std::function<void()> stopOpening;
};

// The usage text of corvanta-sign-model.
extern const std::string_view modelProgramUsage;

// corvanta-sign-model: the app's model without a window. It makes the model over the real system
// (AppWiring), starts it, prints the properties a user would watch as lines on `out`, and calls
// one model operation per command line read from standard input (a descriptor, so that a signal
// can end the wait for input). Returns the process's exit status.
int runModelProgram(std::span<char* const> arguments, int input, std::ostream& out, std::ostream& err,
                    ModelProgramSeams seams = {});

}  // namespace corvanta
