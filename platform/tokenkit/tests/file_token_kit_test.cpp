/*
 * Tests for a file-backed store of driver and token configurations, each test opening one or more
 * FileTokenKit objects on a private temporary directory. They cover round trips between separate
 * objects on one directory, install, add and remove semantics, forked writers that must neither
 * tear files nor lose updates, leftovers of a crashed writer, refusal of symbolic links and of
 * directories others may use, identifier encoding and limits, writes that fail part way, the
 * generation counter with its change watcher, and where the user's store lies. The layout the
 * tests rely on is root/lock, root/generation and root/drivers/<driver>/ holding a manifest and
 * one "<encoded id>.token" file per configuration. A second temporary directory, `elsewhere`, is
 * the target that links must never reach.
 */
#include "platform/tokenkit/file_token_kit.hpp"

#include "platform/foundation/testing/temporary_directory.hpp"

#include "platform/tokenkit/store_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace platform::tokenkit {
namespace {

namespace fs = std::filesystem;
using platform::foundation::testing::TemporaryDirectory;
using namespace std::string_literals;

// The driver identifier most tests install; it also names that driver's directory under "drivers".
const std::string driverID = "ro.corvanta.sign.CorvantaToken";

// A missing or unreadable file yields an empty vector rather than an error, because the stream
// simply produces no characters.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates any old contents; a failed stream throws, so a broken setup step cannot pass
// unnoticed.
void writeFile(const fs::path& path, ByteView contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Gives the error value of a std::system_error thrown by the action, or 0 when nothing is thrown;
// any other exception propagates and fails the test.
int errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error.code().value();
  }
  return 0;
}

// Opening a link with O_NOFOLLOW | O_DIRECTORY fails with one of these, as the kernel decides.
const auto linkRefused = ::testing::AnyOf(ELOOP, ENOTDIR);

// Every field is set and the constraints use each Constraint form (true, a string, false), so an
// equality check after a round trip covers all of them.
KeychainKey signingKey() {
  KeychainKey key;
  key.objectID = "key:ab";
  key.label = "Corvanta Sign";
  key.certificateDER = Bytes{0x30, 0x01, 0x00};
  key.canSign = true;
  key.canPerformKeyExchange = true;
  key.isSuitableForLogin = true;
  key.constraints = {
      {Operation::readData, Constraint(true)},
      {Operation::signData, Constraint("corvanta.totp.per-request.v1"s)},
      {Operation::decryptData, Constraint(false)},
  };
  return key;
}

class FileTokenKitTest : public ::testing::Test {
protected:
  // Forks a process that opens the store on its own and runs `write` on configuration "a" of the
  // driver; it exits 0 when every write went through. The child's pid, or -1.
  pid_t writeInAChild(const std::function<void(TokenConfiguration&)>& write) const {
    // In the parent this returns the child's pid, or -1 when fork fails; only the child goes on
    // past this line.
    const pid_t child = fork();
    if (child != 0) return child;
    int status = 0;
    try {
      // The child opens a store object of its own, so any coordination with the parent has to
      // happen through the files, not through shared objects.
      const FileTokenKit childKit(root());
      // at() throws when the driver or configuration "a" is missing, which ends the child with
      // status 1 just as a failed write does.
      write(*childKit.driverConfigurations().at(driverID)->tokenConfigurations().at("a"));
    } catch (...) {
      status = 1;
    }
    // _exit does not unwind the stack or run static destructors, so the child cannot remove the
    // fixture's temporary directories or disturb the test framework state it inherited.
    _exit(status);
  }

  fs::path root() const { return directory.path() / "store"; }
  fs::path driverDirectory() const { return root() / "drivers" / driverID; }
  fs::path configurationFile(const std::string& instanceID) const {
    // The file name comes from identifierFileName, not from the raw identifier; the optional is
    // dereferenced because every identifier passed here is valid.
    return driverDirectory() / (*identifierFileName(instanceID) + ".token");
  }

  // Throws instead of returning null, so a missing driver fails the test at once rather than
  // crashing it.
  std::shared_ptr<DriverConfiguration> driver(const FileTokenKit& kit) const {
    auto drivers = kit.driverConfigurations();
    const auto found = drivers.find(driverID);
    if (found == drivers.end()) throw std::runtime_error("the driver is not installed");
    return found->second;
  }

