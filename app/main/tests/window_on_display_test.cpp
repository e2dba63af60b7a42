// The app's real window on a virtual X display (Xvfb) under a window manager that keeps the active
// window (openbox), driven by clicks and keys (xdotool), over the service stand-in, a browser
// stand-in reached through the desktop's opener, and the router's agent; and the desktop's active
// window read from the same display.
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/servicemanagement/app_service.hpp"
#include "platform/servicemanagement/testing/running_processes.hpp"
#include "platform/tokenkit/client/testing/token_host_programs.hpp"
#include "platform/tokenkit/file_token_kit.hpp"
#include "platform/workspace/system_workspace.hpp"
#include "platform/workspace/x11_frontmost_source.hpp"
#include "token-support/app/mac_foreground_hint_monitor.hpp"
#include "token-support/peers/token_peer_identity.hpp"
#include "token-support/wire/token_identity.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#ifdef HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvanta {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = platform::servicemanagement;
namespace ws = platform::workspace;
using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;

// Far beyond what a start, a sign-in or a quit takes on a busy machine; only a guard against a hang.
constexpr auto patience = 60s;

const std::string team = CORVANTA_TEAM_ID;

std::optional<fs::path> installedProgram(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Whether the process has ended (it waits, a zombie, for its parent to reap it).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The program's exit status once it ended by itself within the patience; -2 when it did not.
int statusAfterEnd(TestProgram& program) {
  if (!eventually([&] { return ended(program.pid()); }, patience)) return -2;
  return program.reap();
}

// What the window test program last said its window shows.
struct WindowView {
  struct Role {
    std::string id;
    bool selected = false;
    std::string text;
  };
  struct Place {
    int x = 0;
    int y = 0;
    // The name of the window it lies in, a key of windows.
    std::string window;
  };

  std::string status;
  bool card = false;
  bool attention = false;
  std::string error;
  std::vector<Role> roles;
  std::string subject;
  std::string serial;
  std::string removal;
  bool preparing = false;
  // The X window of each window shown: the main window, sheets and popups.
  std::map<std::string, std::string> windows;
  // Only those that can be pressed.
  std::map<std::string, Place> buttons;
  // The control with the keyboard focus, and whether its picture shows the focus.
  std::string focus;
  bool focusShown = false;

  std::optional<Role> selectedRole() const {
    for (const auto& role : roles) {
      if (role.selected) return role;
    }
    return std::nullopt;
  }
};

// The window test program, and what it reports of its window.
class RunningApp {
public:
  explicit RunningApp(std::vector<std::string> command) : program_(std::move(command), true) {}

  pid_t pid() const { return program_.pid(); }
  TestProgram& program() { return program_; }

  // Reads the reports until one satisfies `condition`; the last one read otherwise.
  WindowView waitFor(const std::function<bool(const WindowView&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = program_.nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with("view ")) {
        next_ = WindowView{};
        std::string rest = line->substr(5);
        const auto field = [&rest](const std::string& name, const std::string& following) {
          const auto start = rest.find(name + "=");
          const auto end = following.empty() ? std::string::npos : rest.find(" " + following + "=", start);
          return rest.substr(start + name.size() + 1, end == std::string::npos ? end : end - start - name.size() - 1);
        };
        next_.status = field("status", "card");
        next_.card = field("card", "attention") == "1";
        next_.attention = field("attention", "error") == "1";
        next_.error = field("error", "");
      } else if (line->starts_with("role ")) {
        std::istringstream fields(line->substr(5));
        WindowView::Role role;
        int selected = 0;
        fields >> role.id >> selected;
        role.selected = selected == 1;
        std::getline(fields >> std::ws, role.text);
        next_.roles.push_back(role);
      } else if (line->starts_with("subject ")) {
        next_.subject = line->substr(8);
      } else if (line->starts_with("serial ")) {
        next_.serial = line->substr(7);
      } else if (line->starts_with("removal ")) {
        std::istringstream fields(line->substr(8));
        int preparing = 0;
        fields >> next_.removal >> preparing;
        next_.preparing = preparing == 1;
      } else if (line->starts_with("window ")) {
        std::istringstream fields(line->substr(7));
        std::string name;
        fields >> name >> next_.windows[name];
      } else if (line->starts_with("button ")) {
        std::istringstream fields(line->substr(7));
        std::string name;
        WindowView::Place place;
        fields >> name >> place.x >> place.y >> place.window;
        next_.buttons[name] = place;
      } else if (line->starts_with("focus ")) {
        std::istringstream fields(line->substr(6));
        int shows = 0;
        fields >> next_.focus >> shows;
        next_.focusShown = shows == 1;
      } else if (*line == "shown") {
        view_ = next_;
        if (condition(view_)) return view_;
      }
    }
    ADD_FAILURE() << "the window never showed what was awaited; last: status=" << view_.status
                  << " card=" << view_.card << " attention=" << view_.attention << " error=" << view_.error
                  << " windows=" << view_.windows.size() << " buttons=" << [this] {
                       std::string names;
                       for (const auto& [name, place] : view_.buttons) names += name + ",";
                       return names;
                     }();
    return view_;
  }

private:
  TestProgram program_;
  WindowView next_;
  WindowView view_;
};

class WindowOnDisplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"Xvfb", "openbox", "xdotool"}) {
      if (!installedProgram(name)) {
        GTEST_SKIP() << name << " is not installed (scripts/install-deps installs xvfb, openbox and xdotool)";
      }
    }
    for (const char* name : {"home", "run", "state", "xdg", "bin", "wm"}) {
      fs::create_directory(temporary.path() / name);
      fs::permissions(temporary.path() / name, fs::perms::owner_all);
    }
    // The display's number, written by the server once it accepts clients.
    display.emplace(std::vector<std::string>{installedProgram("Xvfb")->string(), "-displayfd", "1", "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                    true);
    const auto number = display->nextLine(patience);
    ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
    displayName = ":" + *number;
    windowManager.emplace(withDisplay({installedProgram("openbox")->string(), "--sm-disable"}), true);
    ASSERT_TRUE(eventually([&] { return xdotool({"get_desktop"}).status == 0; }, patience))
        << "the window manager never took the display";

    std::vector<std::string> serviceCommand{STAND_IN_SERVICE, "--ca-file", authority().string(), "--port", "0"};
    const auto extra = serviceArguments();
    serviceCommand.insert(serviceCommand.end(), extra.begin(), extra.end());
    service.emplace(serviceCommand);
    const auto listening = service->expect("listening", patience);
    servicePort = listening.substr(listening.rfind(':') + 1);

    writeRouterPropertyList();
    writeBrowserOpener();
  }

  // What the stand-in serves beyond its one personal role.
  virtual std::vector<std::string> serviceArguments() const { return {}; }

  void TearDown() override {
    if (HasFailure()) {
      std::ifstream errors(appErrors());
      std::cerr << "The app's errors:\n" << errors.rdbuf() << "\n";
    }
    for (const pid_t pid : sm::testing::runningProcessesWithArgument(marker().string())) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> withDisplay(std::vector<std::string> command) const {
    std::vector<std::string> full{"/usr/bin/env",
                                  "DISPLAY=" + displayName,
                                  "HOME=" + (temporary.path() / "wm").string(),
                                  "XDG_CONFIG_HOME=" + (temporary.path() / "wm").string(),
                                  "XDG_CACHE_HOME=" + (temporary.path() / "wm").string(),
                                  "XDG_RUNTIME_DIR=" + (temporary.path() / "xdg").string(),
                                  "XDG_SESSION_TYPE=x11",
                                  "PATH=" + (temporary.path() / "bin").string() + ":/usr/bin:/bin",
                                  "QT_QPA_PLATFORM=xcb"};
    full.insert(full.end(), command.begin(), command.end());
    return full;
  }

  TestProgram::Outcome xdotool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), installedProgram("xdotool")->string());
    return TestProgram::run(withDisplay(std::move(arguments)), patience);
  }

  // The app, its errors appended to a file of the test's. The desktop's message bus library, which
  // Qt loads on a display, keeps a buffer to the end of the process that the leak checker of a
  // sanitizer build would report as the app's.
  // GTK, which Qt's GTK platform theme starts, keeps what it allocates through GLib to the end too.
  std::vector<std::string> appCommand() const {
    std::ofstream(temporary.path() / "leaks.supp") << "leak:libdbus-1.so\nleak:libglib-2.0.so\n";
    return withDisplay({"/usr/bin/env", "QT_QPA_PLATFORMTHEME=" + platformTheme,
                        "LSAN_OPTIONS=suppressions=" + (temporary.path() / "leaks.supp").string(),
                        "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>'" + appErrors().string() + "'", WINDOW_TEST_APP, "--places", temporary.path().string(), "--service-port", servicePort,
                        "--ca-file", authority().string()});
  }

  // The app's main window, as the window manager knows it: by its process and its title.
  std::string windowOf(pid_t pid) const {
    std::string window;
    eventually([&] {
      const auto found = xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                                  "^Corvanta Sign$"});
      std::istringstream lines(found.output);
      return static_cast<bool>(std::getline(lines, window)) && !window.empty();
    }, patience);
    return window;
  }

  // Clicks the button in the window the report places it in.
  void click(const WindowView& view, const std::string& button) const {
    ASSERT_TRUE(view.buttons.contains(button)) << button << " is not shown";
    const auto& place = view.buttons.at(button);
    ASSERT_TRUE(view.windows.contains(place.window)) << "no window " << place.window << " was reported";
    const auto& window = view.windows.at(place.window);
    // The menu is a popup, which the window manager does not manage or activate; it holds the
    // pointer while it is open. The picker activates itself when it opens, and closes when
    // another window is activated.
    if (place.window != "moreMenu" && place.window != "rolePicker") {
      ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);
    }
    ASSERT_EQ(xdotool({"mousemove", "--window", window, std::to_string(place.x), std::to_string(place.y), "click", "1"})
                  .status,
              0);
  }

  // What a window's close button does: asks the window manager to close the window, which asks
  // the app.
  void requestClose(const std::string& window) const {
#ifdef HAVE_XCB
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(displayName.c_str(), nullptr), xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(connection.get()), 0);
    const std::string atomName = "_NET_CLOSE_WINDOW";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection.get(),
                              xcb_intern_atom(connection.get(), 0, uint16_t(atomName.size()), atomName.c_str()),
                              nullptr),
        std::free);
    ASSERT_NE(atom, nullptr);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(std::stoul(window));
    message.type = atom->atom;
    message.data.data32[0] = XCB_CURRENT_TIME;
    // From a pager or a task bar, as the window manager's own close button acts for the user.
    message.data.data32[1] = 2;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
    xcb_send_event(connection.get(), 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    ASSERT_GT(xcb_flush(connection.get()), 0);
#else
    (void)window;
    GTEST_SKIP() << "this build has no libxcb to ask the window manager";
#endif
  }

  fs::path authority() const { return temporary.path() / "authority.pem"; }
  fs::path marker() const { return temporary.path() / "installing"; }
  fs::path appErrors() const { return temporary.path() / "app-errors.log"; }
  fs::path openedLog() const { return temporary.path() / "opened.log"; }
  sm::ServicePaths paths() const {
    return {temporary.path() / "Corvanta Sign.app", temporary.path() / "state", temporary.path() / "run"};
  }

  void writeRouterPropertyList() const {
    fs::create_directories(paths().launchAgentsDirectory());
    std::ofstream(paths().launchAgentsDirectory() / "SessionRouter.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>Label</key><string>ro.corvanta.sign.development.SessionRouter</string>"
           "<key>Program</key><string>" ROUTER_AGENT "</string>"
           "<key>ProgramArguments</key><array><string>CorvantaSessionRouter</string><string>"
        << marker().string() << "</string><string>" << (temporary.path() / "run").string()
        << "</string></array><key>MachServices</key><dict><key>" << TokenPeerIdentity::registrationServiceName(team)
        << "</key><true/><key>" << TokenPeerIdentity::directoryServiceName(team) << "</key><true/></dict></dict></plist>";
  }

  // The desktop's opener, which the app's desktop services find on the search path: notes the
  // address and hands it to the browser stand-in, with the build's identity provider moved onto
  // the stand-in's port as a name server of the test's would do.
  void writeBrowserOpener() const {
    const std::string issuer(CorvantaEndpoints::issuer());
    const auto origin = issuer.substr(0, issuer.find('/', std::string("https://").size()));
    const auto opener = temporary.path() / "bin/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << openedLog().string() << "'\n"
                          << "case \"$1\" in '" << origin << "/'*) ;; *) exit 1 ;; esac\n"
                          << "exec '" BROWSER_STAND_IN "' --ca-file '" << authority().string()
                          << "' \"https://localhost:" << servicePort << "${1#'" << origin << "'}\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }

  std::size_t configurations() const {
    const auto kit = platform::tokenkit::tokenKitBelow(temporary.path() / "home");
    const auto drivers = kit->driverConfigurations();
    const auto driver = drivers.find(std::string(TokenPeerIdentity::driverID));
    return driver == drivers.end() ? 0 : driver->second->tokenConfigurations().size();
  }
  // The certificates of the published token configurations, as the token's clients would read them.
  std::vector<platform::Bytes> publishedCertificates() const {
    std::vector<platform::Bytes> certificates;
    const auto kit = platform::tokenkit::tokenKitBelow(temporary.path() / "home");
    const auto drivers = kit->driverConfigurations();
    const auto driver = drivers.find(std::string(TokenPeerIdentity::driverID));
    if (driver == drivers.end()) return certificates;
    for (const auto& [name, configuration] : driver->second->tokenConfigurations()) {
      for (const auto& item : configuration->keychainItems()) {
        if (const auto* certificate = std::get_if<platform::tokenkit::KeychainCertificate>(&item)) {
          certificates.push_back(certificate->certificateDER);
        }
      }
    }
    return certificates;
  }
  sm::ServiceStatus agentStatus() const {
    return sm::AppService::agent(paths(), "SessionRouter.plist", sm::AgentOptions{}).status();
  }
  std::vector<pid_t> runningRouters() const {
    return sm::testing::runningProcessesWithArgument(marker().string());
  }

  // The desktop's platform theme the app is started with; none for Qt's own.
  std::string platformTheme;
  // Under /tmp: socket paths must fit in 108 bytes.
  TemporaryDirectory temporary{"/tmp"};
  std::optional<TestProgram> display;
  std::string displayName;
  std::optional<TestProgram> windowManager;
  std::optional<TestProgram> service;
  std::string servicePort;
};

// Whether Qt's GTK 3 platform theme is installed (scripts/install-deps installs it).
bool gtkThemeInstalled() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib", error)) {
    if (fs::exists(entry.path() / "qt6/plugins/platformthemes/libqgtk3.so")) return true;
  }
  return false;
}

