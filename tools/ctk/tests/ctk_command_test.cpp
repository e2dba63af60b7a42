/*
 * Tests runCtk in two ways: in process, with string streams and a socket-path callback, and as
 * built programs started through posix_spawn with their standard output and error captured. The
 * argument and help tests pass a callback that records whether it was called, so they prove that
 * bad arguments end the run before the host is sought. CtkWithHost starts a real TokenHostServer
 * over a FakeHostService in a runtime directory of its own. The list and sign commands therefore
 * travel a real connection, while the fake supplies the tokens and answers and records each
 * request and client name. Every failure is checked by its status and by its exact line on
 * standard error.
 */
#include "tools/ctk/ctk_command.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/tokenkit/client/token_host_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawn so that the spawned programs inherit this process's environment.
extern char** environ;

namespace corvanta::ctk {
namespace {

namespace tokenkit = platform::tokenkit;
namespace xpc = platform::xpc;
using platform::Bytes;

// Every usage error ends with this text after a semicolon, and the tests compare it byte for byte,
// so a change to ctk's usage line must change this too.
const std::string usageLine =
    "usage: ctk list | ctk sign --key KEY --algorithm ALG --digest HEX | ctk --help "
    "(ALG such as algid:sign:ECDSA:digest-X962:SHA256)";
// An algorithm ctk knows. runCtk checks that its digest is 32 bytes before the host is asked.
const std::string ecdsaSHA256 = "algid:sign:ECDSA:digest-X962:SHA256";

// What one run produced. The defaulted equality compares all three fields, so a single EXPECT_EQ
// checks the status and both streams at once.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// gtest prints this when an expectation on an Outcome fails, so a mismatch shows all three fields.
std::ostream& operator<<(std::ostream& stream, const Outcome& outcome) {
  return stream << "status " << outcome.status << ", out \"" << outcome.out << "\", err \"" << outcome.err << "\"";
}

// Gives runCtk fresh string streams, so out and err hold only what this one call wrote.
Outcome run(const std::vector<std::string>& arguments, const std::function<std::string()>& hostSocketPath) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = runCtk(arguments, out, err, hostSocketPath);
  return {status, out.str(), err.str()};
}

// Answers as the test says and records who asked.
class FakeHostService final : public tokenkit::TokenHostService {
public:
  // Each method takes mutex_, so the test can set answers and read requests while the server calls
  // into the service.
  std::vector<tokenkit::HostedToken> tokens() override {
    const std::lock_guard lock(mutex_);
    return tokens_;
  }
  // Records the client's name and a line of the form "key algorithm digest", with the digest in
  // lower-case hex, then returns whatever setAnswer stored last. For example, a digest typed as
  // "00FFab…" arrives as "00ffab…".
  tokenkit::Result<Bytes> sign(const tokenkit::TokenClient& client, const std::string& keyObjectID,
                               const std::string& algorithmID, const Bytes& digest) override {
    const std::lock_guard lock(mutex_);
    clientNames_.push_back(client.name);
    requests_.push_back(keyObjectID + " " + algorithmID + " " + platform::foundation::lowercaseHex(digest));
    return answer_;
  }
  // The fake keeps no state per client, so there is nothing to drop.
  void clientGone(std::uint64_t) override {}