  std::vector<std::string> instanceIDs(const FileTokenKit& kit) const {
    std::vector<std::string> ids;
    for (const auto& [id, configuration] : driver(kit)->tokenConfigurations()) ids.push_back(id);
    return ids;
  }

  // ".tmp-" is the prefix of files written before they are renamed into place, so any match found
  // here after a write is a leftover.
  std::vector<std::string> leftoverTemporaryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.path().filename().string().starts_with(".tmp-")) names.push_back(entry.path().string());
    }
    return names;
  }

  TemporaryDirectory directory;
  TemporaryDirectory elsewhere;
};

TEST_F(FileTokenKitTest, EveryFieldAndTheDataRoundTripBetweenTwoStoresOnOneDirectory) {
  FileTokenKit writer(root());
  writer.installDriver(driverID);
  const FileTokenKit reader(root());
  // Absent, empty and non-empty data must stay three distinct results when read back.
  const std::vector<std::optional<Bytes>> dataCases = {std::nullopt, Bytes{}, bytesOf("{\"version\":1}")};
  const std::vector<KeychainItem> items = {
      KeychainCertificate{"cert:ab", "Corvanta Sign", Bytes{0x30, 0x02, 0x05, 0x00}}, signingKey()};

  for (const auto& data : dataCases) {
    // Adding "ab" on each pass replaces the configuration of the previous pass, which is why
    // exactly one configuration is expected each time.
    const auto written = driver(writer)->addTokenConfiguration("ab");
    written->setConfigurationData(data);
    written->setKeychainItems(items);

    // Reading through a second object proves the values reached the files rather than staying in
    // the writer.
    const auto configurations = driver(reader)->tokenConfigurations();
    ASSERT_EQ(configurations.size(), 1U);
    const auto& read = configurations.at("ab");
    EXPECT_EQ(read->instanceID(), "ab");
    EXPECT_EQ(read->configurationData(), data);
    EXPECT_EQ(read->keychainItems(), items);
  }
}

TEST_F(FileTokenKitTest, ADriverExistsOnlyOnceInstalled) {
  FileTokenKit kit(root());
  EXPECT_TRUE(kit.driverConfigurations().empty());
  // A directory without a manifest, or with a manifest of another driver, is no installed driver.
  fs::create_directories(driverDirectory());
  // The store refuses directories others may use, so the bare directory is narrowed to owner-only
  // first; only then does its empty listing show that a directory without a manifest is no driver.
  fs::permissions(root() / "drivers", fs::perms::owner_all);
  fs::permissions(driverDirectory(), fs::perms::owner_all);
  EXPECT_TRUE(kit.driverConfigurations().empty());
  writeFile(driverDirectory() / "manifest", *encodeDriverManifest("another.driver"));
  EXPECT_TRUE(kit.driverConfigurations().empty());

  kit.installDriver(driverID);
  const auto drivers = kit.driverConfigurations();
  ASSERT_EQ(drivers.size(), 1U);
  EXPECT_EQ(drivers.at(driverID)->driverID(), driverID);
  EXPECT_TRUE(drivers.at(driverID)->tokenConfigurations().empty());

  // A second install of an installed driver must neither move the generation nor add an entry.
  const auto generation = kit.generation();
  kit.installDriver(driverID);
  EXPECT_EQ(kit.generation(), generation);
  EXPECT_EQ(kit.driverConfigurations().size(), 1U);
}

TEST_F(FileTokenKitTest, AddReplacesAndRemoveRemoves) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto first = driver(kit)->addTokenConfiguration("a");
  first->setConfigurationData(bytesOf("A"));
  first->setKeychainItems({signingKey()});
  driver(kit)->addTokenConfiguration("b");
  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"a", "b"}));

  // Adding again gives a new, empty configuration of that identifier.
  driver(kit)->addTokenConfiguration("a");
  // The old handle now reads the new, empty configuration: a handle looks its configuration up by
  // identifier on every read instead of keeping what it read.
  EXPECT_EQ(first->configurationData(), std::nullopt);
  EXPECT_TRUE(first->keychainItems().empty());
  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"a", "b"}));

  driver(kit)->removeTokenConfiguration("a");
  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"b"}));
  // Removing an identifier that is already gone, or never existed, is expected to change nothing,
  // not even the generation.
  const auto generation = kit.generation();
  driver(kit)->removeTokenConfiguration("a");
  driver(kit)->removeTokenConfiguration("never");
  EXPECT_EQ(kit.generation(), generation);
  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"b"}));
}

