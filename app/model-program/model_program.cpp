#include "app/model-program/model_program.hpp"

#include "app/wiring/place_options.hpp"

#include "platform/foundation/base64.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/workspace/url_opener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvanta {

namespace asio = boost::asio;

const std::string_view modelProgramUsage = R"(Usage: corvanta-sign-model [OPTIONS]

Runs the model of the Corvanta Sign app without its window: starts it as the app does, prints
what the window would show, and takes commands on standard input, one a line.

Commands:
  sign-in        sign in through the browser
  sign-out       sign out; the certificate is withdrawn
  pause          withdraw the certificate and stay signed in
  resume         make the certificate available again
  reload [ROLE]  load the certificate of the role with this identifier (without one: of the
                 selected role) again
  remove         sign out and remove the token configurations and the background item
  quit           withdraw the certificate and end; so do the end of the input, SIGINT,
                 SIGTERM and SIGHUP

Output, one line each, once at the start and then at each change:
  status: TEXT          the status line
  token: TEXT           whether other applications can use the certificate
  role: ID              the selected role
  certificate: BASE64   the certificate offered (DER in Base64), or "none"
  error: TEXT           an error the window would show in its banner
and "done: COMMAND" when a command's operation has returned.

Options (the places default to the user's own, as the app uses them):
  --browser PROGRAM            open the sign-in address with PROGRAM (an absolute path; started
                               without a shell, the address as its one argument, status 0 for
                               success; one still running after two seconds has opened it and is
                               waited for no longer), e.g. the browser stand-in of a demo build,
                               instead of the desktop's opener (xdg-open)
  --runtime-directory DIR      where the router's and the app's sockets are
  --home DIR                   the home directory below which the token store is
  --state-directory DIR        where the background item (the router) is registered
  --bundle DIR                 the app bundle whose launch agent is the router
  --installation-marker PATH   the file whose presence means an installation is under way
  --help                       this text

Status 0 when it ended by quit, the end of the input or a signal; 1 when the model could not be
made over these places; 2 for wrong arguments.
)";

namespace {

struct Arguments {
  std::optional<std::filesystem::path> browser;
  PlaceOptions places;
  bool help = false;
};

std::optional<Arguments> parse(std::span<char* const> arguments) {
  Arguments parsed;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    if (argument == "--help") {
      parsed.help = true;
      return parsed;
    }
    auto read = readPlaceOption(arguments, index, parsed.places);
    if (read == OptionRead::notThisOption && argument == "--browser") {
      read = readPathOption(arguments, index, parsed.browser);
    }
    if (read != OptionRead::read) return std::nullopt;
  }
  return parsed;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// A value on one line, whatever it holds.
std::string oneLine(std::string text) {
  for (auto& character : text) {
    if (character == '\n' || character == '\r') character = ' ';
  }
  return text;
}

// Writes the watched properties of the model, on the main executor.
class Printer {
public:
  Printer(std::shared_ptr<AppModel> model, std::ostream& out) : model_(std::move(model)), out_(out) {}

  void printAll() {
    for (const auto property : {AppModel::Property::status, AppModel::Property::tokenStatus,
                                AppModel::Property::selectedRoleID, AppModel::Property::collection}) {
      changed(property);
    }
  }

  void changed(AppModel::Property property) {
    switch (property) {
      case AppModel::Property::status: line("status: " + model_->status()); break;
      case AppModel::Property::tokenStatus: line("token: " + model_->tokenStatus()); break;
      case AppModel::Property::selectedRoleID: line("role: " + model_->selectedRoleID()); break;
      case AppModel::Property::errorMessage:
        if (model_->errorMessage()) line("error: " + *model_->errorMessage());
        break;
      case AppModel::Property::collection: {
        const auto certificate = model_->certificate();
        auto shown = certificate ? platform::foundation::base64Encoded(certificate->der()) : std::string("none");
        // The collection is stored on every load; only a different certificate is news.
        if (shown != lastCertificate_) {
          lastCertificate_ = shown;
          line("certificate: " + shown);
        }
        break;
      }
      default: break;
    }
  }

