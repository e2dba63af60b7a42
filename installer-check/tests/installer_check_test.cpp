/*
 * Tests the installer check by running it against a FakeSystem. Each test builds a table of cases,
 * arranges files, tool answers and the effective user in a new FakeSystem, runs one entry point,
 * and compares the result with the expected outcome. outcomeOf turns a run into an Outcome: a
 * thrown InstallError becomes its message and a PlatformError becomes PlatformFailure, so one
 * table can expect success, a user's message or a failed system call side by side. The tests move
 * from parsing build numbers and process listings, through the receipt and destination checks, to
 * the perform flow with the marker and tool calls it leaves, and finally to runInstallerCheck's
 * exit status and error stream.
 */
#include "installer-check/installer_check.hpp"
#include "installer-check/installer_texts.hpp"
#include "installer-check/tests/installer_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvanta::installer {
namespace {

namespace fs = std::filesystem;
using testing::appInfo;
using testing::FakeSystem;
using testing::infoPlist;
using testing::noReceipt;
using testing::readFile;
using testing::writeFile;

// What a check did: nothing wrong, the user's message, or a failed system call.
struct PlatformFailure {
  // The defaulted equality makes any two PlatformFailure values equal, so EXPECT_EQ on an Outcome
  // only checks that some platform error was thrown, never its text.
  friend bool operator==(PlatformFailure, PlatformFailure) = default;
};
using Outcome = std::variant<std::monostate, std::string, PlatformFailure>;

// Renders an outcome for the failure text streamed after EXPECT_EQ. Messages are quoted so that an
// empty message or one with trailing spaces stays visible.
std::string describe(const Outcome& outcome) {
  if (std::holds_alternative<std::monostate>(outcome)) return "success";
  if (const auto* message = std::get_if<std::string>(&outcome)) return "\"" + *message + "\"";
  return "platform error";
}

// Only InstallError and PlatformError are caught. Any other exception escapes to GoogleTest and
// fails the test, so it cannot be mistaken for an expected outcome.
Outcome outcomeOf(const std::function<void()>& body) {
  try {
    body();
    // Reaching here means the body returned normally. Whatever the body computed is dropped, so
    // success only means nothing was thrown.
    return std::monostate{};
  } catch (const InstallError& error) {
    return error.message();
  } catch (const PlatformError&) {
    return PlatformFailure{};
  }
}

// Wraps a texts constant as the string alternative. A case then matches only when the thrown
// message equals that text exactly.
Outcome message(std::string_view text) { return std::string(text); }
const Outcome success = std::monostate{};
const Outcome platformFailure = PlatformFailure{};

// Only ASCII decimal digits are accepted, with any number of leading zeros. 18446744073709551615
// (2^64 - 1) parses, while one more overflows and gives invalidBuild. Every other shape, including
// an empty string, a sign, whitespace, a newline, a decimal point, an exponent, non-ASCII digits
// or an embedded NUL, gives unsupportedBuild.
TEST(InstallerVersion, ParsesDecimalDigitsOnlyUpToTheUnsigned64BitRange) {
  struct Case {
    std::string text;
    std::variant<std::uint64_t, std::string> expected;
  };
  // Copied into std::string so the texts fit the string alternative of each case's expected
  // variant.
  const std::string unsupported(texts::unsupportedBuild);
  const std::string invalid(texts::invalidBuild);
  // The NUL case is built with an explicit length of 2. A plain "1\0" literal would end at the NUL
  // and test "1" instead.
  const std::vector<Case> cases = {
      {"12", 12u},
      {"00012", 12u},
      {"0", 0u},
      {"18446744073709551615", 18446744073709551615u},
      {"000000000000000000000018446744073709551615", 18446744073709551615u},
      {"18446744073709551616", invalid},
      {"99999999999999999999", invalid},
      {"", unsupported},
      {" 12", unsupported},
      {"12 ", unsupported},
      {"12\n", unsupported},
      {"+1", unsupported},
      {"-1", unsupported},
      {"1.2", unsupported},
      {"1e3", unsupported},
      {"\xd9\xa1\xd9\xa2", unsupported},  // Arabic-Indic digits
      {std::string("1\0", 2), unsupported},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    // The alternative that is held picks the branch. A number means version must return exactly
    // that value, and a string means it must throw InstallError with that text.
    if (const auto* number = std::get_if<std::uint64_t>(&testCase.expected)) {
      EXPECT_EQ(InstallerCheck::version(testCase.text), *number);
    } else {
      EXPECT_EQ(outcomeOf([&] { InstallerCheck::version(testCase.text); }),
                Outcome(std::get<std::string>(testCase.expected)));
    }
  }
}

// Comparison is numeric and an equal build is allowed, so 9 to 10 and 012 to 12 both pass. The
// installed text is parsed before the incoming one. "abc" installed against an overflowing
// incoming build therefore reports unsupportedBuild, and the swapped pair reports the installed
// value's overflow as invalidBuild.
TEST(InstallerVersion, AllowsEqualAndNewerIncomingBuildsAndReadsTheInstalledOneFirst) {
  struct Case {
    std::string installed;
    std::string incoming;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"12", "12", success},
      {"12", "13", success},
      {"9", "10", success},  // numeric, not textual
      {"012", "12", success},
      {"13", "12", message(texts::newerInstalled)},
      {"10", "9", message(texts::newerInstalled)},
      {"abc", "99999999999999999999", message(texts::unsupportedBuild)},
      {"99999999999999999999", "abc", message(texts::invalidBuild)},
      {"12", "1.2", message(texts::unsupportedBuild)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.installed + " -> " + testCase.incoming);
    const auto outcome = outcomeOf([&] { InstallerCheck::allowReplacement(testCase.installed, testCase.incoming); });
    EXPECT_EQ(outcome, testCase.expected) << describe(outcome);
  }
}

