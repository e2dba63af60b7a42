#include "platform/codesign/system_code_signing.hpp"

#include "platform/codesign/elf_identity_reader.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/codesign/tests/print_identity.hpp"
#include "platform/foundation/testing/temporary_directory.hpp"
#include "platform/foundation/testing/test_program.hpp"
#include "platform/foundation/testing/unprivileged_user.hpp"
#include "platform/foundation/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <elf.h>
#include <set>
#include <sys/statvfs.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::codesign {
namespace {

const CodeIdentity ownIdentity{IdentityRecord{"ro.corvanta.sign.test.Codesign", "CODESIGN01"}};
const CodeIdentity signedPeerIdentity{IdentityRecord{"ro.corvanta.sign.test.Peer", "PEERTEAM01"}};

// One of the peer programs, running until the test ends it; it has started its own program
// (not a copy of the test) once the constructor returns. The arguments follow the program's name;
// the environment is the test's with `environment` added.
class PeerProcess {
public:
  explicit PeerProcess(const std::string& programPath, const std::vector<std::string>& extraArguments = {},
                       const std::vector<std::string>& environment = {}) {
    const char* program = programPath.c_str();
    std::vector<std::string> argumentTexts{programPath};
    argumentTexts.insert(argumentTexts.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> arguments;
    for (auto& text : argumentTexts) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    std::vector<std::string> environmentTexts(environment);
    std::vector<char*> environmentPointers;
    for (auto& text : environmentTexts) environmentPointers.push_back(text.data());
    for (char** entry = environ; *entry != nullptr; ++entry) environmentPointers.push_back(*entry);
    environmentPointers.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int failure =
        ::posix_spawn(&pid_, program, &actions, nullptr, arguments.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    char ready = 0;
    const bool started = failure == 0 && ::read(output[0], &ready, 1) == 1;
    ::close(output[0]);
    if (!started) {
      reap();
      throw std::runtime_error(std::string("cannot start ") + program);
    }
  }
  ~PeerProcess() { reap(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Ended and reaped: its identifier is free for the next process the system starts.
  void reap() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    reapedPid_ = pid_;
    pid_ = -1;
  }
  pid_t reapedPid() const { return reapedPid_; }

  // Ended but not reaped: a zombie that still holds its identifier.
  void endWithoutReaping() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

private:
  pid_t pid_ = -1;
  pid_t reapedPid_ = -1;
  int input_ = -1;
};

TEST(SystemCodeSigning, ReadsItsOwnRecord) {
  EXPECT_EQ(SystemCodeSigning().selfIdentity(), ownIdentity);
}

TEST(SystemCodeSigning, ReadsAPeerWithAndWithoutRecordUnderEitherGuard) {
  for (const auto guard : {ReuseGuard::automatic, ReuseGuard::startTime}) {
    const SystemCodeSigning codeSigning({.guard = guard, .afterReadingPeer = {}});
    const PeerProcess signedPeer(CODESIGN_SIGNED_PEER);
    const PeerProcess unsignedPeer(CODESIGN_UNSIGNED_PEER);
    EXPECT_EQ(codeSigning.identityOfProcess(signedPeer.pid()), signedPeerIdentity);
    EXPECT_EQ(codeSigning.identityOfProcess(unsignedPeer.pid()), CodeIdentity{});
    EXPECT_EQ(codeSigning.identityOfProcess(::getpid()), ownIdentity);
  }
}

TEST(SystemCodeSigning, AProcessThatEndedHasNoIdentity) {
  for (const auto guard : {ReuseGuard::automatic, ReuseGuard::startTime}) {
    const SystemCodeSigning codeSigning({.guard = guard, .afterReadingPeer = {}});
    PeerProcess reaped(CODESIGN_SIGNED_PEER);
    reaped.reap();
    EXPECT_EQ(codeSigning.identityOfProcess(reaped.reapedPid()), std::nullopt);

    PeerProcess zombie(CODESIGN_SIGNED_PEER);
    zombie.endWithoutReaping();
    EXPECT_EQ(codeSigning.identityOfProcess(zombie.pid()), std::nullopt);

    EXPECT_EQ(codeSigning.identityOfProcess(0), std::nullopt);
    EXPECT_EQ(codeSigning.identityOfProcess(-1), std::nullopt);
  }
}

// The peer ends after its executable was read: what was read may already belong to another
// process under the same identifier, so it must not be returned.
TEST(SystemCodeSigning, APeerThatEndsWhileItIsReadHasNoIdentity) {
  for (const auto guard : {ReuseGuard::automatic, ReuseGuard::startTime}) {
    PeerProcess peer(CODESIGN_SIGNED_PEER);
    int calls = 0;
    const SystemCodeSigning codeSigning({.guard = guard, .afterReadingPeer = [&](pid_t) {
                                           ++calls;
                                           peer.reap();
                                         }});
    EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), std::nullopt);
    EXPECT_EQ(calls, 1);
  }
}

// A process directory of the test's own, whose entry for one identifier the test replaces in
// the middle of a read, as the system does when the identifier is reused.
class FakeProcessDirectory {
public:
  const std::filesystem::path& path() const { return directory_.path(); }

