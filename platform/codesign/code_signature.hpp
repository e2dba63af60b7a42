#pragma once

#include "platform/codesign/identity_record_format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::codesign {

// An Ed25519 public key in its raw 32-byte form.
using VerifyingKey = std::array<unsigned char, 32>;
// An Ed25519 private key in its raw 32-byte form (the seed).
using SigningKey = std::array<unsigned char, 32>;

// The key the build signed its programs with, compiled into every program from a source the build
// generates from its signing key.
const VerifyingKey& buildVerifyingKey();

// The signature of an executable: the whole content of the ELF section `sectionName`, exactly
// `size` bytes, which the link reserves as zero bytes in a section the loader never maps and the
// build's signing step fills in after the link:
//
//   offset  0  8 bytes  magic "CORVSIGN"
//   offset  8  1 byte   version, 2
//   offset  9  7 bytes  zero
//   offset 16  8 bytes  the loaded size (below), least significant byte first
//   offset 24 32 bytes  the digest of the loaded image (below)
//   offset 56 64 bytes  Ed25519 signature of the signed message (below)
//
// The loaded image is, in this order: the ELF header (64 bytes), the program header table
// (e_phnum entries of 56 bytes at e_phoff), then the file bytes of each PT_LOAD segment in the
// order of the table ([p_offset, p_offset + p_filesz)); a segment the loader maps executable is
// taken in whole pages of `mappedPageSize` bytes ([p_offset rounded down, p_offset + p_filesz
// rounded up), cut at the end of the file), since the loader maps those pages whole and their
// bytes before and after the segment run as code too. That is everything the loader reads to
// map the program; the section table and sections outside every segment, the signature's own
// among them, are left out, so filling in the signature cannot change the digest. A signature
// section that overlaps any of those ranges is not a signature.
//
// The loaded size is the number of bytes of the loaded image (its ranges' sizes added up). It is
// signed, and a reader compares it with the file's before hashing anything, so that a copy
// carrying another program's genuine record and signature costs a reading of its headers, however
// many bytes its segments claim.
//
// The signed message is the 16 bytes "CORVANTA-CODE-2\0", the identity record's 172 bytes, the 8
// bytes of the loaded size as above, then the 32 bytes of the digest: the signature binds the
// record to the one image it was built into.
//
// Anything that rewrites the file's loaded bytes or its header after the signing step (strip,
// objcopy, a debugger's breakpoint written to disk) leaves it unsigned.
namespace signature_format {

inline constexpr std::string_view sectionName = ".corvanta_signature";
inline constexpr std::array<unsigned char, 8> magic{'C', 'O', 'R', 'V', 'S', 'I', 'G', 'N'};
inline constexpr std::uint8_t version = 2;
inline constexpr std::size_t loadedSizeOffset = 16;
inline constexpr std::size_t loadedSizeSize = 8;
inline constexpr std::size_t digestOffset = loadedSizeOffset + loadedSizeSize;
inline constexpr std::size_t digestSize = 32;
inline constexpr std::size_t signatureOffset = digestOffset + digestSize;
inline constexpr std::size_t signatureSize = 64;
inline constexpr std::size_t size = signatureOffset + signatureSize;
inline constexpr std::array<unsigned char, 16> messagePrefix{'C', 'O', 'R', 'V', 'A', 'N', 'T', 'A',
                                                            '-', 'C', 'O', 'D', 'E', '-', '2', '\0'};
// The loader maps whole pages; this is the largest page the architecture's kernels use, so that
// every byte that any of them maps executable is covered.
#if defined(__aarch64__)
inline constexpr std::uint64_t mappedPageSize = 64 * 1024;
#else
inline constexpr std::uint64_t mappedPageSize = 4 * 1024;
#endif

using Bytes = std::array<unsigned char, size>;
using Digest = std::array<unsigned char, digestSize>;
using Signature = std::array<unsigned char, signatureSize>;

struct Contents {
  std::uint64_t loadedSize = 0;
  Digest digest{};
  Signature signature{};
};

Bytes encode(const Contents& contents);
// None unless the bytes are exactly what encode makes (the zero bytes the link reserves are not).
std::optional<Contents> decode(std::span<const unsigned char, size> bytes);

std::vector<unsigned char> signedMessage(const record_format::Bytes& record, std::uint64_t loadedSize,
                                         const Digest& digest);

// Whether the signature is the key's over the record and the loaded size and digest it states.
bool verify(const VerifyingKey& key, const record_format::Bytes& record, const Contents& contents);

// The signing step's side: none when the library refuses the key.
std::optional<Signature> sign(const SigningKey& key, std::span<const unsigned char> message);
std::optional<VerifyingKey> verifyingKeyOf(const SigningKey& key);

}  // namespace signature_format

}  // namespace platform::codesign
