// The service stand-in as a program: the identity provider and the service API on 127.0.0.1, for
// running the system on one machine without the real service.
#include "connection/testing/stand_in_service.hpp"
#include "platform/foundation/unique_fd.hpp"
#include "platform/net/trust_anchor.hpp"
#include "platform/security/testing/test_key.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The default port when --port is absent; parse accepts any value from 0 to 65535 in its place,
// and 0 lets the system pick a free port.
constexpr std::uint16_t defaultPort = 47443;

// main prints this text to standard output with status 0 for --help, and to standard error with
// status 2 when parse refuses the arguments.
constexpr std::string_view usage = R"(Usage: stand-in-service [--ca-file PATH] [--port N] [--company-role COMPANY]
                        [--certificate-lifetime SECONDS]

Serves a local stand-in of the Corvanta identity provider and service API over HTTPS on
127.0.0.1, for running Corvanta Sign on this machine alone. Its server certificate, for
"localhost" and 127.0.0.1, comes from a certificate authority made at start; clients trust
it through the PEM file written to --ca-file.

  --ca-file PATH  where to write the authority's certificate (PEM); written once the server
                  listens, replaced atomically, and removed when the program ends. Needed
                  unless the build trusts an extra authority file (the demo build), which is
                  then the default, so that the build's programs trust this stand-in
  --port N        the port on 127.0.0.1 (default 47443, the one the demo build expects);
                  0 lets the system choose
  --company-role COMPANY
                  a second role after the personal one: a signer of the company of
                  that name, with a certificate of its own (another serial number and
                  holder name) and allowances of its own
  --certificate-lifetime SECONDS
                  the user's certificates end this many seconds after the start
                  (default one day), to try what a certificate that expires while
                  it is in use does
  --help          this text

It serves one demo user, signed in at once by the authorization page, which redirects the
browser to the loopback address the request names, with the code and the state. The user has
one personal role with an ECDSA P-256 certificate issued by the authority, valid now, and
allowances (and the company role, when asked for); it answers the user's profile, roles,
certificates, allowances and signatures.

Standard output, one line each:
  listening https://localhost:PORT   once, when the server listens and the file is written
  code NNNNNN                        the one-time code the next signature needs; a new one
                                     follows every signature
Errors go to standard error.

It runs until SIGTERM, SIGINT or SIGHUP, then ends with status 0 and leaves nothing behind.
Standard input is not read. Status 1: it could not start; 2: wrong arguments.
)";

struct Arguments {
  std::filesystem::path authorityFile;
  std::uint16_t port = defaultPort;
  std::optional<std::string> companyRole;
  std::chrono::seconds certificateLifetime = std::chrono::hours(24);
  bool help = false;
};

// Reads options in pairs: every option but --help takes the next argument as its value. So a
// trailing option without a value, an unknown option, an empty --ca-file or --company-role, or a
// second --company-role all return nullopt, which main turns into status 2. --help returns at once
// and ignores whatever follows it.
std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  bool haveFile = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help") {
      arguments.help = true;
      return arguments;
    }
    if (index + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++index];
    if (argument == "--ca-file" && !value.empty()) {
      arguments.authorityFile = std::filesystem::path(value);
      haveFile = true;
    } else if (argument == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // A number must be decimal digits that fill the whole value: "12x" stops from_chars at the
      // x, and "65536" parses but fails the bound. The lifetime check below refuses "-5" in the
      // same way, because no digits parse.
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) return std::nullopt;
      arguments.port = static_cast<std::uint16_t>(port);
    } else if (argument == "--company-role" && !value.empty() && !arguments.companyRole) {
      arguments.companyRole = std::string(value);
    } else if (argument == "--certificate-lifetime") {
      unsigned seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || seconds == 0) return std::nullopt;
      arguments.certificateLifetime = std::chrono::seconds(seconds);
    } else {
      return std::nullopt;
    }
  }
  // Without --ca-file the authority goes to the file the build trusts. A build with no such file
  // leaves nowhere to write it, so the bare program fails here and exits with status 2.
  if (!haveFile) {
    const auto anchor = platform::net::buildTrustAnchor();
    if (!anchor) return std::nullopt;
    arguments.authorityFile = *anchor;
  }
  return arguments;
}

