#pragma once

#include "platform/codesign/code_signature.hpp"
#include "platform/codesign/code_signing.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::codesign {

// Random access to the bytes of an executable.
class ElfSource {
public:
  virtual ~ElfSource() = default;

  virtual std::uint64_t size() const = 0;
  // False unless all of `into` was filled from `offset` on.
  virtual bool read(std::uint64_t offset, std::span<unsigned char> into) const = 0;
};

// The bytes of an executable held in memory (tests, the fuzz target).
class ByteSource final : public ElfSource {
public:
  explicit ByteSource(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<unsigned char> into) const override;

private:
  std::span<const unsigned char> bytes_;
};

// An open executable file; the descriptor stays the caller's. Its size is taken once, when the
// source is made; a descriptor that is not of a regular file has size 0 and reads nothing.
class FileSource final : public ElfSource {
public:
  explicit FileSource(int descriptor);

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<unsigned char> into) const override;

private:
  int descriptor_;
  std::uint64_t size_ = 0;
};

// A run of bytes of a file.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  bool overlaps(const FileRange& other) const {
    return size != 0 && other.size != 0 && offset < other.offset + other.size && other.offset < offset + size;
  }
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

// Where the parts of an executable that its signature concerns lie in the file (see
// code_signature.hpp): the ranges the digest covers, in order (a segment mapped executable in its
// whole pages), and the record and signature
// sections, with how many sections of each name there are.
struct ExecutableImage {
  std::vector<FileRange> loadedRanges;
  std::optional<FileRange> record;
  int recordSections = 0;
  std::optional<FileRange> signature;
  int signatureSections = 0;
};

// The layout of a 64-bit ELF executable of this machine's byte order, read from its program and
// section headers. The bytes are another process's file and are trusted in nothing: every offset
// and size is checked against the file and against fixed bounds before it is used.
//
// None when the file is not such an executable, its program header table, section table or name
// table is out of bounds or malformed, or a record or signature section is not exactly one of
// its kind in size and type (or a signature section is one the loader maps): a file that claims
// a record and fails is refused outright rather than taken for unsigned.
std::optional<ExecutableImage> readExecutableImage(const ElfSource& source);

// Far more than the loaded bytes of any of the system's programs, sanitizer builds included; it
// bounds what one hostile executable can make a reader hash, and an executable whose loaded image
// is larger is refused before any of it is read.
inline constexpr std::uint64_t maximumLoadedSize = std::uint64_t{256} << 20;

// The number of bytes of the loaded image (code_signature.hpp): the ranges' sizes added up.
std::uint64_t loadedSize(const ExecutableImage& image);

// The digest of the loaded image (code_signature.hpp); none when a range cannot be read.
std::optional<signature_format::Digest> loadedImageDigest(const ElfSource& source, const ExecutableImage& image);

// The code identity of an executable: its record, when the record's signature is the key's and
// the digest it signs is that of the file's loaded image.
//
// None when readExecutableImage refuses the file or its record is not one the format writes. An
// executable is unsigned (an identity without a record) when it has no record, no signature, a
// signature that does not verify or a digest that does not match, and when it has more than one
// record or signature section: two readers could disagree about which one counts.
std::optional<CodeIdentity> readCodeIdentity(const ElfSource& source, const VerifyingKey& key);

}  // namespace platform::codesign
