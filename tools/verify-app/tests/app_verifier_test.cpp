/*
 * Tests verifyApp and runVerifyApp against a bundle laid out as the package lays it out, built
 * fresh in a temporary folder from program files whose paths come from build macros. The first
 * test makes one change per case to a new Bundle. It checks whether verification fails and that
 * the problem begins with the expected file's full path. The second test maps argument lists to
 * exit statuses and checks that errors stays empty only on success.
 */
#include "tools/verify-app/app_verifier.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::verifyapp {
namespace {

namespace fs = std::filesystem;
using platform::foundation::testing::TemporaryDirectory;

// The team ID comes from the CORVANTA_TEAM_ID macro through string-literal concatenation, and the
// identifier is the one the bundle's Info.plist carries.
const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" CORVANTA_TEAM_ID
                                "\" and identifier \"ro.corvanta.sign.development\"";

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Wraps a dictionary fragment in a property list; an empty fragment gives a dictionary with no
// CFBundleExecutable key.
std::string information(const std::string& executableEntry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + executableEntry +
         "<key>CFBundleIdentifier</key><string>ro.corvanta.sign.development</string></dict></plist>\n";
}

const std::string namesTheApp = information("<key>CFBundleExecutable</key><string>Corvanta Sign</string>");

// The bundle as the package lays it out, made of the build's signed programs.
struct Bundle {
  // Declared before path and app, so it is constructed first and their initializers can use
  // folder.path().
  TemporaryDirectory folder;
  fs::path path = folder.path() / "Corvanta Sign.app";
  fs::path app = path / "Contents/MacOS/Corvanta Sign";

  // Lays out the app under the name Info.plist gives, a second signed program beside it, and a
  // plist written without execute bits, so the walk meets both checked and skipped files.
  Bundle() {
    writeFile(path / "Contents/Info.plist", namesTheApp);
    place(APP_IDENTITY_PROGRAM, app);
    place(ROUTER_PROGRAM, path / "Contents/MacOS/CorvantaSessionRouter");
    writeFile(path / "Contents/Library/LaunchAgents/SessionRouter.plist", "<plist/>");
  }
  void place(const fs::path& program, const fs::path& at) const {
    fs::create_directories(at.parent_path());
    // overwrite_existing lets cases replace the app in place with another program.
    fs::copy_file(program, at, fs::copy_options::overwrite_existing);
  }
};

void flipLastByteOfLoadedCode(const fs::path& file) {
  // The ELF header's padding (offset 9..15) is part of what the signature covers.
  std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
  // Overwrites the byte at offset 10, inside the padding the comment above names, and leaves the
  // file's length unchanged.
  stream.seekp(10);
  stream.put('\x5a');
}

TEST(VerifyApp, AcceptsTheBuildsBundleAndRefusesEveryOtherShape) {
  struct Case {
    std::string name;
    std::function<void(Bundle&)> change;
    // The file the problem names first, below the bundle; none: verified.
    std::optional<std::string> failing;
  };
  const std::vector<Case> cases = {
      {"the bundle as built", [](Bundle&) {}, std::nullopt},
      {"a document that is not executable", [](Bundle& bundle) { writeFile(bundle.path / "Contents/notes", "x"); },
       std::nullopt},
      {"an unsigned app", [](Bundle& bundle) { bundle.place(UNSIGNED_PROGRAM, bundle.app); }, "Contents/MacOS/Corvanta Sign"},
      {"another program of the team as the app", [](Bundle& bundle) { bundle.place(STRANGER_PROGRAM, bundle.app); },
       "Contents/MacOS/Corvanta Sign"},
      {"another team's program as the app", [](Bundle& bundle) { bundle.place(OTHER_TEAM_PROGRAM, bundle.app); },
       "Contents/MacOS/Corvanta Sign"},
      {"the app's bytes changed", [](Bundle& bundle) { flipLastByteOfLoadedCode(bundle.app); }, "Contents/MacOS/Corvanta Sign"},
      {"no app", [](Bundle& bundle) { fs::remove(bundle.app); }, "Contents/MacOS/Corvanta Sign"},
      {"the app is a link to the app",
       [](Bundle& bundle) {
         // The real file moves outside the bundle and a link takes its name, so the named path
         // still resolves, but O_NOFOLLOW refuses it.
         fs::rename(bundle.app, bundle.folder.path() / "elsewhere");
         fs::create_symlink(bundle.folder.path() / "elsewhere", bundle.app);
       },
       "Contents/MacOS/Corvanta Sign"},
      {"an unsigned executable inside",
       [](Bundle& bundle) { bundle.place(UNSIGNED_PROGRAM, bundle.path / "Contents/MacOS/helper"); }, "Contents/MacOS/helper"},
      {"another team's executable inside",
       [](Bundle& bundle) { bundle.place(OTHER_TEAM_PROGRAM, bundle.path / "Contents/PlugIns/x"); }, "Contents/PlugIns/x"},
      {"an executable script inside",
       [](Bundle& bundle) {
         // The execute bits make the walk read an identity from this file even though it is a
         // shell script.
         writeFile(bundle.path / "Contents/MacOS/run", "#!/bin/sh\n");
         fs::permissions(bundle.path / "Contents/MacOS/run", fs::perms(0755));
       },
       "Contents/MacOS/run"},
      {"a link inside",
       [](Bundle& bundle) { fs::create_symlink("/etc/passwd", bundle.path / "Contents/Resources"); }, "Contents/Resources"},
      {"no information file", [](Bundle& bundle) { fs::remove(bundle.path / "Contents/Info.plist"); }, "Contents/Info.plist"},
      {"no executable named",
       [](Bundle& bundle) { writeFile(bundle.path / "Contents/Info.plist", information("")); }, "Contents/Info.plist"},
      {"a path named as the executable",
       [](Bundle& bundle) {
         // The slash makes mainExecutableName refuse the name, even though the path would resolve
         // to the real app.
         writeFile(bundle.path / "Contents/Info.plist",
                   information("<key>CFBundleExecutable</key><string>../MacOS/Corvanta Sign</string>"));
       },
       "Contents/Info.plist"},
      {"information that is not a property list",
       [](Bundle& bundle) { writeFile(bundle.path / "Contents/Info.plist", "CFBundleExecutable=Corvanta Sign"); },
       "Contents/Info.plist"},
  };
  // Each case gets a fresh Bundle, so no change carries over into the next case.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Bundle bundle;
    testCase.change(bundle);
    const auto problem = verifyApp(bundle.path, requirement);
    ASSERT_EQ(problem.has_value(), testCase.failing.has_value()) << problem.value_or("verified");
    if (problem) {
      // The trailing space makes the match name that exact file, not one whose path merely begins
      // with it.
      EXPECT_TRUE(problem->starts_with((bundle.path / *testCase.failing).string() + " ")) << *problem;
    }
  }