TEST_F(FileTokenKitTest, TheHandleOfARemovedConfigurationReadsEmptyAndWritesNothing) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto handle = driver(kit)->addTokenConfiguration("a");
  handle->setConfigurationData(bytesOf("A"));
  driver(kit)->removeTokenConfiguration("a");
  const auto generation = kit.generation();

  EXPECT_EQ(handle->instanceID(), "a");
  EXPECT_EQ(handle->configurationData(), std::nullopt);
  EXPECT_TRUE(handle->keychainItems().empty());
  handle->setConfigurationData(bytesOf("again"));
  handle->setKeychainItems({signingKey()});
  // A write through a handle whose configuration was removed must not create the file again.
  EXPECT_FALSE(fs::exists(configurationFile("a")));
  EXPECT_TRUE(driver(kit)->tokenConfigurations().empty());
  EXPECT_EQ(kit.generation(), generation);
}

TEST_F(FileTokenKitTest, AReaderNeverSeesATornFileWhileAnotherProcessWrites) {
  constexpr int writes = 60;
  // Each write stores between one and four units, chosen by the byte value, so a half-written file
  // shows as a wrong size; value 6 gives 6 % 4 = 2, so 3 × 65536 = 196608 bytes, all equal to 6.
  constexpr std::size_t unit = 64 * 1024;
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto configuration = driver(kit)->addTokenConfiguration("a");
  // The starting data fits the same rule: value 0 gives 1 + 0 % 4 = 1 unit.
  configuration->setConfigurationData(Bytes(unit, 0));

  // The child writes data whose size follows from its bytes, so a partial file shows.
  const pid_t child = writeInAChild([&](TokenConfiguration& childConfiguration) {
    for (int i = 1; i <= writes; ++i) {
      const auto value = static_cast<std::uint8_t>(i);
      childConfiguration.setConfigurationData(Bytes(unit * (1 + value % 4), value));
    }
  });
  ASSERT_GE(child, 0);

  int reads = 0;
  int childStatus = 0;
  bool childDone = false;
  std::uint8_t last = 0;
  // The child is polled before each read, so one more read follows the one that finds it reaped;
  // the million-read cap only guards against a writer that never ends.
  while (!childDone && reads < 1'000'000) {
    childDone = waitpid(child, &childStatus, WNOHANG) == child;
    const auto data = configuration->configurationData();
    // Decoding the file directly, besides reading through the store, catches a torn file on disk
    // even if the store's own reading hid it.
    const auto raw = decodeTokenConfiguration(readFile(configurationFile("a")));
    ++reads;
    ASSERT_TRUE(data) << "read " << reads;
    ASSERT_TRUE(raw) << "read " << reads;
    ASSERT_FALSE(data->empty());
    const auto value = data->front();
    ASSERT_EQ(data->size(), unit * (1 + value % 4)) << "read " << reads;
    // Every byte must equal the first one, so a mixture of two writes fails here even when the
    // size happens to fit.
    ASSERT_EQ(std::count(data->begin(), data->end(), value), static_cast<std::ptrdiff_t>(data->size()));
    last = value;
  }
  if (!childDone) {
    // The child is killed and reaped before failing, so no process is left running.
    kill(child, SIGKILL);
    waitpid(child, &childStatus, 0);
    FAIL() << "the writer did not finish";
  }
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  // The final read came after the child was reaped, so it must see the last value, 60.
  EXPECT_EQ(last, writes);
  // More than one read shows that reading overlapped writing at least once.
  EXPECT_GT(reads, 1);
}