// Each listing line holds a pid, whitespace, then a path. A line matches when the path's last
// component equals one of the system's executable names exactly and case-sensitively, whether or
// not a single trailing " (deleted)" is present. A name that is longer, shorter, suffixed,
// lowercased or doubly marked deleted does not match. A line with no path, or with "-", never
// matches, and blank lines and surrounding tabs or spaces are tolerated.
TEST(InstallerProcesses, FindsTheSystemsExecutablesByTheLastComponentOfTheirPath) {
  struct Case {
    std::string listing;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"  4711 /opt/Corvanta Sign.app/Contents/MacOS/Corvanta Sign", true},
      {"4711 /opt/Corvanta Sign.app/Contents/MacOS/CorvantaSessionRouter\n", true},
      {"4711 /opt/Corvanta Sign.app/Contents/PlugIns/CorvantaToken.appex/Contents/MacOS/CorvantaToken", true},
      {"4711\t/home/user/copies/CorvantaToken", true},
      // The app without its window.
      {"4711 /opt/Corvanta Sign.app/Contents/MacOS/corvanta-sign-model", true},
      {"4711 /tmp/corvanta-sign-model (deleted)", true},
      {"4711 /usr/bin/corvanta-sign-model-old", false},
      {"\t 4711   /tmp/CorvantaSessionRouter  \t", true},
      {"4711 CorvantaSessionRouter", true},
      {"1 /usr/bin/init\n\n\n4711 /tmp/x/Corvanta Sign\n", true},
      // A copy whose file was deleted or replaced since it started.
      {"4711 /tmp/Corvanta Sign (deleted)", true},
      {"4711 /tmp/CorvantaSessionRouter (deleted)", true},
      {"4711", false},
      {"4711 ", false},
      {"   4711\n", false},
      {"4711 /opt/Corvanta Sign.app/Contents/MacOS/Corvanta", false},
      {"4711 /usr/bin/CorvantaSessionRouterHelper", false},
      {"4711 /usr/bin/corvantatoken", false},
      {"4711 /usr/bin/CorvantaToken.bak", false},
      {"4711 /tmp/CorvantaToken (deleted) (deleted)", false},
      // The process listing shows "-" for what it cannot read, such as kernel threads.
      {"2 -\n3 -\n", false},
      // Only the executable's path counts: the name in a folder does not.
      {"4711 /opt/CorvantaToken/bin/sleep", false},
      {"", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.listing);
    // Every case calls the static containsPeer directly, with no FakeSystem, so only text parsing
    // is under test here.
    EXPECT_EQ(InstallerCheck::containsPeer(testCase.listing), testCase.expected);
  }
}

// A nonzero status from the process tool, including 9 when the listing is killed, gives
// processesUnchecked rather than success. A listing that did not finish cannot show that no copy
// runs.
TEST(InstallerProcesses, ListsEveryUsersProcessesByExecutablePathAndRefusesARunningCopy) {
  struct Case {
    std::string name;
    ToolResult listing;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"nothing of the system runs", {0, "1 /usr/lib/systemd/systemd\n"}, success},
      {"a copy runs", {0, "1 /usr/lib/systemd/systemd\n77 /opt/Corvanta Sign.app/Contents/MacOS/Corvanta Sign\n"},
       message(texts::copyRunning)},
      {"the listing fails", {1, "error: unsupported option\n"}, message(texts::processesUnchecked)},
      {"the listing is killed", {9, ""}, message(texts::processesUnchecked)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeSystem system;
    // Answers are keyed by the tool's path. The key is the paths object's processTool, which
    // checkProcesses must run for this answer to be seen.
    system.tools.answers[system.paths.processTool] = testCase.listing;
    EXPECT_EQ(outcomeOf([&] { system.check().checkProcesses(); }), testCase.expected);
    // ASSERT rather than EXPECT stops the case before calls[0] is read when no call was recorded.
    ASSERT_EQ(system.tools.calls.size(), 1u);
    // The executable's full path: the command name the kernel keeps is cut at 15 characters.
    EXPECT_EQ(system.tools.calls[0].second, (std::vector<std::string>{"-axo", "pid=,exe="}));
  }
  FakeSystem system;
  // With no answer at all, the process tool cannot run in FakeSystem. That must surface as a
  // PlatformError, not as a status-based message.
  system.tools.answers.clear();
  EXPECT_EQ(outcomeOf([&] { system.check().checkProcesses(); }), platformFailure);
}

