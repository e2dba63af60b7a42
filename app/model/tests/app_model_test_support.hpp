#pragma once

// Fakes of everything the app model talks to, and a fixture that runs the model on an io_context
// the test drives, with a manual clock for the monitor and a fixed date for certificates. Every
// fake answers at once from its script, or holds a call until the test settles it, so that a test
// can run the model's other operations while one waits.

#include "app/model/app_model.hpp"
#include "app/model/app_texts.hpp"
#include "app/model/token_integration.hpp"
#include "connection/certificate/certificate_profile.hpp"
#include "connection/sign_in/corvanta_endpoints.hpp"
#include "connection/service/certificate_mode.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/shared_result.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/security/testing/shared_test_keys.hpp"
#include "platform/security/testing/test_key.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvanta::testing {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Property = AppModel::Property;

// ---- Scripted calls ------------------------------------------------------------------------------

// One operation of a fake: counts its calls; answers with the result of the oldest hold not yet
// taken, else with the scripted error, else with the scripted value. A held call whose caller is
// cancelled ends with CancellationError, as the real services' waits do, unless the operation is
// one that never fails (then it waits for its answer).
template <typename T>
class Scripted {
public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit Scripted(std::function<Value()> answer = [] { return Value(); }, bool endsOnCancellation = true)
      : answer_(std::move(answer)), endsOnCancellation_(endsOnCancellation) {}

  void answer(Value value) {
    error_ = nullptr;
    answer_ = [value] { return value; };
  }
  template <typename Error>
  void fail(Error error) {
    error_ = std::make_exception_ptr(std::move(error));
  }
  void failWith(std::exception_ptr error) { error_ = std::move(error); }

  // The next call not yet answered by an earlier hold waits for this result.
  rt::SharedResult<T> hold() {
    rt::SharedResult<T> held;
    holds_.push_back(held);
    everyHold_.push_back(held);
    return held;
  }

  // Ends every held call the test left waiting, so that the waiting operations end too.
  void endHolds() {
    for (const auto& held : everyHold_) held.setError(std::make_exception_ptr(rt::CancellationError()));
  }

  int calls() const { return calls_; }

  boost::asio::awaitable<T> operator()() {
    ++calls_;
    if (!holds_.empty()) {
      auto held = holds_.front();
      holds_.pop_front();
      if (endsOnCancellation_) co_return co_await held.wait();
      co_return co_await held.waitIgnoringCancellation();
    }
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) co_return answer_();
  }

private:
  std::function<Value()> answer_;
  bool endsOnCancellation_;
  std::exception_ptr error_;
  std::deque<rt::SharedResult<T>> holds_;
  std::vector<rt::SharedResult<T>> everyHold_;
  int calls_ = 0;
};

// ---- Test data -----------------------------------------------------------------------------------

using Date = std::chrono::system_clock::time_point;
inline const Date today = std::chrono::sys_days{std::chrono::year{2031} / 6 / 15} + 12h;

inline PublicCertificate certificateValidUntil(Date notAfter, std::string usage = "document_signing",
                                               long serial = 1) {
  platform::security::testing::CertificateOptions options;
  options.notBefore = today - std::chrono::hours(24 * 30);
  options.notAfter = notAfter;
  options.serialNumber = serial;
  auto der = platform::security::testing::sharedTestKeys().p256.selfSignedCertificate(options);
  CertificateProfile profile(der);
  return PublicCertificate("cert-" + std::to_string(serial), std::move(usage), der, "", std::move(profile));
}

inline PublicCertificate usableCertificate() { return certificateValidUntil(today + std::chrono::hours(24 * 365)); }
inline PublicCertificate expiredCertificate() { return certificateValidUntil(today - 1h); }

inline CertificateCollection collectionOf(std::vector<PublicCertificate> certificates) {
  return CertificateCollection(CertificateMode::bestEffort, std::move(certificates));
}

inline AccountRole role(std::string id, bool personal = false) {
  return AccountRole(std::move(id), "Role " + id, std::nullopt, personal ? std::nullopt : std::optional<std::string>("Co"),
                     personal);
}

inline AccountProfile profileOf(std::string sub = "user-1") {
  return AccountProfile(std::move(sub), "Ada Lovelace", std::nullopt);
}

inline RoleAllowances allowancesOf(std::int64_t signatures) { return RoleAllowances(signatures, 10, 0, true); }

inline boost::urls::url urlOf(std::string_view text) { return boost::urls::url(boost::urls::parse_uri(text).value()); }

// ---- Fakes ---------------------------------------------------------------------------------------

