// corvanta-sign-model's own surface: its arguments, and lines that are no command.
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::foundation::testing::TemporaryDirectory;
using platform::foundation::testing::TestProgram;

// Upper bound for each whole program run and for each wait for a line of output, so a program that
// hangs fails its check instead of stalling the suite.
constexpr auto patience = 60s;

// One argument case: the label printed with any failed expectation, the words passed after the
// program path, and the exit status expected (0 for help, 2 for each refusal below).
struct ArgumentsRow {
  const char* name;
  std::vector<std::string> arguments;
  int status;
};

TEST(ModelProgram, RefusesWrongArgumentsBeforeMakingAnything) {
  const ArgumentsRow rows[] = {
      {"help", {"--help"}, 0},
      {"an unknown option", {"--verbose"}, 2},
      {"an option without its value", {"--browser"}, 2},
      {"a relative place", {"--home", "home"}, 2},
      {"a place given twice", {"--home", "/a", "--home", "/b"}, 2},
      {"a stray argument", {"sign-in"}, 2},
  };
  for (const auto& row : rows) {
    // The program path comes first, as argv[0] would, followed by the row's own words.
    std::vector<std::string> command{MODEL_PROGRAM};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const auto outcome = TestProgram::run(command, patience);
    EXPECT_EQ(outcome.status, row.status) << row.name;
    // The usage goes where the caller looks: the output when asked for, the errors otherwise.
    if (row.status == 0) {
      EXPECT_TRUE(outcome.output.starts_with("Usage: corvanta-sign-model")) << row.name;
    } else {
      // A refusal must leave the output empty, so a caller reading it never mistakes a usage text
      // for a result.
      EXPECT_TRUE(outcome.output.empty()) << row.name << ": " << outcome.output;
    }
  }
}

// Feeds a misspelled command and a known command with a stray word, then two valid commands, and
// checks that only the valid ones ran and that the program ends with status 0 on quit.
TEST(ModelProgram, RunsNoUnknownCommandAndGoesOnUntilQuit) {
  // Under /tmp: socket paths must fit in 108 bytes.
  const TemporaryDirectory temporary("/tmp");
  // Only run, home and state are created, each with owner-only access; the bundle and
  // installation-marker paths are passed but not made.
  for (const auto* name : {"home", "state", "run"}) {
    std::filesystem::create_directory(temporary.path() / name);
    std::filesystem::permissions(temporary.path() / name, std::filesystem::perms::owner_all);
  }
  TestProgram program({MODEL_PROGRAM, "--runtime-directory", (temporary.path() / "run").string(), "--home",
                       (temporary.path() / "home").string(), "--state-directory", (temporary.path() / "state").string(),
                       "--bundle", (temporary.path() / "bundle").string(), "--installation-marker",
                       (temporary.path() / "installing").string()},
                      true);
  // "sign-inn" is no command and "pause now" carries an extra word; neither may run or end the
  // program.
  program.send("sign-inn");
  program.send("pause now");
  program.send("pause");
  program.send("quit");
  std::string output;
  while (const auto line = program.nextLine(patience)) output += *line + "\n";
  // A status of 0 shows that "quit" was reached and honoured.
  EXPECT_EQ(program.reap(), 0);
  // "pause" ran: the commands before it did not end the program.
  EXPECT_NE(output.find("done: pause\n"), std::string::npos) << output;
  // Neither rejected line may produce a "done:" report.
  EXPECT_EQ(output.find("done: sign-inn"), std::string::npos) << output;
  EXPECT_EQ(output.find("done: pause now"), std::string::npos) << output;
}

}  // namespace