// A status of 1 means "never installed" only when the output is exactly noReceipt. Status 1 with
// other text, or status 2, means the receipt could not be checked. The version output is parsed
// verbatim: an empty output is receiptVersionUnreadable, and a trailing newline or an epoch and
// revision such as 1:12-1 is unsupportedBuild. Otherwise the versions are compared numerically, so
// 9 against 10 passes and 20 against 19 is refused.
TEST(InstallerReceipt, ComparesTheInstalledPackagesVersionWithTheBuild) {
  struct Case {
    std::string name;
    ToolResult receipt;
    std::string build;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"never installed", {1, noReceipt}, "12", success},
      {"the database cannot be read", {2, "dpkg-query: error: cannot access archive\n"}, "12",
       message(texts::receiptUnchecked)},
      {"a failure that only resembles the answer", {1, "No packages found matching corvanta-sign\n"}, "12",
       message(texts::receiptUnchecked)},
      {"the same build", {0, "12"}, "12", success},
      {"an older build", {0, "11"}, "12", success},
      {"a newer build", {0, "20"}, "19", message(texts::newerInstalled)},
      {"numeric order", {0, "9"}, "10", success},
      {"no version", {0, ""}, "12", message(texts::receiptVersionUnreadable)},
      {"a version that is not a build number", {0, "1:12-1"}, "12", message(texts::unsupportedBuild)},
      {"a version with a line break", {0, "12\n"}, "12", message(texts::unsupportedBuild)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeSystem system;
    system.tools.answers[system.paths.receiptTool] = testCase.receipt;
    const auto outcome = outcomeOf([&] { system.check().checkReceipt(testCase.build); });
    EXPECT_EQ(outcome, testCase.expected) << describe(outcome);
    ASSERT_EQ(system.tools.calls.size(), 1u);
    EXPECT_EQ(system.tools.calls[0].first, system.paths.receiptTool);
    // --admindir points dpkg-query at the paths' package database, and -W -f prints only the
    // Version field of the named package. "${Version}" is passed as a separate argument of the
    // vector, so no shell expands it.
    EXPECT_EQ(system.tools.calls[0].second,
              (std::vector<std::string>{"--admindir=" + system.paths.packageDatabase.string(), "-W", "-f",
                                        "${Version}", "corvanta-sign"}));
  }
}

// Each case is run for both modes. The applications folder must be a real directory: a link or a
// file gives redirectedApplications, and its absence is a platform failure. The app must then be a
// real directory, not a link or a file, before the identity tool is run. After a passing identity
// check the metadata is read. Only an older build, or the same number written differently, differs
// between the modes: preflight lets 11 or 012 go ahead for build 12, while postflight requires the
// version to be written exactly as the build.
TEST(InstallerDestination, ChecksTheFolderTheItemTheIdentityAndTheVersion) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    std::string build;
    Outcome preflight;   // installed not required
    Outcome postflight;  // installed required
    bool verifies;       // the identity check runs
  };
  // Returns an arrange step that captures the Info.plist text by value, so it stays valid after
  // the table is built.
  const auto app = [](const std::string& information) {
    return [information](FakeSystem& system) { system.installApp(information); };
  };
  const std::vector<Case> cases = {
      {"nothing installed", [](FakeSystem&) {}, "12", success, message(texts::notInstalled), false},
      {"the applications folder is a link to a folder",
       [](FakeSystem& system) {
         // The real folder is moved aside and linked back. The path still leads to a directory, so
         // only the fact that it is a link is under test.
         fs::rename(system.paths.applications, system.root.path() / "elsewhere");
         fs::create_directory_symlink(system.root.path() / "elsewhere", system.paths.applications);
       },
       "12", message(texts::redirectedApplications), message(texts::redirectedApplications), false},
      {"the applications folder is a file",
       [](FakeSystem& system) {
         // The folder is replaced by a regular file of the same name.
         fs::remove(system.paths.applications);
         writeFile(system.paths.applications, "x");
       },
       "12", message(texts::redirectedApplications), message(texts::redirectedApplications), false},
      {"no applications folder", [](FakeSystem& system) { fs::remove(system.paths.applications); }, "12",
       platformFailure, platformFailure, false},
      {"the app is a link to an app",
       [](FakeSystem& system) {
         // The link target is a complete app with a valid build. The rejection therefore comes
         // from the link itself, before any identity check, which is why verifies is false.
         writeFile(system.root.path() / "real.app/Contents/Info.plist", appInfo("12"));
         fs::create_directory_symlink(system.root.path() / "real.app", system.paths.app);
       },
       "12", message(texts::unrelatedItem), message(texts::unrelatedItem), false},
      {"the app is a link to nothing",
       [](FakeSystem& system) { fs::create_directory_symlink(system.root.path() / "missing.app", system.paths.app); },
       "12", message(texts::unrelatedItem), message(texts::unrelatedItem), false},
      {"the app is a file", [](FakeSystem& system) { writeFile(system.paths.app, "x"); }, "12",
       message(texts::unrelatedItem), message(texts::unrelatedItem), false},
      {"the identity check fails",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         // A nonzero status from the identity tool is a refusal, notVerified, in both modes.
         system.tools.answers[system.paths.signatureTool] = {1, "not signed\n"};
       },
       "12", message(texts::notVerified), message(texts::notVerified), true},
      {"the identity check cannot run",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         // With no answer, the identity tool cannot run. That is a platform failure, kept distinct
         // from the tool's refusal above.
         system.tools.answers.erase(system.paths.signatureTool);
       },
       "12", platformFailure, platformFailure, true},
      {"the same build", app(appInfo("12")), "12", success, success, true},
      {"a newer build installed", app(appInfo("13")), "12", message(texts::newerInstalled),
       message(texts::newerInstalled), true},
      {"an older build installed", app(appInfo("11")), "12", success, message(texts::versionMismatch), true},
      {"the same number written otherwise", app(appInfo("012")), "12", success, message(texts::versionMismatch),
       true},
      {"a version that is not a build number", app(appInfo("1.2")), "12", message(texts::unsupportedBuild),
       message(texts::unsupportedBuild), true},
      {"another app", app(appInfo("12", "ro.corvanta.sign.development.other")), "12",
       message(texts::unexpectedApplication), message(texts::unexpectedApplication), true},
      {"no identifier", app(infoPlist("<dict><key>CFBundleVersion</key><string>12</string></dict>")), "12",
       message(texts::unexpectedApplication), message(texts::unexpectedApplication), true},
      {"the version as an integer",
       app(infoPlist("<dict><key>CFBundleIdentifier</key><string>ro.corvanta.sign.development</string>"
                     "<key>CFBundleVersion</key><integer>12</integer></dict>")),
       "12", message(texts::missingVersion), message(texts::missingVersion), true},
      {"not a dictionary", app(infoPlist("<array><string>12</string></array>")), "12",
       message(texts::unreadableMetadata), message(texts::unreadableMetadata), true},
      {"not a property list", app("CFBundleVersion=12\n"), "12", platformFailure, platformFailure, true},
      {"no information file",
       [](FakeSystem& system) { fs::create_directories(system.paths.app / "Contents/MacOS"); }, "12",
       platformFailure, platformFailure, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Each mode gets a fresh FakeSystem, so state left by the preflight run cannot affect the
    // postflight run.
    for (const bool required : {false, true}) {
      SCOPED_TRACE(required ? "postflight" : "preflight");
      FakeSystem system;
      testCase.arrange(system);
      const auto outcome = outcomeOf([&] { system.check().destination(testCase.build, required); });
      EXPECT_EQ(outcome, required ? testCase.postflight : testCase.preflight) << describe(outcome);
      // The identity tool must run exactly once whenever the app folder is reached, and never for
      // the link or file cases before it.
      EXPECT_EQ(system.tools.callsOf(system.paths.signatureTool), testCase.verifies ? 1 : 0);
    }
  }
}