bool verifies(const platform::Bytes& certificateDER, const platform::Bytes& digest, const platform::Bytes& signature) {
  const unsigned char* cursor = certificateDER.data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, long(certificateDER.size())),
                                                                X509_free);
  if (!certificate) return false;
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr), EVP_PKEY_CTX_free);
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Under each platform theme: Qt's own, and GTK's, which a GNOME session selects. GTK's builds its
// palette with a regular expression whose compiled code lies in anonymous executable memory of the
// app: the router must still take the app for itself, publish its certificate and let ctk sign
// through the token host.
class WindowUnderAThemeTest : public WindowOnDisplayTest, public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    platformTheme = GetParam();
    if (platformTheme == "gtk3" && !gtkThemeInstalled()) {
      GTEST_SKIP() << "Qt's GTK 3 platform theme is not installed (scripts/install-deps installs qt6-gtk-platformtheme)";
    }
    WindowOnDisplayTest::SetUp();
  }
  void TearDown() override {
    if (host) {
      host->signal(SIGTERM);
      host->reap();
    }
    WindowOnDisplayTest::TearDown();
  }

  // A signature of the digest by the published certificate's key through ctk, the token host and
  // its extension, the code typed at the prompt being the one the stand-in announced; none, with
  // the errors in `failure`, when there is none.
  std::optional<platform::Bytes> signThroughCtk(const platform::Bytes& certificateDER, const platform::Bytes& digest,
                                                std::string& failure) {
    namespace tk = platform::tokenkit::testing;
    const auto run = temporary.path() / "run";
    fs::create_directory(temporary.path() / "drivers");
    const auto extension = temporary.path() / "extension";
    std::ofstream(extension) << "#!" END_TO_END_EXTENSION " " << run.string() << "\n";
    fs::permissions(extension, fs::perms::owner_all);
    std::ofstream(temporary.path() / "drivers" / (std::string(TokenPeerIdentity::driverID) + ".json"))
        << "{\"executable\":\"" << extension.string() << "\",\"principal\":\"CorvantaTokenDriver\"}";
    if (!tk::startHostDaemon(host, CTK_HOSTD_TEST_TOOL,
                             {run.string(), (temporary.path() / "home").string(),
                              (temporary.path() / "drivers").string(), (temporary.path() / "pinentry").string()},
                             patience)) {
      failure = "the token host never listened";
      return std::nullopt;
    }
    const auto key = TokenIdentity(platform::foundation::UUID::random(), certificateDER).keyObjectID();
    // The code the stand-in announced after it listened, which the prompt's user types.
    std::optional<std::string> code;
    while (!code) {
      const auto line = service->nextLine(patience);
      if (!line) break;
      if (line->starts_with("code ")) code = line->substr(5);
    }
    if (!code) {
      failure = "the stand-in announced no code";
      return std::nullopt;
    }
    tk::writeScriptedPinentry(temporary.path() / "pinentry", SCRIPTED_PINENTRY, temporary.path() / "pinentry.log",
                              "reply\nD " + *code + "\nOK\n");
    const auto outcome = tk::runClient(CTK_TEST_TOOL, run.string(),
                                       {"sign", "--key", key, "--algorithm", "algid:sign:ECDSA:digest-X962:SHA256",
                                        "--digest", platform::foundation::lowercaseHex(digest)},
                                       patience);
    if (outcome.status != 0) {
      failure = outcome.errors;
      return std::nullopt;
    }
    auto text = outcome.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return platform::foundation::hexDecoded(text);
  }

  std::optional<TestProgram> host;
};