TEST_F(FileTokenKitTest, WritersInTwoProcessesLoseNoChangeOfEachOther) {
  constexpr int writes = 40;
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto configuration = driver(kit)->addTokenConfiguration("a");
  const auto generation = kit.generation();

  // Each write reads what is stored and writes it back changed: without the lock, one process
  // would write back what the other just replaced, and the generation would miss a step.
  const pid_t child = writeInAChild([&](TokenConfiguration& childConfiguration) {
    // The child changes only the data while the parent below changes only the keychain items, so
    // each side's last change must survive the other's writes.
    for (int i = 1; i <= writes; ++i) childConfiguration.setConfigurationData(Bytes{static_cast<std::uint8_t>(i)});
  });
  ASSERT_GE(child, 0);
  for (int i = 1; i <= writes; ++i) {
    auto key = signingKey();
    key.label = std::to_string(i);
    configuration->setKeychainItems({key});
  }
  int childStatus = 0;
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);

  // The test expects each write to move the generation by exactly one: 40 writes in each process
  // give 80 steps in all.
  EXPECT_EQ(kit.generation(), generation + 2 * writes);
  // Brace initialisation makes a one-byte vector holding 40, the child's last value.
  EXPECT_EQ(configuration->configurationData(), Bytes{writes});
  const auto items = configuration->keychainItems();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(std::get<KeychainKey>(items.front()).label, std::to_string(writes));
}

TEST_F(FileTokenKitTest, ATemporaryFileLeftByACrashIsIgnoredAndRemovedByTheNextWrite) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  driver(kit)->addTokenConfiguration("a")->setConfigurationData(bytesOf("A"));
  // What a writer that died between writing and renaming leaves: a partial file, maybe a whole one.
  const auto whole = readFile(configurationFile("a"));
  // Two leftovers in the driver directory, one half of a valid file and one complete copy; neither
  // may be taken as a configuration.
  writeFile(driverDirectory() / ".tmp-0123456789abcdef01234567", ByteView(whole).first(whole.size() / 2));
  writeFile(driverDirectory() / ".tmp-89abcdef0123456789abcdef", whole);
  // A leftover at the root holding generation 99; the generation read afterwards must stay below
  // it, so the leftover is not taken as the generation file.
  writeFile(root() / ".tmp-0000", encodeGeneration(99));

  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"a"}));
  EXPECT_EQ(driver(kit)->tokenConfigurations().at("a")->configurationData(), bytesOf("A"));
  EXPECT_LT(kit.generation(), 99U);

  // Any later write must remove the leftovers across the whole store, including the one at its
  // root.
  driver(kit)->addTokenConfiguration("b");
  EXPECT_TRUE(leftoverTemporaryFiles().empty());
  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FileTokenKitTest, ARootThatIsALinkIsRefused) {
  // The root itself is a link; the constructor must refuse it and create nothing in the target.
  fs::create_directory_symlink(elsewhere.path(), root());
  EXPECT_THAT(errorOf([&] { FileTokenKit kit(root()); }), linkRefused);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(FileTokenKitTest, LinkedDirectoriesAreNeitherReadNorWrittenThrough) {
  // A valid store elsewhere, which a link in ours must not make ours.
  {
    FileTokenKit other(elsewhere.path() / "store");
    other.installDriver(driverID);
    driver(other)->addTokenConfiguration("a");
  }
  const auto otherDrivers = elsewhere.path() / "store" / "drivers";
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  // The link sits either at "drivers" itself or at the driver directory inside a real "drivers".
  const std::vector<Case> cases = {
      {"drivers", root() / "drivers", otherDrivers},
      {"driver directory", driverDirectory(), otherDrivers / driverID},
  };
  for (const auto& c : cases) {
    TemporaryDirectory fresh;
    const auto freshRoot = fresh.path() / "store";
    // Maps a path under root() to the same relative place under this case's fresh root.
    const auto relink = [&](const fs::path& path) { return freshRoot / fs::relative(path, root()); };
    FileTokenKit kit(freshRoot);
    if (c.link.parent_path() != root()) {
      fs::create_directory(relink(c.link.parent_path()));
      // The real parent is made owner-only so that the permission check passes and only the link
      // can be the reason for refusal.
      fs::permissions(relink(c.link.parent_path()), fs::perms::owner_all);
    }
    fs::create_directory_symlink(c.target, relink(c.link));
    const auto targetBefore = readFile(otherDrivers / driverID / (*identifierFileName("a") + ".token"));

    EXPECT_TRUE(kit.driverConfigurations().empty()) << c.name;
    EXPECT_THAT(errorOf([&] { kit.installDriver(driverID); }), linkRefused) << c.name;
    EXPECT_EQ(readFile(otherDrivers / driverID / (*identifierFileName("a") + ".token")), targetBefore) << c.name;
    // Two entries, the manifest and the ".token" file of "a", prove that installing through the
    // link added nothing to the other store.
    EXPECT_EQ(std::distance(fs::directory_iterator(otherDrivers / driverID), {}), 2) << c.name;
  }
}

TEST_F(FileTokenKitTest, AConfigurationFileReplacedByALinkIsNeverFollowed) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  driver(kit)->addTokenConfiguration("a");
  const auto handle = driver(kit)->tokenConfigurations().at("a");
  // A valid configuration of the same identifier, outside the store.
  const auto outside = elsewhere.path() / "a.token";
  writeFile(outside, *encodeTokenConfiguration({"a", bytesOf("outside"), {}}));
  const auto outsideBefore = readFile(outside);
  fs::remove(configurationFile("a"));
  fs::create_symlink(outside, configurationFile("a"));

  // A configuration file that is a link is not listed, and the handle reads nothing through it.
  EXPECT_TRUE(driver(kit)->tokenConfigurations().empty());
  EXPECT_EQ(handle->configurationData(), std::nullopt);
  // The write through the link is expected to throw nothing and to write nothing: the outside file
  // is compared unchanged below.
  handle->setConfigurationData(bytesOf("through the link"));
  EXPECT_EQ(readFile(outside), outsideBefore);

  // A new configuration replaces the link itself.
  driver(kit)->addTokenConfiguration("a")->setConfigurationData(bytesOf("inside"));
  EXPECT_FALSE(fs::is_symlink(configurationFile("a")));
  EXPECT_EQ(readFile(outside), outsideBefore);
  // The old handle reads the new file because handles look configurations up by identifier.
  EXPECT_EQ(handle->configurationData(), bytesOf("inside"));
}