// A folder that fails the identity check may still be unpacked over while dpkg unpacks the package
// (it records it half installed) and each file in the folder is listed as the package's or is one
// of the temporaries dpkg unpacks to. Nothing else counts, and a database that others may change
// counts for nothing.
TEST(InstallerDestination, LetsAStoppedUnpackingBeUnpackedAgainOverNothingButThePackagesOwn) {
  // The file list records paths under the standard app location, not under FakeSystem's root. The
  // check must therefore match listed names against the standard path.
  const std::string recordedApp = InstallerPaths::standard().app.string();
  const auto files = [](std::vector<std::string> names) {
    return [names](FakeSystem& system) {
      for (const auto& name : names) writeFile(system.paths.app / name, "x");
    };
  };
  // Only .dpkg-new temporaries exist here, as when the first unpacking stopped before dpkg renamed
  // any file into place.
  const auto killedFirstUnpacking = files({"Contents/Info.plist.dpkg-new", "Contents/MacOS/CorvantaSessionRouter.dpkg-new"});
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    Outcome preflight;
  };
  const std::vector<Case> cases = {
      {"a first unpacking killed: no file list yet",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         // An empty plug-in folder sits beside the temporaries and the case still succeeds, so
         // folders holding no unlisted file do not block.
         fs::create_directories(system.paths.app / "Contents/PlugIns/CorvantaToken.appex");
         // nullopt records the package as half installed with no file list, so only temporaries
         // may be found in the folder.
         system.recordHalfInstalled(std::nullopt);
       },
       success},
      {"an upgrade's unpacking killed: the old files listed",
       [&](FakeSystem& system) {
         files({"Contents/Info.plist", "Contents/Info.plist.dpkg-new", "Contents/MacOS/CorvantaSessionRouter.dpkg-tmp"})(
             system);
         // The list carries dpkg's "/." and parent-folder entries alongside the app's own. The
         // router's .dpkg-tmp file is accepted though the router is not listed, so a temporary
         // with a non-empty base name passes on its suffix.
         system.recordHalfInstalled("/.\n/opt\n" + recordedApp + "\n" + recordedApp + "/Contents\n" + recordedApp +
                                    "/Contents/Info.plist\n");
       },
       success},
      {"a file dpkg does not list",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         files({"Contents/MacOS/tool"})(system);
         system.recordHalfInstalled(std::nullopt);
       },
       message(texts::notVerified)},
      {"a link dpkg does not list",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         // A link into the folder is refused even though it names no file. A link is never one of
         // the entries accepted here.
         fs::create_directory_symlink(system.root.path(), system.paths.app / "Contents/Resources");
         system.recordHalfInstalled(std::nullopt);
       },
       message(texts::notVerified)},
      {"only the suffix",
       [&](FakeSystem& system) {
         // A bare ".dpkg-new" has an empty base name and is not taken for a temporary.
         files({"Contents/.dpkg-new"})(system);
         system.recordHalfInstalled(std::nullopt);
       },
       message(texts::notVerified)},
      {"a listed name of another folder",
       [&](FakeSystem& system) {
         files({"Contents/Info.plist"})(system);
         // Neither another folder's entry nor a path without the app's prefix covers
         // Contents/Info.plist.
         system.recordHalfInstalled("/opt/Other.app/Contents/Info.plist\n/Contents/Info.plist\n");
       },
       message(texts::notVerified)},
      {"dpkg not unpacking the package (the check run by hand)",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         system.recordHalfInstalled(std::nullopt);
         // answersTo keys on the tool and its exact arguments, so only the package-state query is
         // overridden. "installed" means dpkg is not in the middle of unpacking, so the exception
         // does not apply.
         system.tools.answersTo[{system.paths.receiptTool, packageStateArguments(system.paths.packageDatabase)}] = {
             0, "installed"};
       },
       message(texts::notVerified)},
      {"the package not in the database", killedFirstUnpacking, message(texts::notVerified)},
      {"the database cannot be read",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         system.recordHalfInstalled(std::nullopt);
         // A failed state query must refuse rather than be read as half installed.
         system.tools.answersTo[{system.paths.receiptTool, packageStateArguments(system.paths.packageDatabase)}] = {
             2, "dpkg-query: error: parsing file\n"};
       },
       message(texts::notVerified)},
      {"a status others may change",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         system.recordHalfInstalled(std::nullopt);
         // A status file writable by others (0666) makes the whole database count for nothing,
         // even though the state it records would qualify.
         fs::permissions(system.paths.packageDatabase / "status", fs::perms(0666));
       },
       message(texts::notVerified)},
      {"a journal folder others may change",
       [&](FakeSystem& system) {
         killedFirstUnpacking(system);
         system.recordHalfInstalled(std::nullopt);
         // 01777 is writable by everyone even with the sticky bit, so the updates journal no
         // longer qualifies.
         fs::permissions(system.paths.packageDatabase / "updates", fs::perms(01777));
       },
       message(texts::notVerified)},
      {"a file list others may change",
       [&](FakeSystem& system) {
         files({"Contents/Info.plist"})(system);
         system.recordHalfInstalled(recordedApp + "/Contents/Info.plist\n");
         // A file list writable by others is ignored even though it would cover Info.plist.
         fs::permissions(system.paths.packageDatabase / "info/corvanta-sign.list", fs::perms(0666));
       },
       message(texts::notVerified)},
      {"a file list that is a link",
       [&](FakeSystem& system) {
         files({"Contents/Info.plist"})(system);
         system.recordHalfInstalled(std::nullopt);
         writeFile(system.root.path() / "list", recordedApp + "/Contents/Info.plist\n");
         // The list is a symbolic link to a file with valid content. It is refused for being a
         // link, not for what it says.
         fs::create_symlink(system.root.path() / "list", system.paths.packageDatabase / "info/corvanta-sign.list");
       },
       message(texts::notVerified)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    for (const bool required : {false, true}) {
      SCOPED_TRACE(required ? "postflight" : "preflight");
      FakeSystem system;
      // The identity tool refuses in every case, so success can come only from the half-installed
      // exception.
      system.tools.answers[system.paths.signatureTool] = {1, "not signed\n"};
      testCase.arrange(system);
      // Postflight must refuse in every case below, as the comment after this line requires,
      // whatever preflight allows.
      const auto outcome = outcomeOf([&] { system.check().destination("12", required); });
      // The app in place must be whole for the installation to be confirmed.
      EXPECT_EQ(outcome, required ? message(texts::notVerified) : testCase.preflight) << describe(outcome);
      // The identity tool still runs once before the exception is considered.
      EXPECT_EQ(system.tools.callsOf(system.paths.signatureTool), 1);
    }
  }
}