INSTANTIATE_TEST_SUITE_P(Themes, WindowUnderAThemeTest, ::testing::Values("", "gtk3"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("QtsOwn") : info.param;
                         });

TEST_P(WindowUnderAThemeTest, SignsInThroughTheBrowserSignsAndQuitsWithTheTokenWithdrawnAndTheAgentStopped) {
  RunningApp app(appCommand());
  auto view = app.waitFor([](const WindowView& view) { return view.buttons.contains("signInButton"); });
  EXPECT_EQ(view.status, "Connect to Corvanta");
  EXPECT_FALSE(view.card);
  const auto window = windowOf(app.pid());
  ASSERT_FALSE(window.empty()) << "no window named Corvanta Sign of the app's process";

  EXPECT_EQ(view.windows["mainWindow"], window);
  click(view, "signInButton");
  view = app.waitFor([](const WindowView& view) { return view.card && !view.attention && view.status == "-"; });
  EXPECT_EQ(view.error, "-");
  // Signed in with the pointer: the focus fell elsewhere when the button went, and shows nowhere.
  EXPECT_FALSE(view.focusShown) << view.focus << " wears a focus ring after a sign-in by the pointer";
  // The ready state offers no primary action: only the menu, the certificate's details and the
  // footer's help.
  EXPECT_TRUE(view.buttons.contains("moreButton"));
  for (const auto& [name, position] : view.buttons) {
    EXPECT_TRUE(name == "moreButton" || name == "detailsButton" || name == "helpButton" || name == "accountButton")
        << name << " is shown in the ready state";
  }
  // The address went through the desktop's opener, to the build's identity provider.
  std::ifstream opened(openedLog());
  std::string address;
  ASSERT_TRUE(std::getline(opened, address)) << "the desktop's opener was never started";
  EXPECT_TRUE(address.starts_with(std::string(CorvantaEndpoints::issuer()) + "/protocol/openid-connect/auth?"))
      << address;
  EXPECT_EQ(configurations(), 1U);
  EXPECT_EQ(agentStatus(), sm::ServiceStatus::enabled);
  EXPECT_EQ(runningRouters().size(), 1U);

  // The sign-in completed in the browser: the window came back to the front.
  EXPECT_EQ(xdotool({"getactivewindow"}).output, window + "\n");
  if (!platformTheme.empty()) {
    std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
    EXPECT_NE(mapped.find("/libqgtk" + platformTheme.substr(3) + ".so"), std::string::npos)
        << "the app runs without the theme";
  }

  // ctk signs with the published certificate's key.
  const auto certificates = publishedCertificates();
  ASSERT_EQ(certificates.size(), 1U);
  const platform::Bytes digest(32, 0x5A);
  std::string failure;
  const auto signature = signThroughCtk(certificates.at(0), digest, failure);
  ASSERT_TRUE(signature) << failure;
  EXPECT_TRUE(verifies(certificates.at(0), digest, *signature));

  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);
  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+q"}).status, 0);
  EXPECT_EQ(statusAfterEnd(app.program()), 0);
  EXPECT_EQ(configurations(), 0U);
  EXPECT_EQ(agentStatus(), sm::ServiceStatus::notRegistered);
  EXPECT_TRUE(eventually([&] { return runningRouters().empty(); }, patience)) << "the router still runs";
}