TEST_F(FileTokenKitTest, ALockFileThatIsALinkStopsEveryWrite) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  fs::remove(root() / "lock");
  fs::create_symlink(elsewhere.path() / "created-through-link", root() / "lock");
  // The lock file is not followed: the write fails with ELOOP before anything is created at the
  // link's target or added to the store.
  EXPECT_EQ(errorOf([&] { driver(kit)->addTokenConfiguration("a"); }), ELOOP);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "created-through-link"));
  EXPECT_TRUE(driver(kit)->tokenConfigurations().empty());
}

TEST_F(FileTokenKitTest, TheStoreIsPrivateToTheUser) {
  // With the process mask cleared, the modes checked below are the ones the store requests, not
  // modes trimmed by the mask; the mask is restored right after.
  const auto oldMask = umask(0);
  {
    FileTokenKit kit(root());
    kit.installDriver(driverID);
    driver(kit)->addTokenConfiguration("a");
  }
  umask(oldMask);
  for (const auto& path : {root(), root() / "drivers", driverDirectory()}) {
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    // Masking with 07777 also catches the setuid, setgid and sticky bits, which must all be clear.
    EXPECT_EQ(status.st_mode & 07777, 0700U) << path;
  }
  for (const auto& path : {root() / "lock", root() / "generation", driverDirectory() / "manifest", configurationFile("a")}) {
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U) << path;
  }
}

TEST_F(FileTokenKitTest, ADirectoryOthersMayUseIsRefused) {
  // Group read, others read and search, others write, and everything for everyone: each must be
  // refused with EPERM.
  for (const auto mode : {0750, 0705, 0702, 0777}) {
    TemporaryDirectory fresh;
    const auto path = fresh.path() / "store";
    fs::create_directory(path);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(errorOf([&] { FileTokenKit kit(path); }), EPERM) << std::oct << mode;
  }
  // The same for a directory inside the store.
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  // Loosening an inner directory after install makes listing skip that driver and a second install
  // fail.
  ASSERT_EQ(chmod(driverDirectory().c_str(), 0755), 0);
  EXPECT_TRUE(kit.driverConfigurations().empty());
  EXPECT_EQ(errorOf([&] { kit.installDriver(driverID); }), EPERM);
}