  void line(const std::string& text) { out_ << oneLine(text) << std::endl; }

private:
  std::shared_ptr<AppModel> model_;
  std::ostream& out_;
  std::string lastCertificate_;
};

// Runs `work` on the main executor and waits for it; the calling thread is never the main one.
// The promise is shared, since the waiting thread may go on the moment it is set.
template <typename Work>
void onMain(const platform::runtime::Runtime& runtime, Work work) {
  const auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(runtime.main(), [&work, done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  finished.get();
}

// Runs an operation of the model as a coroutine on the main executor and waits until it returns.
void awaitOnMain(const platform::runtime::Runtime& runtime, asio::awaitable<void> operation) {
  const auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(runtime.main(), std::move(operation), [done](const std::exception_ptr&) { done->set_value(); });
  finished.wait();
}

// What quitting leaves: no certificate published, and no task of the model still running, so
// that the parts the model uses can go.
asio::awaitable<void> windDown(std::shared_ptr<AppModel> model) {
  co_await model->withdrawCertificate();
  const std::vector<AppModel::TaskHandle> tasks{model->work(), model->allowanceWork(), model->monitor()};
  for (const auto& task : tasks) {
    if (task.isValid()) task.cancel();
  }
  for (const auto& task : tasks) {
    if (!task.isValid()) continue;
    try {
      co_await task.value();
    } catch (...) {
      // Its end, not its outcome, is awaited here.
    }
  }
}

// The operation of a command line; none for a line that is no command. Synchronous operations of
// the model are wrapped so that every command is awaited the same way.
std::optional<asio::awaitable<void>> operationFor(const std::shared_ptr<AppModel>& model, const std::string& line) {
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  auto now = [](std::function<void()> call) -> asio::awaitable<void> {
    call();
    co_return;
  };
  if (command == "reload") {
    std::optional<std::string> role;
    if (!rest.empty()) role = rest;
    return now([model, role] { model->reloadCertificate(role); });
  }
  if (!rest.empty()) return std::nullopt;
  if (command == "sign-in") return now([model] { model->signIn(); });
  if (command == "resume") return now([model] { model->resumeCertificate(); });
  if (command == "sign-out") return model->signOut();
  if (command == "pause") return model->pauseCertificate();
  if (command == "remove") return model->removeFromThisMac();
  return std::nullopt;
}

// Reads standard input a line at a time, until it ends or `wake` is signalled.
class LineReader {
public:
  LineReader(int input, int wake) : input_(input), wake_(wake) {}

  // None at the end of the input or when woken.
  std::optional<std::string> next() {
    for (;;) {
      const auto end = buffered_.find('\n');
      if (end != std::string::npos) {
        auto line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (ended_) {
        if (buffered_.empty()) return std::nullopt;
        return std::exchange(buffered_, std::string());
      }
      pollfd waits[2] = {{input_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (waits[1].revents != 0) return std::nullopt;
      if (waits[0].revents == 0) continue;
      char chunk[4096];
      const auto count = ::read(input_, chunk, sizeof chunk);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        ended_ = true;
        continue;
      }
      buffered_.append(chunk, static_cast<std::size_t>(count));
      // A line is a command, never a flood kept in memory.
      if (buffered_.size() > maximumLine && buffered_.find('\n') == std::string::npos) buffered_.clear();
    }
  }

private:
  static constexpr std::size_t maximumLine = 4096;
  int input_;
  int wake_;
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace

int runModelProgram(std::span<char* const> arguments, int input, std::ostream& out, std::ostream& err,
                    ModelProgramSeams seams) {
  const auto parsed = parse(arguments);
  if (!parsed) {
    err << modelProgramUsage;
    return 2;
  }
  if (parsed->help) {
    out << modelProgramUsage;
    return 0;
  }
  // A reader of the output that went away must not end the program before it withdraws.
  ::signal(SIGPIPE, SIG_IGN);

  const platform::foundation::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    err << "corvanta-sign-model: cannot make its wake-up descriptor\n";
    return 1;
  }

  platform::runtime::Runtime runtime;
  std::function<void()> stopOpening;
  std::unique_ptr<AppWiring> wiring;
  std::shared_ptr<Printer> printer;
  AppModel::Subscription subscription;
  try {
    AppWiringOptions options{.places = parsed->places.places(), .openURL = {}, .activateApp = {}, .makeTransport = {}};
    options.makeTransport = seams.makeTransport;
    if (seams.openURL) {
      options.openURL = seams.openURL;
      stopOpening = seams.stopOpening;
    } else {
      auto opener = std::make_shared<platform::workspace::XdgURLOpener>(platform::workspace::XdgURLOpener::Options{
          parsed->browser.value_or("/usr/bin/xdg-open"), currentEnvironment(),
          platform::workspace::XdgURLOpener::defaultStartLimit});
      options.openURL = [opener](const boost::urls::url& url) { return opener->open(url.buffer()); };
      stopOpening = [opener] { opener->close(); };
    }
    onMain(runtime, [&] {
      wiring = std::make_unique<AppWiring>(runtime, std::move(options));
      printer = std::make_shared<Printer>(wiring->model(), out);
      subscription = wiring->model()->observe([printer](AppModel::Property property) { printer->changed(property); });
      printer->printAll();
    });
  } catch (const std::exception& error) {
    err << "corvanta-sign-model: " << error.what() << "\n";
    return 1;
  }
  auto model = wiring->model();
  asio::co_spawn(runtime.main(), model->start(), [](const std::exception_ptr&) {});

  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([fd = wake.get()](const boost::system::error_code& error, int) {
    if (!error) ::eventfd_write(fd, 1);
  });

  LineReader reader(input, wake.get());
  while (const auto line = reader.next()) {
    if (line->empty()) continue;
    if (*line == "quit") break;
    auto operation = operationFor(model, *line);
    if (!operation) {
      err << "corvanta-sign-model: unknown command \"" << oneLine(*line)
          << "\" (sign-in, sign-out, pause, resume, reload [ROLE], remove, quit)" << std::endl;
      continue;
    }
    awaitOnMain(runtime, std::move(*operation));
    onMain(runtime, [&] { printer->line("done: " + *line); });
  }

  signals.cancel();
  // A browser opener still waited for must not hold up the quit, nor a thread of the pool the
  // runtime joins at its end.
  if (stopOpening) stopOpening();
  awaitOnMain(runtime, windDown(model));
  // The model must go with the wiring, before the parts it uses.
  model.reset();
  onMain(runtime, [&] {
    subscription = AppModel::Subscription();
    printer.reset();
    wiring.reset();
  });
  return 0;
}

}  // namespace corvanta