  // The process runs the executable and maps the code the maps lines name besides.
  // A tracer other than "0" is the process that traces it.
  void setProcess(pid_t pid, const std::string& executable, const std::string& startTime,
                  const std::string& otherMaps = "", const std::string& tracer = "0") {
    const auto directory = path() / std::to_string(pid);
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "status") << "Name:\tpeer\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" << pid
                                        << "\nNgid:\t0\nPid:\t" << pid << "\nPPid:\t1\nTracerPid:\t" << tracer
                                        << "\n";
    std::ofstream(directory / "stat") << pid << " (peer) program) S 1 " << pid
                                      << " 0 0 -1 4194304 100 0 0 0 1 1 0 0 20 0 1 0 " << startTime
                                      << " 1000 100 18446744073709551615\n";
    std::filesystem::remove(directory / "exe");
    std::filesystem::create_symlink(executable, directory / "exe");
    // The program's own file is all the code it maps.
    struct stat status {};
    if (::stat(executable.c_str(), &status) != 0) throw std::runtime_error("no " + executable);
    std::ofstream(directory / "maps") << std::hex << "55d000000000-55d000001000 r-xp 00001000 "
                                      << major(status.st_dev) << ':' << minor(status.st_dev) << std::dec << ' '
                                      << status.st_ino << "    " << executable << '\n'
                                      << otherMaps;
  }

private:
  foundation::testing::TemporaryDirectory directory_;
};

constexpr pid_t fakePid = 4242;

TEST(SystemCodeSigning, StartTimeGuardRefusesAnIdentifierReusedDuringTheRead) {
  struct Case {
    const char* name;
    const char* startTimeBefore;
    const char* startTimeAfter;
    const char* executableAfter;
    std::optional<CodeIdentity> expected;
  };
  for (const auto& [name, before, after, executableAfter, expected] : {
           Case{"same process", "777", "777", CODESIGN_SIGNED_PEER, signedPeerIdentity},
           Case{"reused by another program", "777", "778", CODESIGN_UNSIGNED_PEER, std::nullopt},
           Case{"reused by the same program", "777", "778", CODESIGN_SIGNED_PEER, std::nullopt},
           Case{"unreadable start time", "7x7", "7x7", CODESIGN_SIGNED_PEER, std::nullopt},
       }) {
    FakeProcessDirectory processes;
    processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, before);
    const SystemCodeSigning codeSigning({.processDirectory = processes.path(),
                                         .guard = ReuseGuard::startTime,
                                         .afterReadingPeer = [&](pid_t pid) {
                                           processes.setProcess(pid, executableAfter, after);
                                         }});
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), expected) << name;
  }
}