  void setTokens(std::vector<tokenkit::HostedToken> tokens) {
    const std::lock_guard lock(mutex_);
    tokens_ = std::move(tokens);
  }
  void setAnswer(tokenkit::Result<Bytes> answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> clientNames() const {
    const std::lock_guard lock(mutex_);
    return clientNames_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<tokenkit::HostedToken> tokens_;
  // Defaults to empty bytes, so a sign sent before any setAnswer succeeds with an empty signature.
  tokenkit::Result<Bytes> answer_ = Bytes{};
  std::vector<std::string> requests_;
  std::vector<std::string> clientNames_;
};

// A runtime directory of its own under /tmp, so that socket paths fit their address.
class Runtime {
public:
  // temporary_ is declared before directory_, so it is constructed first and its path exists when
  // directory_ is made from it. Swapping the two fields would read a member that is not yet built.
  Runtime() : directory_(xpc::RuntimeDirectory::at(temporary_.path().string())) {}
  const xpc::RuntimeDirectory& directory() const { return directory_; }
  // Computes the path once and returns a callback that hands it back, in the shape that runCtk's
  // hostSocketPath takes.
  std::function<std::string()> socketPath() const {
    return [path = tokenkit::tokenHostSocketPath(directory_)] { return path; };
  }

private:
  platform::foundation::testing::TemporaryDirectory temporary_{"/tmp"};
  xpc::RuntimeDirectory directory_;
};

TEST(Ctk, ArgumentsThatAreNotACommandEndBeforeTheHostIsSought) {
  // 64 hex digits make 32 bytes, a SHA-256 digest. 130 zeros make 65 bytes, one over the 64-byte
  // limit.
  const std::string digest32(64, 'a');
  const std::string digest65(130, '0');
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  // Each row holds the arguments, the status and the exact standard error, and standard output
  // must stay empty. The rows fix the order of the checks: "sign --key" reports the missing value
  // before any missing option. The unknown algorithm "a" still has its digest checked for hex
  // digits, an even count and the 64-byte limit. A newline in a command name is printed as \n.
  const std::vector<Row> rows = {
      {{}, exitUsage, "ctk: no command given; " + usageLine + "\n"},
      {{"frobnicate"}, exitUsage, "ctk: unknown command \"frobnicate\"; " + usageLine + "\n"},
      {{"lis\nt"}, exitUsage, "ctk: unknown command \"lis\\nt\"; " + usageLine + "\n"},
      {{"list", "--all"}, exitUsage, "ctk: list takes no arguments; " + usageLine + "\n"},
      {{"sign"}, exitUsage, "ctk: sign needs --key; " + usageLine + "\n"},
      {{"sign", "--key", "k", "--digest", digest32}, exitUsage, "ctk: sign needs --algorithm; " + usageLine + "\n"},
      {{"sign", "--key", "k", "--algorithm", "a"}, exitUsage, "ctk: sign needs --digest; " + usageLine + "\n"},
      {{"sign", "--algorithm", "a", "--digest", digest32}, exitUsage, "ctk: sign needs --key; " + usageLine + "\n"},
      {{"sign", "--key"}, exitUsage, "ctk: --key needs a value; " + usageLine + "\n"},
      {{"sign", "--key", "", "--algorithm", "a", "--digest", digest32},
       exitUsage,
       "ctk: --key needs a value; " + usageLine + "\n"},
      {{"sign", "--key", "k", "--key", "j", "--algorithm", "a", "--digest", digest32},
       exitUsage,
       "ctk: --key given twice; " + usageLine + "\n"},
      {{"sign", "--key", "k", "--algorithm", "a", "--digest", digest32, "--colour", "red"},
       exitUsage,
       "ctk: unknown argument \"--colour\"; " + usageLine + "\n"},
      {{"sign", "--key", "k", "--algorithm", "a", "--digest", "abc"},
       exitInvalidDigest,
       "ctk: the digest has an odd number of hexadecimal digits\n"},
      {{"sign", "--key", "k", "--algorithm", "a", "--digest", "zz"},
       exitInvalidDigest,
       "ctk: the digest is not hexadecimal\n"},
      {{"sign", "--key", "k", "--algorithm", "a", "--digest", "0x00"},
       exitInvalidDigest,
       "ctk: the digest is not hexadecimal\n"},
      {{"sign", "--key", "k", "--algorithm", "a", "--digest", digest65},
       exitInvalidDigest,
       "ctk: the digest has 65 bytes; a digest has at most 64\n"},
      {{"sign", "--key", "k", "--algorithm", ecdsaSHA256, "--digest", std::string(128, 'a')},
       exitInvalidDigest,
       "ctk: the digest has 64 bytes; algid:sign:ECDSA:digest-X962:SHA256 takes a SHA-256 digest of 32 bytes\n"},
      {{"sign", "--key", "k", "--algorithm", ecdsaSHA256, "--digest", "ab"},
       exitInvalidDigest,
       "ctk: the digest has 1 bytes; algid:sign:ECDSA:digest-X962:SHA256 takes a SHA-256 digest of 32 bytes\n"},
      {{"sign", "--key", "k", "--algorithm", "algid:sign:ECDSA:digest-X962:SHA384", "--digest", digest32},
       exitInvalidDigest,
       "ctk: the digest has 32 bytes; algid:sign:ECDSA:digest-X962:SHA384 takes a SHA-384 digest of 48 bytes\n"},
      {{"sign", "--key", "k", "--algorithm", "algid:sign:RSA:digest-PKCS1v15:SHA512", "--digest", std::string(96, '0')},
       exitInvalidDigest,
       "ctk: the digest has 48 bytes; algid:sign:RSA:digest-PKCS1v15:SHA512 takes a SHA-512 digest of 64 bytes\n"},
      {{"--help", "sign"}, exitUsage, "ctk: --help takes no arguments; " + usageLine + "\n"},
      {{"help", "list"}, exitUsage, "ctk: help takes no arguments; " + usageLine + "\n"},
      {{"--HELP"}, exitUsage, "ctk: unknown command \"--HELP\"; " + usageLine + "\n"},
  };
  // Each row gets a callback that sets sought, and sought must stay false: runCtk rejects the
  // arguments before it asks for the socket path.
  for (const auto& row : rows) {
    bool sought = false;
    const auto outcome = run(row.arguments, [&] {
      sought = true;
      return std::string("/nonexistent/tokenhost");
    });
    // Streaming the expected error labels the failing row in gtest's message.
    EXPECT_EQ(outcome, (Outcome{row.status, "", row.err})) << row.err;
    EXPECT_FALSE(sought) << row.err;
  }
}

// The help is the same under its three names and names every command, option and algorithm a
// signature can be asked with, and how an ECDSA signature is printed.
TEST(Ctk, HelpExplainsTheCommandsTheAlgorithmsAndTheSignaturesForm) {
  // Holds the output of the first name, which every later name must match.
  std::optional<std::string> first;
  for (const auto* name : {"--help", "-h", "help"}) {
    SCOPED_TRACE(name);
    bool sought = false;
    const auto outcome = run({name}, [&] {
      sought = true;
      return std::string("/nonexistent/tokenhost");
    });
    EXPECT_FALSE(sought);
    EXPECT_EQ(outcome.status, exitSuccess);
    EXPECT_EQ(outcome.err, "");
    if (!first) first = outcome.out;
    EXPECT_EQ(outcome.out, *first);
  }
  // Fragments the help must contain. Their trailing spaces and newlines tie each one to its place
  // in a line or a table row.
  const std::vector<std::string> mentioned = {
      "ctk list\n", "ctk sign --key KEY --algorithm ALG --digest HEX\n", "--key KEY", "--algorithm ALG",
      "--digest HEX", "algid:sign:RSA:digest-PKCS1v15:SHA256 ", "algid:sign:RSA:digest-PKCS1v15:SHA384 ",
      "algid:sign:RSA:digest-PKCS1v15:SHA512 ", "algid:sign:ECDSA:digest-X962:SHA256 ",
      "algid:sign:ECDSA:digest-X962:SHA384 ", "algid:sign:ECDSA:digest-X962:SHA512 ", "SHA-384 digest, 48 bytes",
      "an ECDSA signature is printed\nDER-encoded", "  4  the token host is not running"};
  for (const auto& text : mentioned) EXPECT_NE(first->find(text), std::string::npos) << text;
  // Message algorithms are not what ctk signs: a ready digest is.
  EXPECT_EQ(first->find("message-"), std::string::npos);

  // A stream in a bad state stands for a standard output that cannot be written. Help must then
  // end with exitOutputFailed, not success.
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  EXPECT_EQ(runCtk({"--help"}, out, err, [] { return std::string("/nonexistent/tokenhost"); }), exitOutputFailed);
}

TEST(Ctk, AHostThatCannotBeReachedEndsWithItsOwnStatus) {
  // Nothing listens at this runtime's socket, so list must end as unreachable and name that exact
  // path.
  const Runtime runtime;
  const auto path = runtime.socketPath()();
  EXPECT_EQ(run({"list"}, runtime.socketPath()),
            (Outcome{exitHostUnreachable, "", "ctk: the token host is not running at " + path + "\n"}));

  // A directory others may write into could hold anyone's socket.
  const platform::foundation::testing::TemporaryDirectory open("/tmp");
  ::chmod(open.path().c_str(), 0755);
  // The path is built inside the callback, so the runtime directory's complaint about the
  // directory's mode is thrown inside runCtk. runCtk must turn it into exitHostUnreachable and a
  // line that names the directory.
  const auto outcome =
      run({"list"}, [&] { return tokenkit::tokenHostSocketPath(xpc::RuntimeDirectory::at(open.path().string())); });
  EXPECT_EQ(outcome.status, exitHostUnreachable);
  EXPECT_EQ(outcome.err, "ctk: runtime directory is open to other users: " + open.path().string() + "\n");
  EXPECT_EQ(outcome.out, "");
}

class CtkWithHost : public ::testing::Test {
protected:
  // server_ is optional so that each test picks its options when it starts the host, and so that
  // reset() can stop the host partway through a test.
  void start(tokenkit::TokenHostServerOptions options = {}) { server_.emplace(runtime_.directory(), service_, options); }
  // Runs ctk in process against this fixture's socket.
  Outcome ctk(const std::vector<std::string>& arguments) { return run(arguments, runtime_.socketPath()); }

  // runtime_ and service_ are declared before server_, so they are built before it and destroyed
  // after it. The server therefore never outlives the service or the directory it uses.
  Runtime runtime_;
  FakeHostService service_;
  std::optional<tokenkit::TokenHostServer> server_;
};

// One certificate and three keys: one that may sign and decrypt, one that decrypts and exchanges
// keys, and one with no abilities. Their labels carry a tab, a newline and non-printing bytes, to
// test how list escapes them.
tokenkit::HostedToken sampleToken() {
  tokenkit::KeychainKey signing;
  signing.objectID = "key:0123";
  signing.label = "Signing\tkey\n2";
  signing.canSign = true;
  signing.canDecrypt = true;
  // The decrypt constraint is false. The expected listing shows this key as "sign" only, even
  // though canDecrypt is set, so a false constraint hides that operation.
  signing.constraints = {{tokenkit::Operation::signData, tokenkit::Constraint{std::string("corvanta.totp.per-request.v1")}},
                         {tokenkit::Operation::decryptData, tokenkit::Constraint{false}}};
  tokenkit::KeychainKey exchange;
  exchange.objectID = "key:exchange";
  exchange.label = "Exchange";
  exchange.canDecrypt = true;
  exchange.canPerformKeyExchange = true;
  exchange.constraints = {{tokenkit::Operation::performKeyExchange, tokenkit::Constraint{true}}};
  tokenkit::KeychainKey idle;
  idle.objectID = "key:idle";
  idle.label = "Idle \xC2\x9B" "31m";
  // A certificate is not a key, and the listing leaves it out.
  tokenkit::KeychainCertificate certificate{"cert:0123", "Certificate", {}};
  // The second field, "0123", is what list prints as the token's own line.
  return {"ro.corvanta.sign.development.Token", "0123", {certificate, signing, exchange, idle}};
}

TEST_F(CtkWithHost, ListShowsEachTokenWithWhatItsKeysCanDo) {
  // The second token has no objects, so list prints just its line, "4567".
  service_.setTokens({sampleToken(), {"other.driver", "4567", {}}});
  start();
  // One line per token, then one line per key: a tab, the object ID, the label with control
  // characters escaped, and what the key can do, joined by commas, or "nothing".
  EXPECT_EQ(ctk({"list"}), (Outcome{exitSuccess,
                                    "0123\n"
                                    "\tkey:0123\tSigning\\tkey\\n2\tsign\n"
                                    "\tkey:exchange\tExchange\tdecrypt,key-exchange\n"
                                    "\tkey:idle\tIdle \\u009b31m\tnothing\n"
                                    "4567\n",
                                    ""}));
}

TEST_F(CtkWithHost, SignPrintsTheSignatureInLowerCaseHex) {
  service_.setAnswer(Bytes{0x30, 0x45, 0xAB, 0x00, 0xFF});
  start();
  // "00FFab" plus 58 ones is 64 mixed-case digits, or 32 bytes, as ECDSA with SHA-256 needs. The
  // options are given in an order of their own choosing.
  const std::string digest32 = "00FFab" + std::string(58, '1');
  // The bytes 30 45 AB 00 FF print as "3045ab00ff", with the zero byte keeping both its digits.
  EXPECT_EQ(ctk({"sign", "--digest", digest32, "--algorithm", ecdsaSHA256, "--key", "key:0123"}),
            (Outcome{exitSuccess, "3045ab00ff\n", ""}));
  EXPECT_EQ(service_.requests(),
            std::vector<std::string>{"key:0123 " + ecdsaSHA256 + " 00ffab" + std::string(58, '1')});
  // An algorithm ctk does not know is the host's to judge, with a digest of any length up to 64.
  for (const auto& digest : {std::string(128, 'f'), std::string("01")}) {
    // The unknown algorithm "a" reaches the host with both the 64-byte digest and the 1-byte
    // digest.
    EXPECT_EQ(ctk({"sign", "--key", "k", "--algorithm", "a", "--digest", digest}).status, exitSuccess) << digest;
  }
  // A 64-byte digest fits SHA-512, so this sign passes ctk's length check.
  EXPECT_EQ(ctk({"sign", "--key", "k", "--algorithm", "algid:sign:RSA:digest-PKCS1v15:SHA512", "--digest",
                 std::string(128, 'f')})
                .status,
            exitSuccess);
  // Four requests reached the host: the first sign, the two for "a" and the one for SHA-512.
  EXPECT_EQ(service_.requests().size(), 4U);
}

// Each token error in words a user understands, the token's own text where it gave one, and the
// code last; every one ends with the token's status.
TEST_F(CtkWithHost, EachTokenErrorSaysWhatItMeansOnOneLine) {
  using tokenkit::Error;
  using tokenkit::ErrorCode;
  // Each error the host returns, paired with the exact line expected. A known code without text
  // gets ctk's own wording, while the token's text takes its place when given, with any newline
  // escaped. Empty text counts as none. A code ctk does not know prints only its number, and known
  // codes add their name after the number.
  const std::vector<std::pair<Error, std::string>> rows = {
      {Error(ErrorCode::canceledByUser),
       "ctk: the request was cancelled: the prompt for the signing code was closed, cancelled or timed out "
       "(token error -4, canceledByUser)\n"},
      {Error(ErrorCode::authenticationFailed),
       "ctk: the signing code was refused: it is wrong or no longer valid (token error -5, authenticationFailed)\n"},
      {Error(ErrorCode::communicationError, std::string("The token could not reach the Corvanta companion app.")),
       "ctk: The token could not reach the Corvanta companion app. (token error -2, communicationError)\n"},
      {Error(ErrorCode::communicationError, std::string("The token session is no longer available.")),
       "ctk: The token session is no longer available. (token error -2, communicationError)\n"},
      {Error(ErrorCode::authenticationFailed, std::string("The code\nis wrong.")),
       "ctk: The code\\nis wrong. (token error -5, authenticationFailed)\n"},
      {Error(ErrorCode::communicationError, std::string()),
       "ctk: the token stopped answering before it gave a result (token error -2, communicationError)\n"},
      {Error(ErrorCode::communicationError),
       "ctk: the token stopped answering before it gave a result (token error -2, communicationError)\n"},
      {Error(ErrorCode::notImplemented),
       "ctk: the key does not sign with this algorithm, or its certificate may no longer be valid, or it does not "
       "sign at all (ctk --help lists the algorithms) (token error -1, notImplemented)\n"},
      {Error(ErrorCode::corruptedData),
       "ctk: the token's signature did not verify, so none is printed (token error -3, corruptedData)\n"},
      {Error(ErrorCode::objectNotFound),
       "ctk: no published key has this identifier (ctk list shows the keys) (token error -6, objectNotFound)\n"},
      {Error(ErrorCode::tokenNotFound),
       "ctk: the key's token is no longer available (ctk list shows the tokens) (token error -7, tokenNotFound)\n"},
      {Error(ErrorCode::badParameter),
       "ctk: the request was refused as invalid input, such as a digest whose length does not fit the algorithm "
       "(token error -8, badParameter)\n"},
      {Error(ErrorCode::authenticationNeeded),
       "ctk: the token still asked for a signing code after the ones given (token error -9, authenticationNeeded)\n"},
      {Error(12345, std::string("elsewhere")), "ctk: elsewhere (token error 12345)\n"},
      {Error(-10), "ctk: the token refused the request (token error -10)\n"},
  };
  // One server serves every row. setAnswer changes the answer to the next request.
  start();
  for (const auto& [error, line] : rows) {
    service_.setAnswer(error);
    // "00" is one byte under the unknown algorithm "a", so the request always reaches the host,
    // which answers with the row's error.
    EXPECT_EQ(ctk({"sign", "--key", "k", "--algorithm", "a", "--digest", "00"}), (Outcome{exitTokenError, "", line}));
  }
}

TEST_F(CtkWithHost, AConnectionTheHostEndsIsAFailedConnection) {
  tokenkit::TokenHostServerOptions options;
  options.ownEffectiveUID = ::geteuid() + 1;  // this process is a stranger to it
  // With the server believing its own user is another, ctk must report a failed connection, not an
  // unreachable host.
  start(options);
  const auto outcome = ctk({"list"});
  EXPECT_EQ(outcome.status, exitConnectionFailed);
  // Only the start of the message is fixed: rfind from position 0 checks for a prefix.
  EXPECT_EQ(outcome.err.rfind("ctk: the token host ended the connection", 0), 0U) << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

TEST_F(CtkWithHost, AResultThatCannotBeWrittenIsNoSuccess) {
  start();
  std::ostringstream out;
  // The host answers the sign, but out is bad, so ctk must return exitOutputFailed and explain on
  // err.
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  EXPECT_EQ(runCtk({"sign", "--key", "k", "--algorithm", "a", "--digest", "00"}, out, err, runtime_.socketPath()),
            exitOutputFailed);
  EXPECT_EQ(err.str(), "ctk: cannot write to standard output\n");
}

// ---- the programs themselves ----

std::string readAll(int descriptor) {
  // Reads until end of file, retrying any read a signal interrupted. A read error returns whatever
  // had been read so far.
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

// Runs the program with the arguments and its standard output and error captured.
Outcome runProgram(const std::vector<std::string>& command) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on its
  // standard output and error. Reading therefore reaches end of file once the child exits.
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  // argv points into command's strings, which outlive the spawn. posix_spawn does not search PATH,
  // so command[0] must be a path.
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has already closed its write ends, even when spawning failed. Otherwise readAll
  // would never see end of file.
  if (spawned != 0) throw std::runtime_error("cannot start " + command[0]);
  // Small outputs both: reading one to its end cannot block the other.
  Outcome outcome;
  outcome.out = readAll(out[0]);
  outcome.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches no expected status.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(CtkProgram, FailuresOfTheCommandLineEndTheProgramWithTheirStatus) {
  // The help that runCtk prints in process. The program must print the same bytes.
  const auto help = run({"--help"}, [] { return std::string("/nonexistent/tokenhost"); }).out;
  const std::vector<std::pair<std::vector<std::string>, Outcome>> rows = {
      {{CTK_EXECUTABLE}, {exitUsage, "", "ctk: no command given; " + usageLine + "\n"}},
      {{CTK_EXECUTABLE, "--help"}, {exitSuccess, help, ""}},
      {{CTK_EXECUTABLE, "-h"}, {exitSuccess, help, ""}},
      {{CTK_EXECUTABLE, "unknown"}, {exitUsage, "", "ctk: unknown command \"unknown\"; " + usageLine + "\n"}},
      {{CTK_EXECUTABLE, "sign", "--key", "k", "--algorithm", "a", "--digest", "abc"},
       {exitInvalidDigest, "", "ctk: the digest has an odd number of hexadecimal digits\n"}},
  };
  // CTK_EXECUTABLE is a macro defined at compile time with the path of the built ctk.
  for (const auto& [command, expected] : rows) EXPECT_EQ(runProgram(command), expected);
}

TEST_F(CtkWithHost, TheProgramListsAndSignsThroughTheHostWhichNamesItAfterItsExecutable) {
  service_.setTokens({sampleToken()});
  service_.setAnswer(Bytes{0xDE, 0xAD});
  start();
  const auto directory = runtime_.directory().path();
  // CTK_TEST_TOOL is run with the runtime directory ahead of ctk's arguments, so it reaches this
  // fixture's host.
  const auto listed = runProgram({CTK_TEST_TOOL, directory, "list"});
  EXPECT_EQ(listed.status, exitSuccess) << listed;
  EXPECT_EQ(listed.out.rfind("0123\n\tkey:0123\t", 0), 0U) << listed;
  EXPECT_EQ(runProgram({CTK_TEST_TOOL, directory, "sign", "--key", "key:0123", "--algorithm", "a", "--digest", "01"}),
            (Outcome{exitSuccess, "dead\n", ""}));
  // Only the sign run calls sign, and the host named that client after the executable file, not
  // after ctk.
  EXPECT_EQ(service_.clientNames(), std::vector<std::string>{"ctk_test_tool"});

  service_.setAnswer(tokenkit::Error(tokenkit::ErrorCode::canceledByUser));
  EXPECT_EQ(runProgram({CTK_TEST_TOOL, directory, "sign", "--key", "key:0123", "--algorithm", "a", "--digest", "01"}),
            (Outcome{exitTokenError, "",
                     "ctk: the request was cancelled: the prompt for the signing code was closed, cancelled or "
                     "timed out (token error -4, canceledByUser)\n"}));
  // Destroying the server stops the host, so the next list finds nothing listening.
  server_.reset();
  EXPECT_EQ(runProgram({CTK_TEST_TOOL, directory, "list"}).status, exitHostUnreachable);
}

}  // namespace
}  // namespace corvanta::ctk