// A client that reads the file while it is written would see half an authority: it appears whole
// or not at all.
void writeAtomically(const std::filesystem::path& file, const std::string& text) {
  // The temporary sits beside the target, so the rename stays on one file system and replaces the
  // target in one step. The process id in the name, as in a.pem.partial-4242, keeps two programs
  // that write the same target apart.
  const auto temporary = std::filesystem::path(file.string() + ".partial-" + std::to_string(::getpid()));
  {
    // O_EXCL refuses an existing temporary and O_NOFOLLOW refuses a symbolic link in its place.
    // The descriptor closes at the end of this block, before the rename.
    const platform::foundation::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes at the count written so far.
    // EINTR retries, and a result of 0 counts as a failure rather than looping forever.
    while (written < text.size()) {
      const auto result = ::write(fd.get(), text.data() + written, text.size() - written);
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) {
        const int error = errno;
        // errno is saved first because remove may change it. The partial temporary goes before the
        // throw, so a failed write leaves nothing beside the target.
        std::filesystem::remove(temporary);
        throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
      }
      written += static_cast<std::size_t>(result);
    }
  }
  std::filesystem::rename(temporary, file);
}

// Removes the authority's file when the program ends, however main leaves.
class WrittenFile {
public:
  // The file is written in the constructor, so a failed write throws before the object exists. The
  // destructor then never removes a file this object did not write.
  WrittenFile(std::filesystem::path file, const std::string& text) : file_(std::move(file)) {
    writeAtomically(file_, text);
  }
  // The error_code overload keeps the destructor from throwing, and a file that is already gone is
  // no error.
  ~WrittenFile() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;

private:
  std::filesystem::path file_;
};

// The same key as the personal role's certificate, so that its signatures verify as well; a
// certificate of its own, so that choosing the role shows another one.
corvanta::testing::StandInService::Role companyRole(const corvanta::testing::StandInService& service,
                                                    const std::string& holder, const std::string& company,
                                                    std::chrono::seconds lifetime) {
  corvanta::testing::StandInService::Role role;
  role.roleUuid = "c41a7e09-2b6d-4f38-8e51-9d0a3c7b6e24";
  role.roleName = "signer";
  role.companyName = company;
  // The holder name joins the personal holder and the company: holder H and company Co give "H,
  // Co". The certificate gets the same lifetime as the personal one.
  role.certificates = {{"e29b5d14-7a0c-4c6e-b3f8-2d1a9e6c4b07", "document_signing", "valid",
                        service.holderCertificateFromAuthority(holder + ", " + company, lifetime), std::nullopt}};
  role.entitlements = {{"one_sided_documents", 40}, {"authentication_rights", 5}};
  return role;
}

// std::endl flushes each line, because standard output into a pipe is buffered and the reading
// process waits on every line.
void printLine(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << usage;
    return 2;
  }
  if (arguments->help) {
    std::cout << usage;
    return 0;
  }

  // Blocked before the server's thread exists, so that only sigwait below receives them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &endSignals, nullptr) != 0) {
    std::cerr << "stand-in-service: cannot block the signals that end it\n";
    return 1;
  }
  // A reader that went away must not end the server in the middle of an answer.
  ::signal(SIGPIPE, SIG_IGN);

  try {
    using corvanta::testing::StandInService;
    // Anything that throws before the authority file is written, a taken port included, ends with
    // status 1. Nothing is written to the file and nothing reaches standard output.
    StandInService service(platform::security::testing::TestKey::ec(platform::security::testing::Curve::p256),
                           StandInService::Options{.port = arguments->port});
    // The account is copied out, changed and set back whole. at(0) throws, giving status 1, if the
    // default account has no role or no certificate.
    auto account = service.account();
    const auto holder = account.name.value_or(account.sub);
    auto& certificate = account.roles.at(0).certificates.at(0);
    certificate.der = service.holderCertificateFromAuthority(holder, arguments->certificateLifetime);
    if (arguments->companyRole) {
      account.roles.push_back(companyRole(service, holder, *arguments->companyRole, arguments->certificateLifetime));
    }
    service.setAccount(std::move(account));

    // The file is written only after the service and account are in place, so a client that finds
    // it reaches a server that answers. It is removed when this block ends, whether after a signal
    // or by an exception.
    const WrittenFile authority(arguments->authorityFile, service.certificateAuthorityPEM());
    // Printed after the file exists, so whoever reads this line can trust the authority at once;
    // every code line follows it.
    printLine("listening " + service.origin());
    service.announceOneTimeCodes([](const std::string& code) { printLine("code " + code); });

    // A nonzero result from sigwait is an error, and the wait starts again. Any of the three
    // signals returns 0 and leaves the block, so the authority file and the service are torn down
    // before status 0.
    int received = 0;
    while (sigwait(&endSignals, &received) != 0) {
    }
  } catch (const std::exception& error) {
    std::cerr << "stand-in-service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