// The directory of a thread's identifier shows its process's executable and maps; the identifier
// is still no process's, and a peer that gives it must not be taken for the process.
TEST(SystemCodeSigning, AThreadsIdentifierHasNoIdentity) {
  std::atomic<pid_t> threadID{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    threadID = ::gettid();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (threadID == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto guard : {ReuseGuard::automatic, ReuseGuard::startTime}) {
    const SystemCodeSigning codeSigning({.guard = guard, .afterReadingPeer = {}});
    EXPECT_EQ(codeSigning.identityOfProcess(threadID), std::nullopt) << static_cast<int>(guard);
    EXPECT_EQ(codeSigning.identityOfProcess(::getpid()), ownIdentity) << static_cast<int>(guard);
  }
  done = true;
  thread.join();
}

// Code mapped from a memfd, as a maps line shows it.
const std::string foreignCode = "7f0000000000-7f0000001000 r-xp 00000000 00:01 1042    /memfd:code (deleted)\n";

// A process is judged once, and asked again it gets the same answer; the verdict, kept or
// refused, belongs to that process alone, not to the next one the system starts under its
// identifier, running the same file.
TEST(SystemCodeSigning, AVerdictStaysWithItsProcess) {
  struct Case {
    const char* name;
    std::string firstMaps;
    std::optional<CodeIdentity> first;
    std::string nextMaps;
    std::optional<CodeIdentity> next;
  };
  for (const auto& [name, firstMaps, first, nextMaps, next] : {
           Case{"own code, then foreign code under the number", "", signedPeerIdentity, foreignCode, std::nullopt},
           Case{"foreign code, then own code under the number", foreignCode, std::nullopt, "", signedPeerIdentity},
       }) {
    FakeProcessDirectory processes;
    processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "777", firstMaps);
    const SystemCodeSigning codeSigning(
        {.processDirectory = processes.path(), .guard = ReuseGuard::startTime, .afterReadingPeer = {}});
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), first) << name;
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), first) << name << ", asked again";
    processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "778", nextMaps);
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), next) << name;
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), next) << name << ", asked again";
  }
}

// What the maps and the status show beside the program's own file: the anonymous memory of a
// just-in-time compiler leaves the program itself; a file it may still write, or a process that
// traces it, does not.
TEST(SystemCodeSigning, AProcessIsItselfBesideAnonymousCodeButNotUnderATracer) {
  struct Row {
    const char* name;
    std::string otherMaps;
    const char* tracer;
    std::optional<CodeIdentity> expected;
  };
  for (const auto& row : {
           Row{"anonymous memory, writable and executable", "7f0000000000-7f0000010000 rwxp 00000000 00:00 0 \n", "0",
               signedPeerIdentity},
           Row{"code mapped from a memfd", foreignCode, "0", std::nullopt},
           Row{"traced by another process", "", "4243", std::nullopt},
       }) {
    FakeProcessDirectory processes;
    processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "777", row.otherMaps, row.tracer);
    const SystemCodeSigning codeSigning(
        {.processDirectory = processes.path(), .guard = ReuseGuard::startTime, .afterReadingPeer = {}});
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), row.expected) << row.name;
  }
}

// A process refused for the foreign code it ran stays refused however many other processes were
// refused after it, though what it ran is gone from its maps by then: a refusal is the process's for
// the rest of its life, and it may unmap the code that was seen.
TEST(SystemCodeSigning, ARefusalOutlivesAnyNumberOfLaterRefusals) {
  FakeProcessDirectory processes;
  processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "777", foreignCode);
  const SystemCodeSigning codeSigning(
      {.processDirectory = processes.path(), .guard = ReuseGuard::startTime, .afterReadingPeer = {}});
  ASSERT_EQ(codeSigning.identityOfProcess(fakePid), std::nullopt);
  constexpr pid_t others = 600;
  for (pid_t other = fakePid + 1; other <= fakePid + others; ++other) {
    processes.setProcess(other, CODESIGN_SIGNED_PEER, "777", foreignCode);
    ASSERT_EQ(codeSigning.identityOfProcess(other), std::nullopt) << other;
  }
  processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "777");
  EXPECT_EQ(codeSigning.identityOfProcess(fakePid), std::nullopt);
  // A process that started after all of them under the first one's number runs only its own code.
  processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "778");
  EXPECT_EQ(codeSigning.identityOfProcess(fakePid), signedPeerIdentity);
}

// Only a kernel without pidfds, or a sandbox that forbids them, falls back from the pidfd to the
// start time. A number above the system's largest has no process and no pidfd, though the process
// folder of the test's own shows one there: the start-time guard reads it, the automatic guard must
// not.
TEST(SystemCodeSigning, OnlyAMissingOrForbiddenPidfdFallsBackToTheStartTime) {
  std::ifstream limit("/proc/sys/kernel/pid_max");
  pid_t pidMax = 0;
  ASSERT_TRUE(limit >> pidMax);
  const pid_t beyond = pidMax + 1;
  FakeProcessDirectory processes;
  processes.setProcess(beyond, CODESIGN_SIGNED_PEER, "777");
  for (const auto& [name, guard, expected] : {
           std::tuple{"start time", ReuseGuard::startTime, std::optional{signedPeerIdentity}},
           std::tuple{"pidfd, which no process above the largest number has", ReuseGuard::automatic,
                      std::optional<CodeIdentity>{}},
       }) {
    const SystemCodeSigning codeSigning(
        {.processDirectory = processes.path(), .guard = guard, .afterReadingPeer = {}});
    EXPECT_EQ(codeSigning.identityOfProcess(beyond), expected) << name;
  }
}