// The requirement is passed as a single "-R=" argument, so its spaces and quotes reach the tool
// unsplit. appRequirement() must build the same string that is passed.
TEST(InstallerDestination, ChecksTheInstalledAppsIdentityWithTheRequirementAsOneArgument) {
  FakeSystem system;
  system.installApp(appInfo("12"));
  // Called with the build alone; an installed app at that build must pass without throwing.
  system.check().destination("12");
  ASSERT_EQ(system.tools.calls.size(), 1u);
  const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" CORVANTA_TEAM_ID
                                  "\" and identifier \"ro.corvanta.sign.development\"";
  EXPECT_EQ(system.tools.calls[0].first, system.paths.signatureTool);
  EXPECT_EQ(system.tools.calls[0].second,
            (std::vector<std::string>{"--verify", "--deep", "--strict", "--all-architectures", "-R=" + requirement,
                                      system.paths.app.string()}));
  EXPECT_EQ(appRequirement(), requirement);
}

// The standard paths fix the marker's place, the receipt and process tools, and the identity
// tool's file name. The other paths are derived from the app path.
TEST(InstallerPaths, TheInstalledSystemsPlaces) {
  const auto paths = InstallerPaths::standard();
  EXPECT_EQ(paths.app.filename(), "Corvanta Sign.app");
  EXPECT_EQ(paths.applications, paths.app.parent_path());
  EXPECT_EQ(paths.infoPlist, paths.app / "Contents/Info.plist");
  // The place the app and the router test: one constant for the whole system, in a folder only
  // root may write.
  EXPECT_EQ(paths.marker, "/run/ro.corvanta.sign.installing");
  EXPECT_EQ(paths.receiptTool, "/usr/bin/dpkg-query");
  EXPECT_EQ(paths.processTool, "/bin/ps");
  EXPECT_EQ(paths.signatureTool.filename(), "verify-app");

  // The identity tool beside the running check, under the check's own prefix: as installed, as
  // dpkg unpacks the control files, and as dpkg keeps them.
  EXPECT_EQ(InstallerPaths::besideProgram("/usr/libexec/corvanta-sign/installer-check").signatureTool,
            "/usr/libexec/corvanta-sign/verify-app");
  EXPECT_EQ(InstallerPaths::besideProgram("/var/lib/dpkg/tmp.ci/installer-check").signatureTool,
            "/var/lib/dpkg/tmp.ci/verify-app");
  EXPECT_EQ(InstallerPaths::besideProgram("/var/lib/dpkg/info/corvanta-sign.installer-check").signatureTool,
            "/var/lib/dpkg/info/corvanta-sign.verify-app");
  // Only the identity tool moves. The marker stays the system-wide one whatever folder the program
  // runs from.
  EXPECT_EQ(InstallerPaths::besideProgram("/var/lib/dpkg/info/corvanta-sign.installer-check").marker, paths.marker);
  // A program of another name keeps the installed tool.
  EXPECT_EQ(InstallerPaths::besideProgram("/tmp/check").signatureTool, paths.signatureTool);

  // below prefixes each path with the given root, which keeps a test tree's tools and marker under
  // one folder.
  const auto below = InstallerPaths::below("/tmp/root");
  EXPECT_EQ(below.marker, "/tmp/root/run/ro.corvanta.sign.installing");
  EXPECT_EQ(below.processTool, "/tmp/root/bin/ps");
}

