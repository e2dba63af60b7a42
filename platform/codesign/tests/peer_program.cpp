// A peer for the code identity tests: says it has started with one byte on its standard output,
// then lives until its standard input is closed, so the test decides when it ends.
//
// With an argument it first maps code of a kind that is not its own file: "anonymous" (anonymous
// executable memory), "memfd" (a memfd mapped executable), or "deleted" followed by a folder (a
// file made there, mapped executable, then removed).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
    return ::mmap(nullptr, pageSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
  }
  if (kind == "memfd") return mapsCodeFrom(::memfd_create("peer-code", MFD_CLOEXEC));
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