std::uint64_t mountIDOf(const std::filesystem::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) != 0 || (status.stx_mask & STATX_MNT_ID) == 0) {
    throw std::runtime_error("no mount identifier for " + path.string());
  }
  return status.stx_mnt_id;
}

// This process's mount table with the mount of `file` made one of the given type and options, as
// if the file lay on such a mount.
std::filesystem::path mountTableWith(const std::filesystem::path& file, const std::string& type,
                                     const std::string& options, const std::filesystem::path& into) {
  const auto mountID = std::to_string(mountIDOf(file));
  std::ifstream real("/proc/self/mountinfo");
  std::ofstream table(into);
  for (std::string line; std::getline(real, line);) {
    if (line.starts_with(mountID + ' ')) {
      table << mountID << " 1 0:99 / /mounted " << options << " shared:1 - " << type << " source rw\n";
    } else {
      table << line << '\n';
    }
  }
  return into;
}

std::string mapsLine(const std::filesystem::path& file, ino_t inode) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) throw std::runtime_error("no " + file.string());
  std::ostringstream line;
  line << std::hex << "7f0000000000-7f0000001000 r-xp 00000000 " << major(status.st_dev) << ':'
       << minor(status.st_dev) << std::dec << ' ' << inode << "    " << file.string() << '\n';
  return line.str();
}

// Mapped code is judged on the file mapped, which its path in the maps file names only while
// nothing else has been put there: a file of root's now at that path is not the code the peer runs.
TEST(SystemCodeSigning, MappedCodeIsRootsOnlyAsTheFileMapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file of root's to stand at the mapped path";
  FakeProcessDirectory processes;
  const auto library = processes.path() / "libroots.so";
  const auto other = processes.path() / "other.so";
  std::ofstream(library) << "code";
  std::ofstream(other) << "other code";
  std::filesystem::permissions(library, std::filesystem::perms(0644));
  struct stat libraryStatus {};
  struct stat otherStatus {};
  ASSERT_EQ(::stat(library.c_str(), &libraryStatus), 0);
  ASSERT_EQ(::stat(other.c_str(), &otherStatus), 0);
  const auto table = mountTableWith(library, "ext4", "rw,relatime", processes.path() / "mountinfo");
  for (const auto& [name, inode, expected] : {
           std::tuple{"the file mapped", libraryStatus.st_ino, std::optional{signedPeerIdentity}},
           std::tuple{"another file mapped, the path now root's", otherStatus.st_ino, std::optional<CodeIdentity>{}},
       }) {
    processes.setProcess(fakePid, CODESIGN_SIGNED_PEER, "777", mapsLine(library, inode));
    const SystemCodeSigning codeSigning({.processDirectory = processes.path(),
                                         .guard = ReuseGuard::startTime,
                                         .afterReadingPeer = {},
                                         .mountTable = table});
    EXPECT_EQ(codeSigning.identityOfProcess(fakePid), expected) << name;
  }
}

TEST(SystemCodeSigning, CheckProcessAgainstRealPeers) {
  const SystemCodeSigning codeSigning;
  const PeerProcess signedPeer(CODESIGN_SIGNED_PEER);
  const PeerProcess unsignedPeer(CODESIGN_UNSIGNED_PEER);
  const std::string peerRequirement =
      R"(anchor apple generic and certificate leaf[subject.OU] = "PEERTEAM01" and identifier "ro.corvanta.sign.test.Peer")";
  EXPECT_TRUE(checkProcess(codeSigning, signedPeer.pid(), peerRequirement));
  EXPECT_FALSE(checkProcess(codeSigning, unsignedPeer.pid(), peerRequirement));
  EXPECT_FALSE(checkProcess(codeSigning, ::getpid(), peerRequirement));
}

using foundation::testing::UnprivilegedUser;