// The flow over the fake system, with what each run leaves at the marker.
TEST(InstallerFlow, RunsTheChecksOfEachActionInOrderAndReservesTheInstallation) {
  // toolsRun is the full call order by file name. A first preflight runs the receipt and then two
  // process listings: one before the marker is written and one after. A copy started in between is
  // still caught, and then the marker this run wrote is removed, unless another run changed the
  // marker meanwhile. An upgrade also verifies the app before and after the reservation. A failure
  // before the reservation leaves any existing marker untouched.
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    std::string action;
    std::string build;
    Outcome expected;
    std::optional<std::string> markerAfter;  // none: no marker
    std::vector<std::string> toolsRun;       // by file name
  };
  // File names, not full paths, because FakeSystem's tools sit below a temporary root.
  const auto ps = std::string("ps");
  const auto receipt = std::string("dpkg-query");
  const auto verify = std::string("verify-app");
  const std::vector<Case> cases = {
      {"first installation", [](FakeSystem&) {}, "preflight", "12", success, "12\n", {receipt, ps, ps}},
      {"upgrade",
       [](FakeSystem& system) {
         system.installApp(appInfo("11"));
         system.tools.answers[system.paths.receiptTool] = {0, "11"};
       },
       "preflight", "12", success, "12\n", {verify, receipt, ps, ps, verify}},
      {"a marker another build left behind is taken over",
       [](FakeSystem& system) { system.setMarker("11\n"); }, "preflight", "12", success, "12\n",
       {receipt, ps, ps}},
      {"a downgrade", [](FakeSystem& system) { system.installApp(appInfo("13")); }, "preflight", "12",
       message(texts::newerInstalled), std::nullopt, {verify}},
      {"a newer package recorded",
       [](FakeSystem& system) { system.tools.answers[system.paths.receiptTool] = {0, "13"}; }, "preflight", "12",
       message(texts::newerInstalled), std::nullopt, {receipt}},
      {"a copy runs before the reservation",
       [](FakeSystem& system) { system.tools.answers[system.paths.processTool] = {0, "9 /x/CorvantaToken\n"}; },
       "preflight", "12", message(texts::copyRunning), std::nullopt, {receipt, ps}},
      {"a failure before the reservation leaves the marker as it was",
       [](FakeSystem& system) {
         system.setMarker("11\n");
         system.tools.answers[system.paths.processTool] = {0, "9 /x/CorvantaToken\n"};
       },
       "preflight", "12", message(texts::copyRunning), "11\n", {receipt, ps}},
      {"a copy started during the reservation",
       [](FakeSystem& system) {
         // beforeAnswer runs before each answer with the per-tool call count. Call 2 of the
         // process tool is the listing after the marker was written, so changes made here land
         // during the reservation.
         system.tools.beforeAnswer = [&system](const fs::path& tool, int call) {
           if (tool == system.paths.processTool && call == 2) {
             system.tools.answers[tool] = {0, "9 /x/Corvanta Sign\n"};
           }
         };
       },
       "preflight", "12", message(texts::copyRunning), std::nullopt, {receipt, ps, ps}},
      {"a copy started during the reservation, and the marker changed meanwhile",
       [](FakeSystem& system) {
         // The marker is rewritten to 13 inside the reservation. The expected "13\n" shows that
         // the failing run removes the marker only while it still holds its own build.
         system.tools.beforeAnswer = [&system](const fs::path& tool, int call) {
           if (tool == system.paths.processTool && call == 2) {
             system.tools.answers[tool] = {0, "9 /x/Corvanta Sign\n"};
             system.setMarker("13\n");
           }
         };
       },
       "preflight", "12", message(texts::copyRunning), "13\n", {receipt, ps, ps}},
      {"an app placed during the reservation",
       [](FakeSystem& system) {
         system.tools.beforeAnswer = [&system](const fs::path& tool, int call) {
           // A file placed at the app path during the reservation is caught by the destination
           // check that follows it, without running the identity tool.
           if (tool == system.paths.processTool && call == 2) writeFile(system.paths.app, "x");
         };
       },
       "preflight", "12", message(texts::unrelatedItem), std::nullopt, {receipt, ps, ps}},
      {"the reservation fails", [](FakeSystem& system) { fs::create_directory(system.paths.marker); },
       "preflight", "12", message(texts::cannotReserve), std::nullopt, {receipt, ps}},
      {"confirmation", [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         system.setMarker("12\n");
       },
       "postflight", "12", success, std::nullopt, {verify}},
      {"confirmation of another version leaves the marker",
       [](FakeSystem& system) {
         system.installApp(appInfo("11"));
         system.setMarker("12\n");
       },
       "postflight", "12", message(texts::versionMismatch), "12\n", {verify}},
      {"confirmation of another installation's marker",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         system.setMarker("13\n");
       },
       "postflight", "12", message(texts::otherInstallation), "13\n", {verify}},
      {"confirmation without a marker", [](FakeSystem& system) { system.installApp(appInfo("12")); }, "postflight",
       "12", message(texts::cannotFinish), std::nullopt, {verify}},
      {"nothing installed to confirm", [](FakeSystem& system) { system.setMarker("12\n"); }, "postflight", "12",
       message(texts::notInstalled), "12\n", {}},
      // dpkg's configure step, which may run again after a restart or after an earlier run.
      {"configure with the reservation",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         system.setMarker("12\n");
       },
       "configure", "12", success, std::nullopt, {verify}},
      {"configure without the reservation", [](FakeSystem& system) { system.installApp(appInfo("12")); },
       "configure", "12", success, std::nullopt, {verify}},
      {"configure of another version", [](FakeSystem& system) { system.installApp(appInfo("11")); }, "configure",
       "12", message(texts::versionMismatch), std::nullopt, {verify}},
      {"configure of another version keeps the reservation",
       [](FakeSystem& system) {
         system.installApp(appInfo("11"));
         system.setMarker("12\n");
       },
       "configure", "12", message(texts::versionMismatch), "12\n", {verify}},
      {"configure with nothing installed", [](FakeSystem&) {}, "configure", "12", message(texts::notInstalled),
       std::nullopt, {}},
      {"configure of an app that is not verified",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         system.tools.answers[system.paths.signatureTool] = {1, "not signed\n"};
       },
       "configure", "12", message(texts::notVerified), std::nullopt, {verify}},
      {"configure with another installation's reservation",
       [](FakeSystem& system) {
         system.installApp(appInfo("12"));
         system.setMarker("13\n");
       },
       "configure", "12", message(texts::otherInstallation), "13\n", {verify}},
      // dpkg undid the unpacking after preflight.
      {"withdraw the reservation", [](FakeSystem& system) { system.setMarker("12\n"); }, "withdraw", "12", success,
       std::nullopt, {}},
      {"withdraw without a reservation", [](FakeSystem&) {}, "withdraw", "12", success, std::nullopt, {}},
      {"withdraw leaves another installation's reservation", [](FakeSystem& system) { system.setMarker("13\n"); },
       "withdraw", "12", message(texts::otherInstallation), "13\n", {}},
      {"withdraw is root's", [](FakeSystem& system) {
         system.setMarker("12\n");
         system.euid = 1000;
       },
       "withdraw", "12", message(texts::notRoot), "12\n", {}},
      // The package removed: a reservation an unfinished installation left, of any build, ends.
      {"remove ends a reservation of another build", [](FakeSystem& system) { system.setMarker("13\n"); }, "remove",
       "12", success, std::nullopt, {}},
      {"remove without a reservation", [](FakeSystem&) {}, "remove", "12", success, std::nullopt, {}},
      {"remove leaves a marker that is not valid",
       [](FakeSystem& system) {
         system.setMarker("12\n");
         fs::permissions(system.paths.marker, fs::perms(0666));
       },
       "remove", "12", message(texts::unexpectedMarker), "12\n", {}},
      // A first installation killed while dpkg unpacked it, installed again.
      {"preflight over a half-installed unpacking",
       [](FakeSystem& system) {
         writeFile(system.paths.app / "Contents/MacOS/CorvantaSessionRouter.dpkg-new", "x");
         system.setMarker("12\n");
         system.recordHalfInstalled(std::nullopt);
         system.tools.answers[system.paths.signatureTool] = {1, "not signed\n"};
         system.tools.answers[system.paths.receiptTool] = {0, "12"};
       },
       "preflight", "12", success, "12\n", {verify, receipt, receipt, ps, ps, verify, receipt}},
      {"not root, before the build is read", [](FakeSystem& system) { system.euid = 1000; }, "install", "abc",
       message(texts::notRoot), std::nullopt, {}},
      {"the build before the action", [](FakeSystem&) {}, "install", "abc", message(texts::unsupportedBuild),
       std::nullopt, {}},
      {"the build before the system version", [](FakeSystem& system) { system.operatingSystemMajor = 13; },
       "preflight", "", message(texts::unsupportedBuild), std::nullopt, {}},
      {"an older system", [](FakeSystem& system) { system.operatingSystemMajor = 13; }, "preflight", "12",
       message(texts::systemTooOld), std::nullopt, {}},
      {"an unknown action", [](FakeSystem&) {}, "install", "12", message(texts::unsupportedAction), std::nullopt, {}},
      {"actions are compared exactly", [](FakeSystem&) {}, "Preflight", "12", message(texts::unsupportedAction),
       std::nullopt, {}},
      {"actions are not trimmed", [](FakeSystem&) {}, "postflight ", "12", message(texts::unsupportedAction),
       std::nullopt, {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeSystem system;
    testCase.arrange(system);
    const auto outcome = outcomeOf([&] { system.check().perform(testCase.action, testCase.build); });
    EXPECT_EQ(outcome, testCase.expected) << describe(outcome);
    if (testCase.markerAfter) {
      EXPECT_EQ(readFile(system.paths.marker), *testCase.markerAfter);
    } else {
      // "No marker" means no regular file at the path. The directory left in the reservation-fails
      // case therefore also satisfies it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(system.paths.marker)) && fs::is_regular_file(system.paths.marker));
    }
    std::vector<std::string> run;
    // Calls are reduced to file names and compared in order, so both an extra call and a
    // reordering fail the case.
    for (const auto& call : system.tools.calls) run.push_back(call.first.filename().string());
    EXPECT_EQ(run, testCase.toolsRun);
  }
}

