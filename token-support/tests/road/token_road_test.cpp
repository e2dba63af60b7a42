// The token path across three real processes, each a program of its own with its own identity
// record and the production peer checks: the extension finds the app through the router, has it
// sign and gets the signature back.
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/runtime/testing/run_until.hpp"
#include "platform/xpc/runtime_directory.hpp"
#include "sign-core/signing_algorithm.hpp"
#include "sign-core/verification_key.hpp"
#include "token-support/extension/token_session_connection.hpp"
#include "token-support/wire/token_identity.hpp"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta {
namespace {

using platform::foundation::testing::TestProgram;
using platform::runtime::testing::hangLimit;

// The socket paths must stay within 108 bytes, so the runtime directory lies under /tmp.
class RoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Made before any program starts, so that none races another to create it.
    platform::xpc::RuntimeDirectory::at(runtimeDirectory());
  }

  std::string runtimeDirectory() const { return (temporary.path() / "run").string(); }

  // The road's programs as the tests run them: those of the build, or the unprivileged user's
  // copies of them once a test made them (before it runs as that user).
  void runTheProgramsAs(const platform::foundation::testing::UnprivilegedUser& user) {
    forUser.emplace(user, std::vector<std::filesystem::path>{ROAD_ROUTER, ROAD_APP, ROAD_EXTENSION});
  }
  std::string program(const char* built) const { return forUser ? (*forUser)(built) : built; }

  std::unique_ptr<TestProgram> startRouter() {
    auto router = std::make_unique<TestProgram>(std::vector<std::string>{program(ROAD_ROUTER), runtimeDirectory()});
    EXPECT_EQ(router->nextLine(hangLimit), "ready");
    return router;
  }

  // An app whose signer signs (or quits) as told, with the identity it published.
  std::pair<std::unique_ptr<TestProgram>, std::string> startApp(const std::string& behaviour) {
    auto app = std::make_unique<TestProgram>(std::vector<std::string>{program(ROAD_APP), runtimeDirectory(), behaviour});
    auto identity = app->expect("identity", hangLimit);
    return {std::move(app), std::move(identity)};
  }

  // One signature as the extension asks for it: "signature <hex>" or "failure <case>".
  std::string signThroughTheExtension(const std::string& identityJSON) {
    TestProgram extension(
        {program(ROAD_EXTENSION), runtimeDirectory(), identityJSON, platform::foundation::lowercaseHex(digest)});
    auto line = extension.nextLine(hangLimit);
    EXPECT_EQ(extension.reap(), 0);
    return line.value_or("no answer");
  }

  // Closes its standard input, which tells it to end, and returns its exit status.
  static int finish(TestProgram& program) {
    program.closeInput();
    return program.reap();
  }

  static ::testing::AssertionResult verifies(const std::string& line, const std::string& identityJSON,
                                             const platform::Bytes& digest) {
    if (!line.starts_with("signature ")) return ::testing::AssertionFailure() << line;
    const auto signature = platform::foundation::hexDecoded(line.substr(std::string("signature ").size()));
    if (!signature) return ::testing::AssertionFailure() << "not hexadecimal: " << line;
    const auto identity = TokenIdentity::decode(platform::bytesOf(identityJSON));
    try {
      VerificationKey::fromCertificateDER(identity.certificateDER())
          .verify(*signature, digest, SigningAlgorithm::ecdsaSHA256);
    } catch (const std::exception& error) {
      return ::testing::AssertionFailure() << "the signature does not verify: " << error.what();
    }
    return ::testing::AssertionSuccess();
  }

  const platform::Bytes digest = platform::Bytes(32, 0x3C);
  platform::foundation::testing::TemporaryDirectory temporary{"/tmp"};
  std::optional<platform::foundation::testing::ProgramsForUser> forUser;
};