// A copy of the program in the folder, made with the given bytes changed or not.
std::filesystem::path copyOf(const std::filesystem::path& program, const std::filesystem::path& copy) {
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// One section's bytes of an executable, written to a file of its own for objcopy.
std::filesystem::path extractSection(const std::filesystem::path& program, bool signature,
                                     const std::filesystem::path& into) {
  const foundation::UniqueFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  const FileSource source(file.get());
  const auto image = readExecutableImage(source).value();
  const auto range = (signature ? image.signature : image.record).value();
  std::vector<unsigned char> bytes(range.size);
  if (!source.read(range.offset, bytes)) throw std::runtime_error("cannot read a section");
  std::ofstream(into, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return into;
}

// The bytes after the end of the executable segment up to the end of its last page: the loader maps
// them executable, the segment's size leaves them out.
FileRange executableTailOf(const std::filesystem::path& program) {
  std::ifstream file(program, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  for (int index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + index * sizeof segment));
    file.read(reinterpret_cast<char*>(&segment), sizeof segment);
    if (!file) break;
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const auto end = segment.p_offset + segment.p_filesz;
    const auto page = signature_format::mappedPageSize;
    return {end, (page - end % page) % page};
  }
  throw std::runtime_error("no executable segment in " + program.string());
}

// The attacks run as an ordinary user, the peer and the checking side alike: root may write any
// file and read any process, so an attack made as root would prove nothing.
class SystemCodeSigningAttack : public ::testing::Test {
protected:
  void SetUp() override {
    const auto lookup = foundation::testing::unprivilegedUser();
    if (!lookup.user) GTEST_SKIP() << lookup.reasonUnavailable;
    user_ = *lookup.user;
  }

  std::filesystem::path folder() const { return temporary_.path(); }

  // Every file made so far becomes the user's; then the body runs as the user, and what it
  // reports (empty for nothing wrong) comes back.
  std::string runAsUser(const std::function<std::string()>& body) {
    foundation::testing::handOver(folder(), user_);
    const auto run = foundation::testing::runAs(user_, [&] {
      try {
        return body();
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    });
    return run.completed ? run.report : "the body as the user did not complete: " + run.report;
  }

  UnprivilegedUser user_;
  foundation::testing::TemporaryDirectory temporary_;
};

std::string describe(const std::optional<CodeIdentity>& identity) {
  if (!identity) return "no identity";
  std::ostringstream text;
  PrintTo(*identity, &text);
  return text.str();
}

// What the check of each program gave, where it was not what the row expects.
std::string expectIdentity(const SystemCodeSigning& codeSigning, const std::string& name, const PeerProcess& peer,
                           const std::optional<CodeIdentity>& expected) {
  const auto identity = codeSigning.identityOfProcess(peer.pid());
  if (identity == expected) return "";
  return name + ": " + describe(identity) + " instead of " + describe(expected) + "\n";
}

// The attack that passed for the program a record names: the record and signature sections of a
// signed program added with objcopy to a copy of another one; and a signed program whose bytes
// were changed after the signing. Both are unsigned; the genuine program, copied by the user, is
// still itself.
TEST_F(SystemCodeSigningAttack, CopiedRecordAndSignatureOrAlteredBytesLeaveAProgramUnsigned) {
  const auto impostor = copyOf(CODESIGN_UNSIGNED_PEER, folder() / "impostor");
  const auto added = foundation::testing::TestProgram::run(
      {OBJCOPY_PROGRAM, "--add-section",
       ".corvanta_identity=" + extractSection(CODESIGN_SIGNED_PEER, false, folder() / "record").string(),
       "--add-section",
       ".corvanta_signature=" + extractSection(CODESIGN_SIGNED_PEER, true, folder() / "signature").string(),
       impostor.string()},
      std::chrono::seconds(60));
  ASSERT_EQ(added.status, 0) << added.errors;

  // Byte 10 of the ELF header is padding the loader ignores: the program runs as before.
  const auto altered = copyOf(CODESIGN_SIGNED_PEER, folder() / "altered");
  {
    std::fstream file(altered, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('\x01');
  }
  const auto genuineCopy = copyOf(CODESIGN_SIGNED_PEER, folder() / "genuine");
  // The last 8 bytes of the page the code segment ends in: mapped executable with the segment.
  const auto tailAltered = copyOf(CODESIGN_SIGNED_PEER, folder() / "tail-altered");
  {
    const auto tail = executableTailOf(tailAltered);
    ASSERT_GE(tail.size, 8U) << "the code segment ends within 8 bytes of a page's end";
    std::fstream file(tailAltered, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(tail.offset + tail.size - 8));
    file.write("\xCC\xCC\xCC\xCC\xCC\xCC\xCC\xCC", 8);
  }

  EXPECT_EQ(runAsUser([&] {
              const SystemCodeSigning codeSigning;
              const std::string requirement =
                  R"(anchor apple generic and certificate leaf[subject.OU] = "PEERTEAM01" and identifier "ro.corvanta.sign.test.Peer")";
              std::string report;
              for (const auto& [name, program, expected] :
                   {std::tuple{"copied record and signature", impostor, CodeIdentity{}},
                    std::tuple{"altered after signing", altered, CodeIdentity{}},
                    std::tuple{"code page's tail altered after signing", tailAltered, CodeIdentity{}},
                    std::tuple{"genuine copy", genuineCopy, signedPeerIdentity}}) {
                const PeerProcess peer(program.string());
                report += expectIdentity(codeSigning, name, peer, expected);
                if (checkProcess(codeSigning, peer.pid(), requirement) != expected.record.has_value()) {
                  report += std::string(name) + ": the requirement's answer is wrong\n";
                }
              }
              return report;
            }),
            "");
}

// The bytes this process has read so far, by any call (/proc/self/io's rchar).
std::uint64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  for (std::string label; io >> label;) {
    std::uint64_t value = 0;
    io >> value;
    if (label == "rchar:") return value;
  }
  throw std::runtime_error("no rchar in /proc/self/io");
}

// A copy of the genuine program, its record and signature untouched, with one of its notes turned
// into a loaded segment of 200 MiB of the file's sparse end (within the bound on hashing): it runs,
// and it is refused for the size its signature states before any of that segment is read, and
// again, without a reading, once the user has changed the copy's mode.
TEST_F(SystemCodeSigningAttack, AGenuineSignatureOverAHugeSparseSegmentIsRefusedWithoutHashingIt) {
  constexpr std::uint64_t huge = std::uint64_t{200} << 20;
  static_assert(huge < maximumLoadedSize);
  const auto flood = copyOf(CODESIGN_SIGNED_PEER, folder() / "flood");
  {
    std::fstream file(flood, std::ios::in | std::ios::out | std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    const auto end = std::filesystem::file_size(flood);
    const auto page = signature_format::mappedPageSize;
    bool turned = false;
    for (int index = header.e_phnum - 1; index >= 0 && !turned; --index) {
      const auto at = static_cast<std::streamoff>(header.e_phoff + static_cast<std::uint64_t>(index) * sizeof(Elf64_Phdr));
      Elf64_Phdr segment{};
      file.seekg(at);
      file.read(reinterpret_cast<char*>(&segment), sizeof segment);
      if (segment.p_type != PT_NOTE) continue;
      segment = Elf64_Phdr{PT_LOAD, PF_R, (end + page - 1) / page * page, 0x40000000, 0x40000000, huge, huge, page};
      file.seekp(at);
      file.write(reinterpret_cast<const char*>(&segment), sizeof segment);
      turned = true;
    }
    ASSERT_TRUE(turned) << "the program has no note to turn into a segment";
  }
  std::filesystem::resize_file(flood, (std::filesystem::file_size(flood) + signature_format::mappedPageSize - 1) /
                                              signature_format::mappedPageSize * signature_format::mappedPageSize +
                                          huge);

  EXPECT_EQ(runAsUser([&] {
              int reads = 0;
              const SystemCodeSigning codeSigning({.onReadingExecutable = [&] { ++reads; }, .afterReadingPeer = {}});
              const PeerProcess peer(flood.string());
              std::string report;
              const auto before = bytesReadByThisProcess();
              report += expectIdentity(codeSigning, "a genuine signature over a huge segment", peer, CodeIdentity{});
              const auto read = bytesReadByThisProcess() - before;
              if (read > (16U << 20)) report += "the check read " + std::to_string(read) + " bytes\n";
              ::chmod(flood.c_str(), 0700);
              report += expectIdentity(codeSigning, "the same after a chmod", peer, CodeIdentity{});
              if (reads != 1) report += "the file was read " + std::to_string(reads) + " times\n";
              return report;
            }),
            "");
}

// A genuine, signed program that runs code from anywhere but its own file and root's files has no
// identity: the loader's doors (a preloaded library), code the program maps from a file it may still
// write, and a program run from a memfd. Anonymous memory, where the just-in-time compilers of
// root's libraries put their code, is no file and leaves the program itself.
TEST_F(SystemCodeSigningAttack, AGenuineProgramRunningOtherCodeHasNoIdentity) {
  const auto library = copyOf(CODESIGN_PRELOAD_LIBRARY, folder() / "libpreload.so");
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime insists on coming first among the libraries unless told otherwise.
  const std::string preloadOptions = "ASAN_OPTIONS=" + std::string(sanitizerOptions ? sanitizerOptions : "") +
                                     ":verify_asan_link_order=0";
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::optional<CodeIdentity> expected;
  };
  const std::vector<Row> rows{
      {"its own code only", {}, {}, signedPeerIdentity},
      {"a library preloaded from the user's folder", {}, {"LD_PRELOAD=" + library.string(), preloadOptions}, std::nullopt},
      {"anonymous memory mapped executable, as a just-in-time compiler's", {"anonymous"}, {}, signedPeerIdentity},
      {"a memfd mapped executable", {"memfd"}, {}, std::nullopt},
      {"executed from a memfd", {"from-memfd"}, {}, std::nullopt},
      {"a deleted file mapped executable", {"deleted", folder().string()}, {}, std::nullopt},
  };
  const foundation::testing::ProgramsForUser programs(user_, {CODESIGN_SIGNED_PEER});
  const std::string& signedPeer = programs(CODESIGN_SIGNED_PEER);
  EXPECT_EQ(runAsUser([&] {
              const SystemCodeSigning codeSigning;
              std::string report;
              for (const auto& row : rows) {
                const PeerProcess peer(signedPeer, row.arguments, row.environment);
                report += expectIdentity(codeSigning, row.name, peer, row.expected);
                report += expectIdentity(codeSigning, row.name + std::string(", asked again"), peer, row.expected);
              }
              return report;
            }),
            "");
}

// The verdict on a file is kept: the next check of the same program reads nothing, while another
// file, or the same file after a change, is read again.
TEST(SystemCodeSigning, ASecondCheckOfTheSameFileReadsItNoMore) {
  int reads = 0;
  const SystemCodeSigning codeSigning({.onReadingExecutable = [&] { ++reads; }, .afterReadingPeer = {}});
  PeerProcess first(CODESIGN_SIGNED_PEER);
  EXPECT_EQ(codeSigning.identityOfProcess(first.pid()), signedPeerIdentity);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(codeSigning.identityOfProcess(first.pid()), signedPeerIdentity);
  const PeerProcess second(CODESIGN_SIGNED_PEER);
  EXPECT_EQ(codeSigning.identityOfProcess(second.pid()), signedPeerIdentity);
  EXPECT_EQ(reads, 1);

  const foundation::testing::TemporaryDirectory folder;
  const auto copy = copyOf(CODESIGN_SIGNED_PEER, folder.path() / "copy");
  {
    PeerProcess copied(copy.string());
    EXPECT_EQ(codeSigning.identityOfProcess(copied.pid()), signedPeerIdentity);
    EXPECT_EQ(reads, 2);
  }
  // A change of mode changes nothing the signature covers, but the change time with it.
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  const PeerProcess changed(copy.string());
  EXPECT_EQ(codeSigning.identityOfProcess(changed.pid()), signedPeerIdentity);
  EXPECT_EQ(reads, 3);
}

// A refused process stays refused, whatever is done to its file: a touch that changes the file's
// change time (chmod) makes the file's kept verdict useless, but not the process's, so a flood of
// connections from one process costs one reading of its file.
TEST(SystemCodeSigning, ARefusedProcessIsNotReadAgainWhenItsFileIsTouched) {
  int reads = 0;
  const SystemCodeSigning codeSigning({.onReadingExecutable = [&] { ++reads; }, .afterReadingPeer = {}});
  const foundation::testing::TemporaryDirectory folder;
  const auto copy = copyOf(CODESIGN_UNSIGNED_PEER, folder.path() / "unsigned");
  const PeerProcess peer(copy.string());
  EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), CodeIdentity{});
  EXPECT_EQ(reads, 1);
  for (const auto mode : {0700, 0755, 0700}) {
    ASSERT_EQ(::chmod(copy.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), CodeIdentity{});
  }
  EXPECT_EQ(reads, 1);

  // Another process of the touched file is read again: the refusal is the process's.
  const PeerProcess another(copy.string());
  EXPECT_EQ(codeSigning.identityOfProcess(another.pid()), CodeIdentity{});
  EXPECT_EQ(reads, 2);
}