class FakeSession final : public SignInSession {
public:
  explicit FakeSession(const rt::ContinuousClock& clock)
      : begin([&clock] { return SignInAttempt(clock); }), complete(), authorize([] { return true; }),
        loggingOut([] { return std::monostate(); }, false) {}

  boost::asio::awaitable<SignInAttempt> beginSignIn() override { return begin(); }
  boost::asio::awaitable<void> completeSignIn(platform::foundation::UUID, boost::urls::url callback) override {
    completedWith.push_back(callback);
    return complete();
  }
  boost::asio::awaitable<bool> canAuthorize() override { return authorize(); }
  boost::asio::awaitable<void> logout() override { return loggingOut(); }

  void endHolds() {
    begin.endHolds();
    complete.endHolds();
    authorize.endHolds();
    loggingOut.endHolds();
  }

  Scripted<SignInAttempt> begin;
  Scripted<void> complete;
  Scripted<bool> authorize;
  Scripted<void> loggingOut;
  std::vector<boost::urls::url> completedWith;
};

class FakeReceiver final : public CallbackReceiver {
public:
  boost::asio::awaitable<void> start() override { return starting(); }
  boost::asio::awaitable<boost::urls::url> waitForCallback() override { return callback.wait(); }
  boost::asio::awaitable<void> cancel() override {
    ++cancels;
    callback.setError(std::make_exception_ptr(rt::CancellationError()));
    co_return;
  }

  void endHolds() {
    starting.endHolds();
    callback.setError(std::make_exception_ptr(rt::CancellationError()));
  }

  Scripted<void> starting;
  rt::SharedResult<boost::urls::url> callback;
  int cancels = 0;
};

class FakeClient final : public AccountService {
public:
  boost::asio::awaitable<AccountProfile> account() override { return profile(); }
  boost::asio::awaitable<std::vector<AccountRole>> roles() override { return roleList(); }
  boost::asio::awaitable<CertificateCollection> certificates(std::string roleID) override {
    certificateRoles.push_back(roleID);
    return collection();
  }
  boost::asio::awaitable<RoleAllowances> allowances(std::string roleID) override {
    allowanceRoles.push_back(roleID);
    return allowance();
  }

  void endHolds() {
    profile.endHolds();
    roleList.endHolds();
    collection.endHolds();
    allowance.endHolds();
  }

  Scripted<AccountProfile> profile{[] { return profileOf(); }};
  Scripted<std::vector<AccountRole>> roleList{[] { return std::vector<AccountRole>{role("personal", true)}; }};
  Scripted<CertificateCollection> collection{[] { return collectionOf({usableCertificate()}); }};
  Scripted<RoleAllowances> allowance{[] { return allowancesOf(25); }};
  std::vector<std::string> certificateRoles;
  std::vector<std::string> allowanceRoles;
};

// Keeps what a real integration would have published, so a test sees a token left behind.
class FakeIntegration final : public TokenIntegration {
public:
  boost::asio::awaitable<TokenSigningActivity> ownerActivity() override { return activity(); }
  bool isConnected() const override { return connected; }

  boost::asio::awaitable<void> publishIdentity(PublicCertificate certificate, std::string accountID,
                                               std::string roleID) override {
    publishedWith.push_back({certificate.id(), accountID, roleID});
    co_await publish();
    published = true;
    connected = true;
  }
  boost::asio::awaitable<void> withdrawIdentity() override {
    co_await withdraw();
    published = false;
    connected = false;
  }
  boost::asio::awaitable<void> removeIntegration() override {
    co_await remove();
    published = false;
    connected = false;
  }
  void openLoginItemsSettings() override { ++loginItemsOpened; }

  struct Publication {
    std::string certificateID;
    std::string accountID;
    std::string roleID;
  };

  void endHolds() {
    activity.endHolds();
    publish.endHolds();
    withdraw.endHolds();
    remove.endHolds();
  }

  Scripted<TokenSigningActivity> activity;
  Scripted<void> publish;
  Scripted<void> withdraw{[] { return std::monostate(); }, false};
  Scripted<void> remove;
  bool connected = false;
  bool published = false;
  int loginItemsOpened = 0;
  std::vector<Publication> publishedWith;
};

// ---- The fixture ---------------------------------------------------------------------------------

class AppModelTest : public ::testing::Test {
public:
  // Declared first: outlives everything that posts to it.
  boost::asio::io_context io;
  rt::testing::ManualClock clock;
  Date now = today;

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(clock);
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FakeIntegration> integration = std::make_shared<FakeIntegration>();
  std::vector<std::shared_ptr<FakeReceiver>> receivers;
  // Every fake any model of the test used, to end what they hold at the end.
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<std::shared_ptr<FakeIntegration>> integrations;
  std::vector<std::shared_ptr<FakeReceiver>> allReceivers;