TEST_F(RoadTest, TheExtensionFindsTheAppThroughTheRouterAndGetsASignatureOfTheCertificatesKey) {
  const auto router = startRouter();
  const auto [app, identity] = startApp("signs");
  ASSERT_EQ(app->nextLine(hangLimit), "registered");

  EXPECT_TRUE(verifies(signThroughTheExtension(identity), identity, digest));
  // One code, one signature: the next one is a request of its own and is served as well.
  EXPECT_TRUE(verifies(signThroughTheExtension(identity), identity, digest));

  // The app goes, and with its connection to the router its endpoint: nothing is found any more.
  EXPECT_EQ(finish(*app), 0);
  // The router learns of it from its own socket, a moment after the app has ended; until then
  // the extension reaches a listener that is gone.
  std::string answer;
  for (int attempt = 0; attempt < 50; ++attempt) {
    answer = signThroughTheExtension(identity);
    if (answer != "failure ownerUnavailable" && answer != "failure ownerReplyUnavailable") break;
  }
  EXPECT_EQ(answer, "failure endpointUnavailable");
  EXPECT_EQ(finish(*router), 0);
}

TEST_F(RoadTest, SignaturesAfterTheFirstOpenNoConnectionAndReadNoExecutable) {
  const auto router = startRouter();
  const auto [app, identity] = startApp("signs");
  ASSERT_EQ(app->nextLine(hangLimit), "registered");

  TestProgram extension(
      {ROAD_EXTENSION, runtimeDirectory(), identity, platform::foundation::lowercaseHex(digest), "4"});
  for (int signature = 0; signature < 4; ++signature) {
    EXPECT_TRUE(verifies(extension.nextLine(hangLimit).value_or("no answer"), identity, digest)) << signature;
  }
  // The first finds the app through the router, checking both and reading their programs and
  // its own; the counts are real.
  const auto first = extension.nextLine(hangLimit).value_or("no answer");
  EXPECT_TRUE(first.starts_with("first: connections 2 identities ")) << first;
  EXPECT_FALSE(first.ends_with(" reads 0")) << first;
  EXPECT_EQ(extension.nextLine(hangLimit), "later: connections 0 identities 0 reads 0");
  EXPECT_EQ(extension.reap(), 0);
  EXPECT_EQ(finish(*app), 0);
  EXPECT_EQ(finish(*router), 0);
}

TEST_F(RoadTest, AnAppThatQuitsWhileTheExtensionWaitsLeavesItWithOwnerUnavailable) {
  const auto router = startRouter();
  const auto [app, identity] = startApp("quits");
  ASSERT_EQ(app->nextLine(hangLimit), "registered");

  EXPECT_EQ(signThroughTheExtension(identity), "failure ownerUnavailable");
  EXPECT_EQ(app->reap(), 0) << "the app quit the moment it was asked to sign";
}

TEST_F(RoadTest, WithoutARouterTheAppCannotRegisterAndTheExtensionFindsNoEndpoint) {
  const auto [app, identity] = startApp("signs");
  EXPECT_EQ(app->nextLine(hangLimit), "refused unavailable");
  EXPECT_EQ(signThroughTheExtension(identity), "failure endpointUnavailable");
}

TEST_F(RoadTest, ASecondAppIsRefusedWhileTheFirstHoldsTheSlot) {
  const auto router = startRouter();
  const auto [first, firstIdentity] = startApp("signs");
  ASSERT_EQ(first->nextLine(hangLimit), "registered");
  const auto [second, secondIdentity] = startApp("signs");
  EXPECT_EQ(second->nextLine(hangLimit), "refused unavailable");

  // The slot is still the first app's: the extension reaches it, and a request for the second
  // app's identity is refused there rather than signed.
  EXPECT_TRUE(verifies(signThroughTheExtension(firstIdentity), firstIdentity, digest));
  EXPECT_EQ(signThroughTheExtension(secondIdentity), "failure requestChanged");
}

// A copy of an ordinary program of the user that carries the identity record and signature of a
// genuine one, added with objcopy, as an attacker makes it.
std::string impostorOf(const std::string& genuine, const std::string& plain, const std::filesystem::path& folder,
                       const std::string& name) {
  const auto copy = folder / name;
  std::filesystem::copy_file(plain, copy);
  std::vector<std::string> addSections{OBJCOPY_PROGRAM};
  for (const std::string section : {".corvanta_identity", ".corvanta_signature"}) {
    const auto dumped = (folder / (name + section)).string();
    const auto dump = TestProgram::run({OBJCOPY_PROGRAM, "--dump-section", section + "=" + dumped, genuine, folder / (name + ".scratch")},
                                       std::chrono::seconds(60));
    if (dump.status != 0) throw std::runtime_error("objcopy cannot dump " + section);
    addSections.insert(addSections.end(), {"--add-section", section + "=" + dumped});
  }
  addSections.push_back(copy.string());
  if (TestProgram::run(addSections, std::chrono::seconds(60)).status != 0) {
    throw std::runtime_error("objcopy cannot add the sections");
  }
  return copy.string();
}