// A file whose status changes while it is read may have been read half before and half after the
// change: the answer is no identity, and the next check reads the file again.
TEST(SystemCodeSigning, AFileThatChangesWhileItIsReadHasNoIdentity) {
  const foundation::testing::TemporaryDirectory folder;
  const auto copy = copyOf(CODESIGN_SIGNED_PEER, folder.path() / "signed");
  int reads = 0;
  const SystemCodeSigning codeSigning({.onReadingExecutable =
                                           [&] {
                                             if (++reads == 1) std::filesystem::permissions(copy, std::filesystem::perms(0700));
                                           },
                                       .afterReadingPeer = {}});
  const PeerProcess peer(copy.string());
  EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), std::nullopt);
  EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), signedPeerIdentity);
  EXPECT_EQ(reads, 2);
}

// A folder for a library of root's that lies on a mount of its own, apart from every file this
// process maps (the system's libraries, which a peer maps too), where code may run: the mount a
// test then presents as any kind of mount concerns the library alone.
std::optional<std::filesystem::path> folderOnAMountOfItsOwn() {
  std::set<std::uint64_t> mapped;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos || line.ends_with(" (deleted)")) continue;
    mapped.insert(mountIDOf(line.substr(slash)));
  }
  for (const auto& parent : {std::filesystem::temp_directory_path(), std::filesystem::path("/dev/shm")}) {
    struct statvfs status {};
    if (::statvfs(parent.c_str(), &status) != 0 || (status.f_flag & ST_NOEXEC) != 0) continue;
    if (!mapped.contains(mountIDOf(parent))) return parent;
  }
  return std::nullopt;
}