TEST_F(FileTokenKitTest, ADirectoryOfAnotherUserIsRefused) {
  // Giving a directory to another user requires root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "making a directory of another user needs root";
  fs::create_directory(root());
  fs::permissions(root(), fs::perms::owner_all);
  ASSERT_EQ(chown(root().c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorOf([&] { FileTokenKit kit(root()); }), EPERM);
}

TEST_F(FileTokenKitTest, HostileIdentifiersStayInsideTheStoreOrAreRefused) {
  FileTokenKit kit(root());
  // Each identifier that could name a path outside, the directory itself, or a temporary file is
  // installed and stored under an encoded name and reads back intact.
  for (const auto& hostile : {"..", ".", "../../escape", "/absolute", ".tmp-x"}) {
    kit.installDriver(hostile);
    const auto drivers = kit.driverConfigurations();
    ASSERT_TRUE(drivers.contains(hostile)) << hostile;
    drivers.at(hostile)->addTokenConfiguration(hostile)->setConfigurationData(bytesOf(hostile));
    EXPECT_EQ(kit.driverConfigurations().at(hostile)->tokenConfigurations().at(hostile)->configurationData(),
              bytesOf(hostile));
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Only "store" may exist in the test directory, so nothing escaped next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), {}), 1);
  EXPECT_FALSE(fs::exists(directory.path() / "escape"));
  // No stored file starts with ".tmp-", so the identifier ".tmp-x" was encoded too and cannot pass
  // for a leftover.
  EXPECT_TRUE(leftoverTemporaryFiles().empty());

  kit.installDriver(driverID);
  const auto generation = kit.generation();
  // The empty identifier, one with an embedded NUL and one a byte over the length limit are
  // refused with EINVAL when installing or adding; removing them throws nothing and changes
  // nothing.
  for (const auto& refused : {""s, "a\0b"s, std::string(maximumIdentifierLength + 1, 'a')}) {
    EXPECT_EQ(errorOf([&] { kit.installDriver(refused); }), EINVAL) << refused.size();
    EXPECT_EQ(errorOf([&] { driver(kit)->addTokenConfiguration(refused); }), EINVAL) << refused.size();
    driver(kit)->removeTokenConfiguration(refused);
  }
  EXPECT_EQ(kit.generation(), generation);
  // Five hostile drivers plus the one installed just before.
  EXPECT_EQ(kit.driverConfigurations().size(), 6U);
}

TEST_F(FileTokenKitTest, FilesThatAreNotConfigurationsOfTheirNameAreSkipped) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  driver(kit)->addTokenConfiguration("good")->setConfigurationData(bytesOf("G"));
  const auto good = readFile(configurationFile("good"));
  // Data of the maximum file size alone, plus the encoding around it, gives a file over the limit.
  auto oversized = *encodeTokenConfiguration({"big", Bytes(maximumStoreFileSize, 1), {}});

  // Each file below breaks one condition for being listed: readable content, size, an identifier
  // matching its file name, the ".token" suffix, or being a regular file.
  writeFile(configurationFile("garbage"), bytesOf("not a configuration"));
  writeFile(configurationFile("big"), oversized);
  writeFile(configurationFile("copied"), good);  // says it is "good"
  writeFile(driverDirectory() / "%2e%2e.token", *encodeTokenConfiguration({"..", std::nullopt, {}}));
  writeFile(driverDirectory() / "noSuffix", *encodeTokenConfiguration({"noSuffix", std::nullopt, {}}));
  fs::create_directory(configurationFile("directory"));
  ASSERT_EQ(mkfifo(configurationFile("fifo").c_str(), 0600), 0);

  EXPECT_EQ(instanceIDs(kit), (std::vector<std::string>{"good"}));
  EXPECT_EQ(driver(kit)->tokenConfigurations().at("good")->configurationData(), bytesOf("G"));
}

