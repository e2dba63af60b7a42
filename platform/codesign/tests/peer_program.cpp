// A peer for the code identity tests: says it has started with one byte on its standard output,
// then lives until its standard input is closed, so the test decides when it ends.
//
// With an argument it first maps code of a kind that is not its own file: "anonymous" (anonymous
// memory mapped writable and executable, as a just-in-time compiler does), "memfd" (a memfd mapped
// executable), or "deleted" followed by a folder (a file made there, mapped executable, then
// removed); or, with "from-memfd", it executes a copy of itself made in a memfd, which then starts
// as the program does without an argument.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t pageSize = 4096;

bool mapsCodeFrom(int descriptor) {
  if (descriptor < 0 || ::ftruncate(descriptor, pageSize) != 0) return false;
  return ::mmap(nullptr, pageSize, PROT_READ | PROT_EXEC, MAP_PRIVATE, descriptor, 0) != MAP_FAILED;
}

bool mapForeignCode(int argc, char** argv) {
  if (argc < 2) return true;
  const std::string_view kind = argv[1];
  if (kind == "anonymous") {
    return ::mmap(nullptr, pageSize, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
           MAP_FAILED;
  }
  if (kind == "memfd") return mapsCodeFrom(::memfd_create("peer-code", MFD_CLOEXEC));
  if (kind == "from-memfd") {
    const int copy = ::memfd_create("peer", MFD_CLOEXEC);
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    for (ssize_t count = 0; copy >= 0 && self >= 0 && (count = ::read(self, buffer, sizeof buffer)) > 0;) {
      if (::write(copy, buffer, static_cast<std::size_t>(count)) != count) return false;
    }
    char name[] = "peer";
    char* arguments[] = {name, nullptr};
    ::fexecve(copy, arguments, environ);
    return false;
  }
  if (kind == "deleted" && argc == 3) {
    const std::string path = std::string(argv[2]) + "/peer-code";
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    const bool mapped = mapsCodeFrom(descriptor);
    ::unlink(path.c_str());
    return mapped;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!mapForeignCode(argc, argv)) return 1;
  const char ready = 'r';
  if (::write(STDOUT_FILENO, &ready, 1) != 1) return 1;
  char byte = 0;
  for (;;) {
    const auto count = ::read(STDIN_FILENO, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR)) return 0;
  }
}