// Quitting while a sheet is open, by the shortcut and by the main window's close button: the app
// ends with status 0 and everything withdrawn.
TEST_F(WindowOnDisplayTest, QuitsWithEachSheetOpenByTheShortcutAndTheCloseButton) {
  const std::pair<const char*, const char*> sheets[] = {
      {"certificateDetailsSheet", "detailsButton"},
      {"helpSheet", "helpButton"},
      {"removalSheet", "menu:removeFromHere"},
  };
  for (const auto& [sheet, opener] : sheets) {
    for (const bool shortcut : {true, false}) {
      SCOPED_TRACE(std::string(sheet) + (shortcut ? " ctrl+q" : " close button"));
      RunningApp app(appCommand());
      auto view = app.waitFor([](const WindowView& view) { return view.buttons.contains("signInButton"); });
      click(view, "signInButton");
      view = app.waitFor([](const WindowView& view) {
        return view.card && !view.attention && view.status == "-" && view.buttons.contains("detailsButton");
      });
      ASSERT_TRUE(eventually([&] { return configurations() == 1U; }, patience));
      const auto window = view.windows.at("mainWindow");
      if (std::string(opener).starts_with("menu:")) {
        click(view, "moreButton");
        view = app.waitFor([&](const WindowView& view) { return view.buttons.contains(opener); });
      }
      click(view, opener);
      view = app.waitFor([&](const WindowView& view) { return view.windows.contains(sheet); });
      ASSERT_TRUE(view.windows.contains(sheet));
      if (shortcut) {
        ASSERT_EQ(xdotool({"windowactivate", "--sync", view.windows.at(sheet)}).status, 0);
        ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+q"}).status, 0);
      } else {
        requestClose(window);
      }
      EXPECT_EQ(statusAfterEnd(app.program()), 0);
      EXPECT_EQ(configurations(), 0U);
      EXPECT_EQ(agentStatus(), sm::ServiceStatus::notRegistered);
      EXPECT_TRUE(eventually([&] { return runningRouters().empty(); }, patience)) << "the router still runs";
      if (HasFailure()) return;
    }
  }
}

// Presses keys until the focus moves; the view then.
WindowView tabbed(RunningApp& app, const std::string& from, const std::function<TestProgram::Outcome()>& press) {
  EXPECT_EQ(press().status, 0);
  return app.waitFor([&](const WindowView& view) { return !view.focus.empty() && view.focus != from; });
}