// A genuine program with a library of root's preloaded is itself only where the library's owner can
// be believed: not on FUSE, whose server reports the owner it likes, and not on a mount a user
// made, which is "nosuid". Each row presents the library's mount as another kind, through the
// mount table the check reads; nothing is mounted.
TEST(SystemCodeSigning, APreloadedLibraryOfRootsCountsOnlyOnAMountRootMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a library of root's";
  const auto parent = folderOnAMountOfItsOwn();
  if (!parent) {
    GTEST_SKIP() << "neither the temporary directory nor /dev/shm is a mount apart from the system's libraries "
                    "where code may run";
  }
  const foundation::testing::TemporaryDirectory folder(*parent);
  const auto library = copyOf(CODESIGN_PRELOAD_LIBRARY, folder.path() / "libroots.so");
  std::filesystem::permissions(library, std::filesystem::perms(0755));
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> environment{
      "LD_PRELOAD=" + library.string(),
      "ASAN_OPTIONS=" + std::string(sanitizerOptions ? sanitizerOptions : "") + ":verify_asan_link_order=0"};
  struct Row {
    const char* name;
    const char* type;
    const char* options;
    std::filesystem::perms mode;
    std::optional<CodeIdentity> expected;
  };
  const auto rootOnly = std::filesystem::perms(0755);
  for (const auto& row : {
           Row{"ext4 that root mounted", "ext4", "rw,relatime", rootOnly, signedPeerIdentity},
           Row{"tmpfs that root mounted", "tmpfs", "rw,nodev", rootOnly, signedPeerIdentity},
           Row{"ext4 that root mounted, the library writable by its group", "ext4", "rw,relatime",
               std::filesystem::perms(0775), std::nullopt},
           Row{"fuse", "fuse", "rw,relatime", rootOnly, std::nullopt},
           Row{"fuseblk", "fuseblk", "rw,relatime", rootOnly, std::nullopt},
           Row{"fuse.sshfs", "fuse.sshfs", "rw,nosuid,nodev,relatime", rootOnly, std::nullopt},
           Row{"ext4 mounted nosuid", "ext4", "rw,nosuid,relatime", rootOnly, std::nullopt},
           Row{"a disk image a user mounted through udisks", "ext4", "rw,nosuid,nodev,relatime", rootOnly, std::nullopt},
       }) {
    std::filesystem::permissions(library, row.mode);
    const auto table = mountTableWith(library, row.type, row.options, folder.path() / "mountinfo");
    const SystemCodeSigning codeSigning({.afterReadingPeer = {}, .mountTable = table});
    const PeerProcess peer(CODESIGN_SIGNED_PEER, {}, environment);
    EXPECT_EQ(codeSigning.identityOfProcess(peer.pid()), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace platform::codesign