  // The bundle reached through a link is not the bundle.
  Bundle bundle;
  const auto link = bundle.folder.path() / "link.app";
  // symlink_status in verifyApp sees this link itself and not the folder it points to.
  fs::create_directory_symlink(bundle.path, link);
  EXPECT_TRUE(verifyApp(link, requirement).has_value());
  // A requirement for another identifier.
  EXPECT_TRUE(verifyApp(bundle.path, "anchor apple generic and certificate leaf[subject.OU] = \"" CORVANTA_TEAM_ID
                                     "\" and identifier \"ro.corvanta.sign.development.SessionRouter\"")
                  .has_value());
}

TEST(VerifyApp, TakesExactlyTheInstallerChecksArguments) {
  const Bundle bundle;
  const std::vector<std::string> exact{"--verify", "--deep", "--strict", "--all-architectures", "-R=" + requirement,
                                       bundle.path.string()};
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
  };
  // A missing bundle with correctly shaped arguments gives a failed verification rather than a
  // usage error.
  const std::vector<Case> cases = {
      {"the installer check's", exact, exitVerified},
      {"none", {}, exitUsage},
      {"no bundle", std::vector<std::string>(exact.begin(), exact.end() - 1), exitUsage},
      {"another order", {"--deep", "--verify", "--strict", "--all-architectures", "-R=" + requirement,
                         bundle.path.string()}, exitUsage},
      {"a requirement of another form",
       {"--verify", "--deep", "--strict", "--all-architectures", "-R=identifier \"ro.corvanta.sign.development\"",
        bundle.path.string()},
       exitUsage},
      {"another bundle",
       {"--verify", "--deep", "--strict", "--all-architectures", "-R=" + requirement,
        (bundle.folder.path() / "missing.app").string()},
       exitNotVerified},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::string errors;
    EXPECT_EQ(runVerifyApp(testCase.arguments, errors), testCase.status);
    // Every non-zero status must also leave a message in errors.
    EXPECT_EQ(errors.empty(), testCase.status == exitVerified) << errors;
  }
}

}  // namespace
}  // namespace corvanta::verifyapp