// The attack run as an ordinary user, every program alike: impostors carrying the record and
// signature of the app and of the extension at each service that checks them. The router's
// ".Owner" refuses the impostor app, so it cannot take the slot; its ".Token" refuses the
// impostor extension, so it learns no endpoint and reaches no app; the genuine programs in the
// same run are served.
TEST_F(RoadTest, ImpostorsCarryingACopiedRecordAndSignatureAreRefusedAtEveryService) {
  const auto lookup = platform::foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const auto impostorApp = impostorOf(ROAD_APP, ROAD_PLAIN_APP, temporary.path(), "app");
  const auto impostorExtension = impostorOf(ROAD_EXTENSION, ROAD_PLAIN_EXTENSION, temporary.path(), "extension");
  platform::foundation::testing::handOver(temporary.path(), *lookup.user);
  runTheProgramsAs(*lookup.user);

  const auto run = platform::foundation::testing::runAs(*lookup.user, [&]() -> std::string {
    try {
      std::string report;
      const auto router = startRouter();
      {
        TestProgram impostor({impostorApp, runtimeDirectory(), "signs"});
        (void)impostor.expect("identity", hangLimit);
        const auto answer = impostor.nextLine(hangLimit).value_or("no answer");
        if (!answer.starts_with("refused ")) report += "the router's .Owner took the impostor app: " + answer + "\n";
      }
      const auto [app, identity] = startApp("signs");
      if (app->nextLine(hangLimit) != "registered") return report + "the genuine app was not registered";

      TestProgram impostor({impostorExtension, runtimeDirectory(), identity, platform::foundation::lowercaseHex(digest)});
      const auto answer = impostor.nextLine(hangLimit).value_or("no answer");
      if (!answer.starts_with("failure ")) report += "the impostor extension was served: " + answer + "\n";
      if (!verifies(signThroughTheExtension(identity), identity, digest)) report += "the genuine extension failed\n";
      return report;
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.report, "");
}


// Turns the program's last note into a loaded segment of `size` bytes of the file's sparse end:
// it still runs, its record and signature untouched, and a check that hashes everything loaded
// before it compares would read all of it.
void addSparseLoadedSegment(const std::filesystem::path& program, std::uint64_t size) {
  constexpr std::uint64_t page = 64 * 1024;
  const auto end = (std::filesystem::file_size(program) + page - 1) / page * page;
  {
    std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    bool turned = false;
    for (int index = header.e_phnum - 1; index >= 0 && !turned; --index) {
      const auto at =
          static_cast<std::streamoff>(header.e_phoff + static_cast<std::uint64_t>(index) * sizeof(Elf64_Phdr));
      Elf64_Phdr segment{};
      file.seekg(at);
      file.read(reinterpret_cast<char*>(&segment), sizeof segment);
      if (segment.p_type != PT_NOTE) continue;
      segment = Elf64_Phdr{PT_LOAD, PF_R, end, 0x40000000, 0x40000000, size, size, page};
      file.seekp(at);
      file.write(reinterpret_cast<const char*>(&segment), sizeof segment);
      turned = true;
    }
    if (!turned || !file) throw std::runtime_error("the program has no note to turn into a segment");
  }
  std::filesystem::resize_file(program, end + size);
}

// The flood as an ordinary user would run it: copies of an ordinary program carrying the
// extension's genuine record and signature and a sparse loaded segment of about 1 GB (just under
// the most a check would ever hash: the most work one connection could make it do) connect, eight
// at a time to each service flooded, each connection a new process and the copy's change time new
// each time (a chmod). Every one is refused; meanwhile the genuine extension signs through the
// router and the app, one signature after another, each whole signature within the time the
// router alone is given to answer (5 s; a signature takes a small part of it even on a machine
// whose every core is busy, and a service that hashes for the flood on a thread it serves peers
// on takes longer or fails). The flood stops by itself.
TEST_F(RoadTest, AFloodOfHugeImpostorsLeavesSigningServed) {
  const auto lookup = platform::foundation::testing::unprivilegedUser();
  if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
  const auto copy = std::filesystem::path(impostorOf(ROAD_EXTENSION, ROAD_FLOOD_CONNECTOR, temporary.path(), "flood"));
  addSparseLoadedSegment(copy, std::uint64_t{1000} << 20);
  platform::foundation::testing::handOver(temporary.path(), *lookup.user);
  runTheProgramsAs(*lookup.user);

  struct Row {
    const char* name;
    bool token;
    bool endpoint;
  };
  for (const auto& row : {Row{"the router's .Token", true, false}, Row{"the app's endpoint", false, true},
                          Row{"both", true, true}}) {
    const auto run = platform::foundation::testing::runAs(
        *lookup.user,
        [&]() -> std::string {
          try {
            // A fresh directory: the sockets of the last row's programs are not this row's.
            for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory())) {
              std::filesystem::remove_all(entry.path());
            }
            const auto router = startRouter();
            const auto [app, identity] = startApp("signs");
            if (app->nextLine(hangLimit) != "registered") return "the genuine app was not registered";

            // What a program of the user sees: the services' sockets in the runtime directory.
            struct Target {
              const char* name;
              std::string path;
              std::atomic<int> refused = 0;
              std::atomic<int> taken = 0;
              std::atomic<int> otherwise = 0;
            };
            Target token{"the router's .Token", ""};
            Target endpoint{"the app's endpoint", ""};
            for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory())) {
              const auto name = entry.path().filename().string();
              if (name.ends_with(".Token")) token.path = entry.path().string();
              if (name.starts_with("anonymous-")) endpoint.path = entry.path().string();
            }
            if (token.path.empty() || endpoint.path.empty()) return "the services' sockets are not in the directory";
            std::vector<Target*> flooded;
            if (row.token) flooded.push_back(&token);
            if (row.endpoint) flooded.push_back(&endpoint);

            std::atomic<bool> stop = false;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            std::vector<std::jthread> connectors;
            for (Target* target : flooded) {
              for (int connector = 0; connector < 8; ++connector) {
                connectors.emplace_back([&, target, connector] {
                  for (int turn = 0; !stop && std::chrono::steady_clock::now() < giveUp; ++turn) {
                    ::chmod(copy.c_str(), (connector + turn) % 2 == 0 ? 0700 : 0755);
                    const auto outcome =
                        TestProgram::run({copy.string(), target->path, "30000"}, std::chrono::seconds(60));
                    (outcome.status == 0 ? target->refused : outcome.status == 1 ? target->taken : target->otherwise)++;
                  }
                });
              }
            }
            // Declared after the connectors, so that it ends first, however this body ends: they stop.
            const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stopOnLeaving(
                &stop, [](std::atomic<bool>* flag) { *flag = true; });
            const auto flooding = [&] {
              return std::all_of(flooded.begin(), flooded.end(), [](const Target* target) { return target->refused >= 8; });
            };
            while (!flooding() && std::chrono::steady_clock::now() < giveUp) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }

            std::string report;
            if (!flooding()) report += "the flood never got going\n";
            for (int signature = 0; signature < 3 && report.empty(); ++signature) {
              const auto started = std::chrono::steady_clock::now();
              TestProgram extension(
                  {program(ROAD_EXTENSION), runtimeDirectory(), identity, platform::foundation::lowercaseHex(digest)});
              const auto line = extension.nextLine(hangLimit).value_or("no answer");
              const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
              if (extension.reap() != 0) report += "the extension failed\n";
              const auto which = "signature " + std::to_string(signature);
              if (!verifies(line, identity, digest)) report += which + ": " + line + "\n";
              if (took > TokenSessionConnection::endpointLookupLimit) report += which + " took " + std::to_string(took.count()) + " ms\n";
            }
            stop = true;
            connectors.clear();
            for (const Target* target : flooded) {
              if (target->taken > 0) report += std::string(target->name) + " took " + std::to_string(target->taken) + " impostors\n";
              if (target->otherwise > 0) {
                report += std::string(target->name) + " neither took nor refused " + std::to_string(target->otherwise) +
                          " impostors\n";
              }
            }
            return report;
          } catch (const std::exception& error) {
            return error.what();
          }
        },
        std::chrono::seconds(240));
    EXPECT_TRUE(run.completed) << row.name;
    EXPECT_EQ(run.report, "") << row.name;
  }
}

}  // namespace
}  // namespace corvanta