// The keyboard reaches every control: Tab moves the focus to each, the focused one shows it, and
// Return presses it.
TEST_F(WindowOnDisplayTest, TabReachesEachControlShowsItsFocusAndReturnPressesIt) {
  RunningApp app(appCommand());
  auto view = app.waitFor([](const WindowView& view) { return view.buttons.contains("signInButton"); });
  const auto window = windowOf(app.pid());
  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);
  ASSERT_EQ(xdotool({"mousemove", "0", "0"}).status, 0);
  // Opened, the window holds the focus itself: no control wears a ring before the keyboard moves it.
  EXPECT_EQ(view.focus, "mainWindow");
  const auto tab = [&] { return xdotool({"key", "--clearmodifiers", "Tab"}); };
  const auto visitAll = [&](const std::set<std::string>& controls) {
    std::map<std::string, bool> seen;
    for (int press = 0; press < 12 && seen.size() < controls.size(); ++press) {
      view = tabbed(app, view.focus, tab);
      if (controls.contains(view.focus)) seen[view.focus] = view.focusShown;
    }
    for (const auto& control : controls) {
      EXPECT_TRUE(seen.contains(control)) << control << " never took the focus";
      EXPECT_TRUE(seen[control]) << control << " took the focus without showing it";
    }
  };
  const auto focusOn = [&](const std::string& control) {
    for (int press = 0; press < 12 && view.focus != control; ++press) view = tabbed(app, view.focus, tab);
    ASSERT_EQ(view.focus, control);
  };
  const auto key = [&](const char* name) { return xdotool({"key", "--clearmodifiers", name}); };

  visitAll({"signInButton", "moreButton", "helpButton"});
  focusOn("signInButton");
  ASSERT_EQ(key("Return").status, 0);
  view = app.waitFor([](const WindowView& view) {
    return view.card && view.status == "-" && view.buttons.contains("detailsButton");
  });
  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);

  visitAll({"moreButton", "detailsButton", "helpButton"});
  focusOn("detailsButton");
  ASSERT_EQ(key("Return").status, 0);
  view = app.waitFor([](const WindowView& view) { return view.windows.contains("certificateDetailsSheet"); });
  // The sheet's own default button takes Return: "Done" closes it.
  ASSERT_EQ(xdotool({"windowactivate", "--sync", view.windows.at("certificateDetailsSheet")}).status, 0);
  ASSERT_EQ(key("Return").status, 0);
  view = app.waitFor([](const WindowView& view) { return !view.windows.contains("certificateDetailsSheet"); });
  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);

  focusOn("helpButton");
  ASSERT_EQ(key("space").status, 0);
  view = app.waitFor([](const WindowView& view) { return view.windows.contains("helpSheet"); });
  ASSERT_EQ(xdotool({"windowactivate", "--sync", view.windows.at("helpSheet")}).status, 0);
  ASSERT_EQ(key("Return").status, 0);
  view = app.waitFor([](const WindowView& view) { return !view.windows.contains("helpSheet"); });
  ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);

  focusOn("moreButton");
  ASSERT_EQ(key("Return").status, 0);
  view = app.waitFor([](const WindowView& view) { return view.buttons.contains("menu:howToUse"); });
  ASSERT_EQ(key("Escape").status, 0);
  view = app.waitFor([](const WindowView& view) { return !view.buttons.contains("menu:howToUse"); });

  ASSERT_EQ(xdotool({"key", "--clearmodifiers", "ctrl+q"}).status, 0);
  EXPECT_EQ(statusAfterEnd(app.program()), 0);
  EXPECT_EQ(configurations(), 0U);
}

// A certificate's holder name and serial number, read apart from the app's own reader.
struct CertificateNames {
  std::string commonName;
  // The serial's octets as the certificate encodes them, in uppercase hexadecimal.
  std::string serial;
};

std::optional<CertificateNames> namesOf(const platform::Bytes& der) {
  const unsigned char* cursor = der.data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, long(der.size())),
                                                                X509_free);
  if (!certificate) return std::nullopt;
  CertificateNames names;
  char name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof name) < 0) {
    return std::nullopt;
  }
  names.commonName = name;
  // The encoded integer's content octets: OpenSSL keeps a serial's magnitude without the zero
  // octet that keeps a positive number whose top bit is set positive, and the app shows that
  // octet (about half of the stand-in's random serials have it).
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
  unsigned char* encoded = nullptr;
  const int encodedLength = i2d_ASN1_INTEGER(serial, &encoded);
  if (encodedLength <= 0) return std::nullopt;
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(encoded,
                                                                        [](unsigned char* bytes) { OPENSSL_free(bytes); });
  const unsigned char* content = encoded;
  long contentLength = 0;
  int tag = 0;
  int tagClass = 0;
  if (ASN1_get_object(&content, &contentLength, &tag, &tagClass, encodedLength) & 0x80) return std::nullopt;
  constexpr char digits[] = "0123456789ABCDEF";
  for (long index = 0; index < contentLength; ++index) {
    names.serial += digits[content[index] >> 4];
    names.serial += digits[content[index] & 0x0F];
  }
  return names;
}

// The stand-in also serves a company role, whose name needs escaping in a label and a button.
class WindowWithTwoRolesTest : public WindowOnDisplayTest {
protected:
  static constexpr const char* company = "Example & Co <Ltd>";