  // The platform as the fakes see it.
  bool installing = false;
  std::vector<pid_t> runningCopies;
  pid_t ownPID = 4242;
  int configurationsToRemove = 0;
  int removeAllCalls = 0;
  bool browserOpens = true;
  // When set, the browser comes back with this redirect as soon as it is opened.
  std::optional<boost::urls::url> browserReturns = urlOf(std::string(CorvantaEndpoints::redirect) + "?code=c");
  std::vector<boost::urls::url> opened;
  int activations = 0;
  // How long each platform function takes, as the real ones may block.
  std::chrono::milliseconds platformDelay{0};
  // Scripts each receiver the model makes.
  std::function<void(FakeReceiver&)> prepareReceiver;

  std::shared_ptr<AppModel> model;
  std::array<int, AppModel::propertyCount> notifications{};
  AppModel::Subscription subscription;

  void SetUp() override { makeModel(io.get_executor()); }

  // Operations still waiting on a hold keep the model alive through the hold; end them all.
  void TearDown() override {
    endAllHolds();
    settle();
  }

  void endAllHolds() {
    for (const auto& fake : sessions) fake->endHolds();
    for (const auto& fake : clients) fake->endHolds();
    for (const auto& fake : integrations) fake->endHolds();
    for (const auto& fake : allReceivers) fake->endHolds();
  }

  // A new model over new fakes, for the next row of a table.
  void fresh() {
    endAllHolds();
    settle();
    session = std::make_shared<FakeSession>(clock);
    client = std::make_shared<FakeClient>();
    integration = std::make_shared<FakeIntegration>();
    receivers.clear();
    installing = false;
    runningCopies.clear();
    configurationsToRemove = 0;
    removeAllCalls = 0;
    browserOpens = true;
    browserReturns = urlOf(std::string(CorvantaEndpoints::redirect) + "?code=c");
    opened.clear();
    activations = 0;
    prepareReceiver = nullptr;
    platformDelay = std::chrono::milliseconds(0);
    now = today;
    resetCounts();
    makeModel(io.get_executor());
  }

  void makeModel(boost::asio::any_io_executor blocking) {
    sessions.push_back(session);
    clients.push_back(client);
    integrations.push_back(integration);
    AppModelServices services{session, client,
                              [this](const SignInAttempt&) -> std::shared_ptr<CallbackReceiver> {
                                receivers.push_back(std::make_shared<FakeReceiver>());
                                allReceivers.push_back(receivers.back());
                                if (prepareReceiver) prepareReceiver(*receivers.back());
                                return receivers.back();
                              },
                              integration};
    AppPlatform platform{
        [this](const boost::urls::url& url) {
          std::this_thread::sleep_for(platformDelay);
          opened.push_back(url);
          if (browserOpens && browserReturns && !receivers.empty()) receivers.back()->callback.setValue(*browserReturns);
          return browserOpens;
        },
        [this] { ++activations; },
        [this](const std::string&) {
          std::this_thread::sleep_for(platformDelay);
          return runningCopies;
        },
        [this] { return ownPID; },
        [this] { return installing; },
        [this] {
          std::this_thread::sleep_for(platformDelay);
          ++removeAllCalls;
          return configurationsToRemove;
        }};
    AppModelEnvironment environment{io.get_executor(), std::move(blocking), &clock, [this] { return now; }};
    model = AppModel::create(std::move(services), std::move(platform), std::move(environment));
    subscription = model->observe([this](Property property) { ++notifications[static_cast<int>(property)]; });
  }

  int notified(Property property) const { return notifications[static_cast<int>(property)]; }
  void resetCounts() { notifications.fill(0); }

  // Runs everything that is ready now, until nothing is.
  void settle() {
    io.restart();
    io.poll();
  }

  // Starts an operation as a task of its own, as the window would, and lets it run as far as it can.
  rt::Task<void> launch(boost::asio::awaitable<void> operation) {
    auto task = rt::startTask(io.get_executor(), std::move(operation));
    settle();
    return task;
  }

  // Runs an operation to its end; fails the test when it is still waiting once nothing can run.
  void run(boost::asio::awaitable<void> operation) {
    auto task = launch(std::move(operation));
    ASSERT_TRUE(task.hasEnded()) << "the operation still waits";
  }

  // A model that has started, signed in and published the default certificate.
  void signedInAndPublished() {
    run(model->start());
    model->signIn();
    settle();
    ASSERT_TRUE(model->account().has_value());
    ASSERT_TRUE(model->tokenEnabled());
    ASSERT_FALSE(model->busy());
    resetCounts();
  }
};

}  // namespace corvanta::testing