// What the program writes for each kind of failure: one line on the error stream, nothing else.
TEST(InstallerFlow, ReportsOneLineAndStatusOneOnFailureAndNothingOnSuccess) {
  // The argument count is checked before the effective user, so one argument too many reports
  // invalid arguments even when not root. Every failure exits with 1 and writes one prefixed line,
  // and success writes nothing. The platform-error line must include the Info.plist path.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::function<void(FakeSystem&)> arrange;
    int status;
    // "*" cannot be a real line, since every line must start with the prefix, so it serves as a
    // marker for the looser platform-error checks.
    std::string errors;  // "*" : a platform error's line
  };
  const auto prefix = std::string(texts::prefix);
  const std::vector<Case> cases = {
      {"success", {"installer-check", "preflight", "12"}, [](FakeSystem&) {}, 0, ""},
      {"no arguments", {"installer-check"}, [](FakeSystem&) {}, 1, prefix + "Invalid installer arguments.\n"},
      {"the action alone", {"installer-check", "preflight"}, [](FakeSystem&) {}, 1,
       prefix + "Invalid installer arguments.\n"},
      {"one argument too many, even when not root", {"installer-check", "preflight", "12", "x"},
       [](FakeSystem& system) { system.euid = 1000; }, 1, prefix + "Invalid installer arguments.\n"},
      {"not root", {"installer-check", "preflight", "12"}, [](FakeSystem& system) { system.euid = 1000; }, 1,
       prefix + "Install this package with the system's package manager.\n"},
      {"an unknown action", {"installer-check", "install", "12"}, [](FakeSystem&) {}, 1,
       prefix + "Unsupported installer action.\n"},
      {"an unreadable information file", {"installer-check", "postflight", "12"},
       [](FakeSystem& system) { fs::create_directories(system.paths.app); }, 1, "*"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeSystem system;
    testCase.arrange(system);
    std::array<int, 2> pipe{};
    // The check writes its error line to the pipe's write end, passed as the last argument.
    // O_CLOEXEC keeps both ends from being inherited by programs started during the test.
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    const int status = runInstallerCheck(testCase.arguments, system.environment(), pipe[1]);
    ::close(pipe[1]);
    std::string errors;
    std::array<char, 4096> buffer{};
    // read returns 0 at end of stream only because the write end was closed just before. With it
    // left open, this loop would block after the last byte.
    for (ssize_t count; (count = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
      errors.append(buffer.data(), static_cast<std::size_t>(count));
    }
    ::close(pipe[0]);
    EXPECT_EQ(status, testCase.status);
    if (testCase.errors == "*") {
      EXPECT_TRUE(errors.starts_with(prefix)) << errors;
      EXPECT_GT(errors.size(), prefix.size() + 1);
      // Exactly one line break, and it is the last character, so the message is a single line.
      EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
      // The platform error's line must name the unreadable information file's full path.
      EXPECT_NE(errors.find(system.paths.infoPlist.string()), std::string::npos) << errors;
    } else {
      EXPECT_EQ(errors, testCase.errors);
    }
  }
}

}  // namespace
}  // namespace corvanta::installer
