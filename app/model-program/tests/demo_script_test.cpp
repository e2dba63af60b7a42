// scripts/demo without a person, over the programs of this build: the browser stand-in signs in,
// the scripted pinentry types the code, and what it prints is checked here on its own: the
// signature over the digest against the certificate it published. Whether it ends by itself or
// is interrupted, it leaves no folder and no process behind.
#include "platform/foundation/bytes.hpp"
#include "platform/foundation/testing/polling.hpp"
#include "platform/foundation/testing/test_program.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::foundation::testing::eventually;
using platform::foundation::testing::TestProgram;

// Far beyond what the whole demo takes on a busy machine; only a guard against a hang.
constexpr auto patience = 120s;

const std::vector<std::string> demo{"/bin/bash", CORVANTA_SOURCE_DIR "/scripts/demo", "--built", PROJECT_BINARY_DIR,
                                    "--scripted-pinentry", SCRIPTED_PINENTRY};

// The rest of the first line that begins with the prefix.
std::optional<std::string> after(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

std::string between(const std::string& text, const std::string& first, const std::string& last) {
  const auto begin = text.find(first);
  const auto end = text.find(last, begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin, end + last.size() - begin);
}

bool verifies(const std::string& certificatePEM, const platform::Bytes& digest, const platform::Bytes& signature) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> input(
      BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size())), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return false;
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr), EVP_PKEY_CTX_free);
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// The processes that still have the folder in their arguments.
std::vector<std::string> processesWith(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (arguments.find(folder + "/") != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

void expectNothingLeft(const std::string& folder) {
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(processesWith(folder).empty()) << "still running over " << folder;
}

TEST(DemoScript, SignsADigestWhoseSignatureTheCertificateVerifiesAndLeavesNothingBehind) {
  const auto outcome = TestProgram::run(demo, patience);
  ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.errors;

  const auto digest = after(outcome.output, "demo: signing the SHA-256 digest ");
  const auto signature = after(outcome.output, "demo: signature: ");
  const auto certificate = between(outcome.output, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----");
  ASSERT_TRUE(digest && signature && !certificate.empty()) << outcome.output;
  EXPECT_TRUE(verifies(certificate, platform::foundation::hexDecoded(*digest).value(),
                       platform::foundation::hexDecoded(*signature).value()))
      << outcome.output;
  EXPECT_NE(outcome.output.find("demo: openssl: Signature Verified Successfully"), std::string::npos) << outcome.output;
  // The removal ran before it ended.
  EXPECT_NE(outcome.output.find("app: status: Certificate integration removed."), std::string::npos) << outcome.output;
  expectNothingLeft(after(outcome.output, "demo: working in ").value_or(""));
}

TEST(DemoScript, InterruptedOnceTheCertificateIsPublishedItStopsEverythingAndRemovesItsFolder) {
  TestProgram running(demo);
  const auto folder = running.expect("demo:", patience);
  ASSERT_TRUE(folder.starts_with("working in ")) << folder;
  std::optional<std::string> line;
  while ((line = running.nextLine(patience)) && !line->starts_with("demo: the certificate published")) {
  }
  ASSERT_TRUE(line) << "the demo never published";

  running.signal(SIGINT);
  std::string rest;
  while ((line = running.nextLine(patience))) rest += *line + "\n";
  EXPECT_EQ(running.reap(), 130) << rest;
  EXPECT_NE(rest.find("app: done: remove"), std::string::npos) << rest;
  expectNothingLeft(folder.substr(std::string("working in ").size()));
}

}  // namespace
