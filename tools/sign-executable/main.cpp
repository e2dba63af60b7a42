// The build's signing step, run on each executable that carries an identity record right after it
// is linked: fills the signature section the link reserved with the signature of the record and
// of the size and digest of the loaded image (platform/codesign/code_signature.hpp), then reads the file
// back as a peer check would, with the verifying key compiled into this build.
//
// Usage: corvanta_sign_executable <private key file (PEM)> <executable>
#include "platform/codesign/code_signature.hpp"
#include "platform/codesign/elf_identity_reader.hpp"
#include "platform/foundation/unique_fd.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace platform::codesign;

// A deleter that calls an OpenSSL free function, so unique_ptr releases keys and BIOs on every
// return path.
template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* object) const noexcept { Free(object); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;
using BioPointer = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;

// The raw key, wiped when it goes.
struct ScopedSigningKey {
  // The destructor wipes the bytes even when reading the key failed partway.
  SigningKey bytes{};
  ~ScopedSigningKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Succeeds only for a PEM private key of type Ed25519 whose raw form exactly fills into.bytes. Any
// other type, or a raw key of another length, returns false.
bool readSigningKey(const char* path, ScopedSigningKey& into) {
  const BioPointer file(BIO_new_file(path, "r"));
  if (!file) return false;
  const PkeyPointer key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  std::size_t length = into.bytes.size();
  return key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 &&
         EVP_PKEY_get_raw_private_key(key.get(), into.bytes.data(), &length) == 1 && length == into.bytes.size();
}

// Writes at absolute offsets, resuming after partial writes and retrying interrupted ones. A write
// of zero bytes counts as failure, so the loop cannot spin. fsync puts the signature on disk
// before the check reads it back.
bool writeAll(int descriptor, const signature_format::Bytes& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto count =
        ::pwrite(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return ::fsync(descriptor) == 0;
}

// Every error names the executable and ends the program with status 1.
int fail(const std::string& executable, const std::string& message) {
  std::cerr << "corvanta_sign_executable: " << executable << ": " << message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage", "corvanta_sign_executable <key file> <executable>");
  const std::string executable = argv[2];
  ScopedSigningKey key;
  if (!readSigningKey(argv[1], key)) return fail(executable, std::string("no Ed25519 private key in ") + argv[1]);

  // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_RDWR lets one descriptor
  // both read the image and write the signature.
  const platform::foundation::UniqueFd file(::open(argv[2], O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail(executable, "cannot be opened for writing");
  const FileSource source(file.get());
  const auto image = readExecutableImage(source);
  if (!image) return fail(executable, "not an executable whose record and signature sections can be read");
  // Exactly one of each, so the record that is signed and the place the signature goes are each
  // unambiguous.
  if (image->recordSections != 1 || image->signatureSections != 1) {
    return fail(executable, "needs exactly one record section and one signature section");
  }
  const auto& signatureRange = *image->signature;
  // A signature inside the mapped bytes would change the very digest it covers.
  if (std::any_of(image->loadedRanges.begin(), image->loadedRanges.end(),
                  [&](const FileRange& loaded) { return loaded.overlaps(signatureRange); })) {
    return fail(executable, "the signature section lies in bytes the loader maps");
  }
  record_format::Bytes record{};
  // The record must decode before it is signed.
  if (!source.read(image->record->offset, record) || !record_format::decode(record)) {
    return fail(executable, "its record section holds no valid record");
  }
  const auto digest = loadedImageDigest(source, *image);
  if (!digest) return fail(executable, "its loaded image cannot be read");
  const auto size = loadedSize(*image);
  // The message binds the record to the loaded size and digest.
  const auto message = signature_format::signedMessage(record, size, *digest);
  const auto signature = signature_format::sign(key.bytes, message);
  if (!signature) return fail(executable, "the signature cannot be made");
  // The encoded size, digest and signature go into the reserved section at its offset.
  if (!writeAll(file.get(), signature_format::encode({size, *digest, *signature}), signatureRange.offset)) {
    return fail(executable, "the signature cannot be written");
  }

  // Reads the file back through a fresh FileSource. A failure after a good write means the private
  // key does not pair with the build's verifying key.
  const auto identity = readCodeIdentity(FileSource(file.get()), buildVerifyingKey());
  if (!identity || !identity->record) {
    return fail(executable, "signed, but the build's verifying key does not accept it: another key?");
  }
  return 0;
}