TEST_F(FileTokenKitTest, AConfigurationTooLargeToStoreIsRefusedAndChangesNothing) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto configuration = driver(kit)->addTokenConfiguration("a");
  configuration->setConfigurationData(bytesOf("before"));
  const auto generation = kit.generation();

  EXPECT_EQ(errorOf([&] { configuration->setConfigurationData(Bytes(maximumStoreFileSize, 0)); }), EFBIG);
  EXPECT_EQ(configuration->configurationData(), bytesOf("before"));
  EXPECT_EQ(kit.generation(), generation);
}

// The file size limit makes writes fail as a full disk would. Its signal would end the process.
class FileSizeLimit {
public:
  // SIGXFSZ is ignored so that exceeding the limit makes the write fail with EFBIG instead of
  // ending the process; only the soft limit is lowered, and the destructor restores both the limit
  // and the handler.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit saved_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

TEST_F(FileTokenKitTest, AWriteThatFailsChangesNothing) {
  FileTokenKit kit(root());
  kit.installDriver(driverID);
  const auto configuration = driver(kit)->addTokenConfiguration("a");
  configuration->setConfigurationData(bytesOf("before"));
  configuration->setKeychainItems({signingKey()});
  const auto generation = kit.generation();
  const auto fileBefore = readFile(configurationFile("a"));

  {
    // With a 4096-byte limit, 100000 bytes of data cannot be written.
    const FileSizeLimit limit(4096);
    EXPECT_EQ(errorOf([&] { configuration->setConfigurationData(Bytes(100'000, 7)); }), EFBIG);
    EXPECT_EQ(errorOf([&] { driver(kit)->addTokenConfiguration("b")->setConfigurationData(Bytes(100'000, 7)); }), EFBIG);
  }
  // A directory where the file belongs makes the rename fail.
  fs::create_directory(configurationFile("c"));
  const auto generationBeforeRename = kit.generation();
  EXPECT_EQ(errorOf([&] { driver(kit)->addTokenConfiguration("c"); }), EISDIR);
  EXPECT_EQ(kit.generation(), generationBeforeRename);

  // And a directory where the generation belongs, before anything changed.
  fs::create_directory(root() / "generation.new");
  fs::rename(root() / "generation", root() / "generation.old");
  fs::rename(root() / "generation.new", root() / "generation");
  EXPECT_EQ(errorOf([&] { driver(kit)->removeTokenConfiguration("a"); }), EISDIR);
  EXPECT_EQ(errorOf([&] { configuration->setConfigurationData(bytesOf("after")); }), EISDIR);
  fs::remove(root() / "generation");
  fs::rename(root() / "generation.old", root() / "generation");

  EXPECT_EQ(readFile(configurationFile("a")), fileBefore);
  EXPECT_EQ(configuration->configurationData(), bytesOf("before"));
  EXPECT_EQ(configuration->keychainItems(), std::vector<KeychainItem>{signingKey()});
  // None of the failed writes may leave a temporary file behind.
  EXPECT_TRUE(leftoverTemporaryFiles().empty());
  // Adding "b" itself succeeded before its data failed.
  EXPECT_EQ(kit.generation(), generation + 1);
}

TEST_F(FileTokenKitTest, EveryChangeMovesTheGenerationOnForEveryReader) {
  FileTokenKit writer(root());
  const FileTokenKit reader(root());
  // A store nothing was ever written to reports generation 0.
  EXPECT_EQ(reader.generation(), 0U);
  TokenKitChangeWatcher watcher(root());
  EXPECT_FALSE(watcher.takeChange());
  // The watcher's descriptor must be close-on-exec, so it does not leak into programs the process
  // starts.
  EXPECT_NE(fcntl(watcher.descriptor(), F_GETFD) & FD_CLOEXEC, 0);

  std::uint64_t seen = reader.generation();
  // After each change the reader's generation must have risen, the descriptor must be readable at
  // once (poll with a zero timeout), and takeChange must report the change exactly once.
  const auto expectChange = [&](const char* what) {
    EXPECT_GT(reader.generation(), seen) << what;
    seen = reader.generation();
    pollfd readable{watcher.descriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 1) << what;
    EXPECT_TRUE(watcher.takeChange()) << what;
    EXPECT_FALSE(watcher.takeChange()) << what;
  };
  writer.installDriver(driverID);
  expectChange("install");
  const auto configuration = driver(writer)->addTokenConfiguration("a");
  expectChange("add");
  configuration->setConfigurationData(bytesOf("A"));
  expectChange("data");
  configuration->setKeychainItems({signingKey()});
  expectChange("items");
  driver(writer)->removeTokenConfiguration("a");
  expectChange("remove");
}

// The store below a home where the app never ran: every missing folder is made, private to the
// user; folders the user already has above it are taken as they are unless others may write them.
TEST(TokenKitBelow, MakesWhatIsMissingOfTheStoreAsTheUsersStoreIsMade) {
  // Each row lists folders made beforehand with their modes and the error expected from opening
  // the store below that home, 0 meaning it opens.
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, mode_t>> existing;  // made before, with their modes
    int error;                                             // 0: opened
  };
  const std::vector<Row> rows = {
      {"nothing there", {}, 0},
      {"the user's .local and share", {{".local", 0755}, {".local/share", 0755}}, 0},
      {"all of it already", {{".local", 0700}, {".local/share", 0700}, {".local/share/ro.corvanta.sign", 0700}}, 0},
      {"share writable by others", {{".local", 0755}, {".local/share", 0777}}, EPERM},
      {"the app's folder open to others", {{".local", 0755}, {".local/share", 0755}, {".local/share/ro.corvanta.sign", 0750}},
       EPERM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryDirectory home;
    for (const auto& [name, mode] : row.existing) {
      fs::create_directory(home.path() / name);
      ASSERT_EQ(chmod((home.path() / name).c_str(), mode), 0);
    }
    // The mask is cleared so that folders the store makes show its requested mode; it is restored
    // before the checks.
    const auto oldMask = umask(0);
    std::unique_ptr<FileTokenKit> kit;
    const int error = errorOf([&] { kit = tokenKitBelow(home.path()); });
    umask(oldMask);
    EXPECT_EQ(error, row.error);
    if (row.error != 0) continue;
    const auto store = tokenKitDirectoryBelow(home.path());
    EXPECT_EQ(store, home.path() / ".local/share/ro.corvanta.sign/tokenkit");
    for (const auto* made : {".local", ".local/share", ".local/share/ro.corvanta.sign", ".local/share/ro.corvanta.sign/tokenkit"}) {
      const auto before = std::find_if(row.existing.begin(), row.existing.end(), [&](const auto& entry) { return entry.first == made; });
      struct stat status {};
      ASSERT_EQ(lstat((home.path() / made).c_str(), &status), 0) << made;
      // Folders made by the store must be 0700; folders that existed keep the mode they had.
      EXPECT_EQ(status.st_mode & 07777, before == row.existing.end() ? 0700U : before->second) << made;
    }
    // The same store as the app's writer opens it.
    kit->installDriver("ro.example.Driver");
    // A plain FileTokenKit on the reported directory must see the driver installed through the
    // object the home lookup returned.
    EXPECT_EQ(FileTokenKit(store).driverConfigurations().size(), 1U);
  }

  TemporaryDirectory home;
  TemporaryDirectory elsewhere;
  // A home whose ".local" is a link must be refused without anything being created in the target.
  fs::create_directory_symlink(elsewhere.path(), home.path() / ".local");
  EXPECT_THAT(errorOf([&] { tokenKitBelow(home.path()); }), linkRefused);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(UserTokenKitDirectory, LiesInTheHomeOfTheUserDatabaseWhateverTheEnvironmentSays) {
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  // HOME is pointed at a path that does not exist and restored before any check, so a failing
  // check cannot leave the environment changed for other tests.
  setenv("HOME", "/nonexistent-home", 1);
  const auto path = userTokenKitDirectory();
  if (saved) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_FALSE(path.string().starts_with("/nonexistent-home"));
  EXPECT_TRUE(path.is_absolute());
  EXPECT_TRUE(path.string().ends_with("/.local/share/ro.corvanta.sign/tokenkit")) << path;
}

}  // namespace
}  // namespace platform::tokenkit