  std::vector<std::string> serviceArguments() const override { return {"--company-role", company}; }

  // The holder names of the published certificates, and the one serial when there is one.
  std::vector<CertificateNames> published() const {
    std::vector<CertificateNames> names;
    for (const auto& der : publishedCertificates()) {
      const auto read = namesOf(der);
      EXPECT_TRUE(read.has_value()) << "a published certificate is not one";
      if (read) names.push_back(*read);
    }
    return names;
  }

  // The text another client of the display reads from the clipboard.
  std::string clipboard() const {
    const auto read = TestProgram::run(
        withDisplay({installedProgram("xclip")->string(), "-selection", "clipboard", "-o"}), patience);
    return read.status == 0 ? read.output : std::string();
  }
};

TEST_F(WindowWithTwoRolesTest, SwitchesRoleCopiesTheSerialRemovesTheIntegrationAndQuits) {
  if (!installedProgram("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
  RunningApp app(appCommand());
  auto view = app.waitFor([](const WindowView& view) { return view.buttons.contains("signInButton"); });
  click(view, "signInButton");

  // Ready for the personal role, whose certificate is published; the other role is offered.
  view = app.waitFor([](const WindowView& view) {
    return view.card && view.status == "-" && view.roles.size() == 2 && view.buttons.contains("accountButton");
  });
  ASSERT_EQ(view.roles.size(), 2U);
  ASSERT_TRUE(view.roles.at(0).selected);
  EXPECT_EQ(view.roles.at(0).text, "Personal account");
  EXPECT_EQ(view.roles.at(1).text, std::string(company) + " \u00B7 signer");
  const auto personal = view.roles.at(0);
  const auto other = view.roles.at(1);
  const auto personalSubject = view.subject;
  ASSERT_TRUE(eventually([&] { return published().size() == 1; }, patience));
  EXPECT_EQ(published().at(0).commonName, "Alex Tester");

  // The picker below the account button, with a row for each role; the other one is chosen.
  click(view, "accountButton");
  view = app.waitFor([&](const WindowView& view) {
    return view.windows.contains("rolePicker") && view.buttons.contains("role:" + other.id) &&
           view.buttons.contains("role:" + personal.id);
  });
  EXPECT_EQ(view.buttons.at("role:" + other.id).window, "rolePicker");
  click(view, "role:" + other.id);
  view = app.waitFor([&](const WindowView& view) {
    const auto selected = view.selectedRole();
    return !view.windows.contains("rolePicker") && selected && selected->id == other.id && view.card &&
           view.subject != personalSubject && view.buttons.contains("detailsButton");
  });
  EXPECT_NE(view.subject.find(company), std::string::npos) << view.subject;
  ASSERT_TRUE(eventually([&] {
    const auto names = published();
    return names.size() == 1 && names.at(0).commonName != "Alex Tester";
  }, patience)) << "the other role's certificate was never published";
  const auto certificate = published().at(0);
  EXPECT_EQ(certificate.commonName, std::string("Alex Tester, ") + company);

  // The details of that certificate; its serial number copied to the display's clipboard.
  click(view, "detailsButton");
  view = app.waitFor([](const WindowView& view) {
    return view.windows.contains("certificateDetailsSheet") && view.buttons.contains("copySerialButton");
  });
  EXPECT_EQ(view.serial, certificate.serial);
  ASSERT_NE(clipboard(), certificate.serial) << "the clipboard held the serial before the copy";
  click(view, "copySerialButton");
  EXPECT_TRUE(eventually([&] { return clipboard() == certificate.serial; }, patience))
      << "the clipboard holds \"" << clipboard() << "\", not " << certificate.serial;
  click(view, "detailsDoneButton");
  view = app.waitFor([](const WindowView& view) {
    return !view.windows.contains("certificateDetailsSheet") && view.buttons.contains("moreButton");
  });

  // Removal from the menu: disconnected, the agent stopped and unregistered, nothing published;
  // the app still runs until it is told to quit.
  click(view, "moreButton");
  view = app.waitFor([](const WindowView& view) { return view.buttons.contains("menu:removeFromHere"); });
  click(view, "menu:removeFromHere");
  view = app.waitFor([](const WindowView& view) {
    return view.windows.contains("removalSheet") && view.buttons.contains("disconnectAndPrepareButton");
  });
  EXPECT_EQ(view.removal, "before");
  EXPECT_EQ(runningRouters().size(), 1U);
  click(view, "disconnectAndPrepareButton");
  view = app.waitFor([](const WindowView& view) {
    return view.removal == "after" && view.buttons.contains("removalQuitButton");
  });
  EXPECT_FALSE(view.preparing);
  EXPECT_EQ(configurations(), 0U);
  EXPECT_EQ(agentStatus(), sm::ServiceStatus::notRegistered);
  EXPECT_TRUE(eventually([&] { return runningRouters().empty(); }, patience)) << "the router still runs";
  EXPECT_FALSE(ended(app.pid())) << "the app ended before it was told to quit";

  click(view, "removalQuitButton");
  EXPECT_EQ(statusAfterEnd(app.program()), 0);
  EXPECT_EQ(configurations(), 0U);
  EXPECT_EQ(agentStatus(), sm::ServiceStatus::notRegistered);
}

// The hint monitor over the desktop's frontmost-window source of this display, on a main executor
// of the test's own.
class FrontmostWatch {
public:
  // Runs on the main executor and waits for it.
  template <typename Function>
  auto onMain(Function function) {
    return asio::post(main, asio::use_future(std::move(function))).get();
  }

  explicit FrontmostWatch(const std::string& display) {
    onMain([&] {
      workspace.emplace(main.get_executor(), [display](ws::FrontmostProcessSource::Activated activated) {
        return ws::openX11FrontmostSource(display, std::move(activated));
      });
      observer = workspace->addObserver([this](const ws::WorkspaceEvent& event) {
        if (event.kind != ws::WorkspaceEvent::Kind::didActivateApplication || !event.processIdentifier) return;
        const std::lock_guard lock(mutex);
        activated.push_back(*event.processIdentifier);
      });
      monitor.emplace(*workspace, [](pid_t, const MacForegroundHintMonitor::RecognizedBrowser&) { return false; });
      monitor->start();
    });
  }
  ~FrontmostWatch() {
    onMain([&] {
      monitor.reset();
      workspace->removeObserver(observer);
      workspace.reset();
    });
    keepRunning.reset();
    thread.join();
  }

  std::vector<pid_t> activations() {
    const std::lock_guard lock(mutex);
    return activated;
  }
  std::optional<pid_t> frontmost() {
    return onMain([&]() -> std::optional<pid_t> {
      const auto application = workspace->frontmostApplication();
      return application ? std::optional(application->processIdentifier) : std::nullopt;
    });
  }
  std::vector<std::optional<std::string>> recordedBundles() {
    return onMain([&] {
      std::vector<std::optional<std::string>> bundles;
      for (const auto& event : monitor->history().events()) bundles.push_back(event.attribution.observedBundleID());
      return bundles;
    });
  }

private:
  asio::io_context main;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{main.get_executor()};
  std::thread thread{[this] { main.run(); }};
  std::optional<ws::SystemWorkspace> workspace;
  ws::Workspace::ObserverToken observer{};
  std::optional<MacForegroundHintMonitor> monitor;
  std::mutex mutex;
  std::vector<pid_t> activated;
};

TEST_F(WindowOnDisplayTest, ActivatingAWindowIsRecordedWithItsProcess) {
  if (!ws::readsX11Displays()) GTEST_SKIP() << "this build reads no X11 display (no libxcb at build time)";
  RunningApp first(appCommand());
  auto view = first.waitFor([](const WindowView& view) { return view.buttons.contains("signInButton"); });
  const auto firstWindow = windowOf(first.pid());
  ASSERT_FALSE(firstWindow.empty());

  // A second copy of the app: a window of another process, which offers only to quit it.
  RunningApp second(appCommand());
  auto secondView = second.waitFor([](const WindowView& view) { return view.buttons.contains("quitThisCopyButton"); });
  EXPECT_EQ(secondView.status, "Corvanta Sign is already open");
  const auto secondWindow = windowOf(second.pid());
  ASSERT_FALSE(secondWindow.empty());

  FrontmostWatch watch(displayName);
  for (const auto& [window, pid] : {std::pair{secondWindow, second.pid()}, std::pair{firstWindow, first.pid()},
                                    std::pair{secondWindow, second.pid()}}) {
    SCOPED_TRACE(pid);
    ASSERT_EQ(xdotool({"windowactivate", "--sync", window}).status, 0);
    EXPECT_TRUE(eventually([&] { return watch.frontmost() == pid; }, patience));
    EXPECT_TRUE(eventually([&] {
      const auto activated = watch.activations();
      return !activated.empty() && activated.back() == pid;
    }, patience)) << "no activation of the process was reported";
  }
  // The monitor's history holds each of them, under the name the desktop knows the program by.
  const auto bundles = watch.recordedBundles();
  ASSERT_GE(bundles.size(), 3U);
  for (auto bundle = bundles.end() - 3; bundle != bundles.end(); ++bundle) {
    EXPECT_EQ(*bundle, fs::path(WINDOW_TEST_APP).filename().string());
  }

  // The blocked copy's own button ends it; a termination signal ends the first, each after its
  // quit controller's clean-up.
  click(secondView, "quitThisCopyButton");
  EXPECT_EQ(statusAfterEnd(second.program()), 0);
  first.program().signal(SIGTERM);
  EXPECT_EQ(statusAfterEnd(first.program()), 0);
  EXPECT_EQ(configurations(), 0U);
  EXPECT_EQ(agentStatus(), sm::ServiceStatus::notRegistered);
}

}  // namespace
}  // namespace corvanta
