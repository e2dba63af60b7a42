/*
 * Tests `readCodeIdentity` on small 64-bit ELF images built with `ElfImage`, signed with
 * `testing::sign` and read back under `buildVerifying`. The reader has three outcomes: the
 * record's identity when the signature verifies, an empty `CodeIdentity{}` when the file parses
 * but its record does not count, and `std::nullopt` when the file cannot be read as an executable.
 * A valid signed image is the starting point, and each row of each table changes one thing about
 * it. `SparseSource` counts the bytes read, so two tests can check that oversized segments are
 * refused without hashing them. A file descriptor and a pipe check `FileSource`.
 */
#include "platform/codesign/elf_identity_reader.hpp"

#include "platform/codesign/tests/elf_image.hpp"
#include "platform/codesign/tests/print_identity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform::codesign {
namespace {

using testing::ElfImage;
using testing::recordBytes;
using testing::reservedSignature;

// The two records share a team ID and differ only in the identifier, so swapping one for the other
// tests whether the signature covers the identifier.
const IdentityRecord peerRecord{"ro.corvanta.sign.test.Peer", "PEERTEAM01"};
const IdentityRecord otherRecord{"ro.corvanta.sign.test.Other", "PEERTEAM01"};

// Every byte of the key is `byte`, so the two fill values below give two distinct keys.
SigningKey keyFilledWith(unsigned char byte) {
  SigningKey key{};
  key.fill(byte);
  return key;
}
const SigningKey buildKey = keyFilledWith(0x5A);
const SigningKey otherKey = keyFilledWith(0xA5);
// Derived once at static initialization; if derivation failed, `.value()` would throw before any
// test runs.
const VerifyingKey buildVerifying = signature_format::verifyingKeyOf(buildKey).value();

// `Section::loaded` defaults to true, so the record lies inside the image's `PT_LOAD` segment and
// is hashed along with the code.
ElfImage::Section recordSection(const IdentityRecord& record) {
  return {std::string(record_format::sectionName), SHT_PROGBITS, recordBytes(record.identifier, record.teamID)};
}

// A program image with ordinary sections around the record, so that the reader has to find it,
// and the signature section the link reserves, not yet signed.
ElfImage imageWithRecord() {
  // Section indices follow from this order: 0 is the null section, 1 `.text`, 2 the record, 3
  // `.data`, 4 the signature and 5 the name table.
  return ElfImage({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)},
                   recordSection(peerRecord),
                   {".data", SHT_PROGBITS, std::vector<unsigned char>(16, 0x01)},
                   reservedSignature()});
}
// These index `ElfImage::section` and must change together with the section order in
// `imageWithRecord`.
constexpr std::size_t textIndex = 1;
constexpr std::size_t recordIndex = 2;
constexpr std::size_t signatureIndex = 4;

// The image as the build's signing step leaves it.
ElfImage signedImageWithRecord(const SigningKey& key = buildKey) {
  // `testing::sign` hashes the image as it is at this moment, so any change made afterwards to
  // loaded bytes or headers no longer matches the signed digest.
  auto image = imageWithRecord();
  testing::sign(image, key, recordIndex, signatureIndex);
  return image;
}

// Every read through here verifies against `buildVerifying`. Images signed with `otherKey` are not
// genuine through this helper.
std::optional<CodeIdentity> readImage(const std::vector<unsigned char>& bytes) {
  return readCodeIdentity(ByteSource(bytes), buildVerifying);
}

TEST(ElfIdentityReader, FindsTheRecordAmongTheSections) {
  EXPECT_EQ(readImage(signedImageWithRecord().bytes()), CodeIdentity{peerRecord});
}

TEST(ElfIdentityReader, AnExecutableWithoutRecordIsUnsigned) {
  ElfImage withoutRecord({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)}});
  // A well-formed executable with no record is unsigned (an empty identity), not malformed
  // (`nullopt`).
  EXPECT_EQ(readImage(withoutRecord.bytes()), CodeIdentity{});

  // A stripped program with no section table at all.
  ElfImage stripped({});
  // `ElfImage({})` still emits a null section and a name table, so all three fields are cleared to
  // describe a file with no section table at all.
  stripped.header().e_shoff = 0;
  stripped.header().e_shnum = 0;
  stripped.header().e_shstrndx = 0;
  EXPECT_EQ(readImage(stripped.bytes()), CodeIdentity{});
}

// Every cut of the file loses part of the section table, which lies at its end.
TEST(ElfIdentityReader, EveryTruncationIsRefused) {
  // `bytes()` appends the section table last, so every strict prefix, including the empty one at
  // length 0, loses at least its final byte.
  const auto bytes = signedImageWithRecord().bytes();
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    // A cut file must be refused outright, not reported as merely unsigned.
    EXPECT_EQ(readImage(cut), std::nullopt) << "cut to " << length << " bytes";
  }
}

// `name` becomes the test-name suffix through the generator lambda, and `change` edits an image
// that has already been signed.
struct Malformation {
  const char* name;
  std::function<void(ElfImage&)> change;
};

// Offsets set at or just below this wrap around in 64-bit arithmetic once any size is added to
// them. For example, `huge - 8` plus a 64-byte header overflows.
constexpr auto huge = std::numeric_limits<std::uint64_t>::max();

class ElfIdentityReaderMalformed : public ::testing::TestWithParam<Malformation> {};

// The change comes after signing, and the expected result is `nullopt`, so these rows test
// structural refusal rather than signature failure.
TEST_P(ElfIdentityReaderMalformed, GivesNoIdentity) {
  auto image = signedImageWithRecord();
  GetParam().change(image);
  EXPECT_EQ(readImage(image.bytes()), std::nullopt);
}

// Each change alone turns the valid image above into one the reader must refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfIdentityReaderMalformed,
    ::testing::Values(
        Malformation{"NotElf", [](ElfImage& image) { image.header().e_ident[EI_MAG1] = 'X'; }},
        Malformation{"ThirtyTwoBit", [](ElfImage& image) { image.header().e_ident[EI_CLASS] = ELFCLASS32; }},
        Malformation{"OtherByteOrder", [](ElfImage& image) { image.header().e_ident[EI_DATA] = ELFDATA2MSB; }},
        Malformation{"ObjectFile", [](ElfImage& image) { image.header().e_type = ET_REL; }},
        Malformation{"HeaderSize", [](ElfImage& image) { image.header().e_ehsize = 52; }},
        Malformation{"TableOffsetHuge", [](ElfImage& image) { image.header().e_shoff = huge - 8; }},
        Malformation{"TableOffsetPastEnd", [](ElfImage& image) { image.header().e_shoff += 1; }},
        Malformation{"SectionCountHuge", [](ElfImage& image) { image.header().e_shnum = 0xFFFF; }},
        Malformation{"SectionCountPastEnd", [](ElfImage& image) { ++image.header().e_shnum; }},
        Malformation{"ExtendedNumbering", [](ElfImage& image) { image.header().e_shnum = 0; }},
        Malformation{"EntrySize", [](ElfImage& image) { image.header().e_shentsize = sizeof(Elf64_Shdr) + 8; }},
        Malformation{"NameTableIndexOutside",
                     [](ElfImage& image) { image.header().e_shstrndx = image.header().e_shnum; }},
        Malformation{"NameTableIndexExtended", [](ElfImage& image) { image.header().e_shstrndx = SHN_XINDEX; }},
        Malformation{"NameTableNotStrings",
                     [](ElfImage& image) { image.section(image.nameTableIndex()).sh_type = SHT_PROGBITS; }},
        Malformation{"NameTableOffsetHuge",
                     [](ElfImage& image) { image.section(image.nameTableIndex()).sh_offset = huge; }},
        Malformation{"NameTableSizeHuge",
                     [](ElfImage& image) { image.section(image.nameTableIndex()).sh_size = huge; }},
        Malformation{"NameTableUnterminated",
                     [](ElfImage& image) { --image.section(image.nameTableIndex()).sh_size; }},
        Malformation{"NameOffsetOutside", [](ElfImage& image) { image.section(1).sh_name = 0x7FFFFFFF; }},
        Malformation{"RecordOffsetHuge", [](ElfImage& image) { image.section(recordIndex).sh_offset = huge - 16; }},
        Malformation{"RecordOffsetPastEnd",
                     [](ElfImage& image) { image.section(recordIndex).sh_offset = image.header().e_shoff + 1000; }},
        Malformation{"RecordShort", [](ElfImage& image) { --image.section(recordIndex).sh_size; }},
        Malformation{"RecordLong", [](ElfImage& image) { ++image.section(recordIndex).sh_size; }},
        Malformation{"RecordWithoutBytes", [](ElfImage& image) { image.section(recordIndex).sh_type = SHT_NOBITS; }},
        // The .text section's own bytes, of the right size, in place of the record.
        Malformation{"FakeRecordContents",
                     [](ElfImage& image) { image.section(recordIndex).sh_offset = image.section(1).sh_offset; }},
        Malformation{"SecondRecordSection",
                     [](ElfImage& image) { image.section(3).sh_name = image.section(recordIndex).sh_name; }},
        Malformation{"NoProgramHeaders", [](ElfImage& image) { image.header().e_phnum = 0; }},
        Malformation{"ProgramHeaderCountHuge", [](ElfImage& image) { image.header().e_phnum = 0xFFFF; }},
        Malformation{"ProgramHeaderEntrySize",
                     [](ElfImage& image) { image.header().e_phentsize = sizeof(Elf64_Phdr) - 8; }},
        Malformation{"ProgramHeaderTableOffsetHuge", [](ElfImage& image) { image.header().e_phoff = huge - 8; }},
        Malformation{"SegmentOffsetHuge", [](ElfImage& image) { image.programHeader().p_offset = huge - 8; }},
        Malformation{"SegmentPastEnd", [](ElfImage& image) { image.programHeader().p_filesz = huge / 2; }},
        Malformation{"SignatureShort", [](ElfImage& image) { --image.section(signatureIndex).sh_size; }},
        Malformation{"SignatureWithoutBytes",
                     [](ElfImage& image) { image.section(signatureIndex).sh_type = SHT_NOBITS; }},
        Malformation{"SignatureMappedByTheLoader",
                     [](ElfImage& image) { image.section(signatureIndex).sh_flags |= SHF_ALLOC; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Executables the reader can read whose record must not count: each is unsigned.
struct UnsignedImage {
  // Rows that run their own checks, as `MappedPageTailAltered` does, report them inside the test
  // that calls `bytes`.
  const char* name;
  // A function rather than stored bytes, so each image is built and signed when its test runs.
  std::function<std::vector<unsigned char>()> bytes;
};

class ElfIdentityReaderUnsigned : public ::testing::TestWithParam<UnsignedImage> {};

// These images parse, so the expected result is an empty identity rather than `nullopt`.
TEST_P(ElfIdentityReaderUnsigned, IsUnsigned) {
  EXPECT_EQ(readImage(GetParam().bytes()), CodeIdentity{});
}

// Two record sections and two signature sections, so that a reader that takes the first or the
// last of either gets a record whose signature verifies.
ElfImage imageWithTwoRecords() {
  // Layout: 1 `.text`, 2 `otherRecord`, 3 `.data`, 4 `peerRecord`, 5 signature, 6 name table. This
  // is why the rows below sign index 2 or 4 into 5.
  return ElfImage({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)},
                   recordSection(otherRecord),
                   {".data", SHT_PROGBITS, std::vector<unsigned char>(16, 0x01)},
                   recordSection(peerRecord),
                   reservedSignature()});
}
// Layout: 1 `.text`, 2 record, 3 `.data`, 4 and 5 signature sections, 6 name table.
ElfImage imageWithTwoSignatures() {
  return ElfImage({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)},
                   recordSection(peerRecord),
                   {".data", SHT_PROGBITS, std::vector<unsigned char>(16, 0x01)},
                   reservedSignature(),
                   reservedSignature()});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElfIdentityReaderUnsigned,
    ::testing::Values(
        UnsignedImage{"NoSignatureSection",
                      [] {
                        // This image has no reserved signature section, so there is nothing for
                        // the reader to verify.
                        return ElfImage({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)},
                                         recordSection(peerRecord)})
                            .bytes();
                      }},
        UnsignedImage{"ReservedButNeverSigned", [] { return imageWithRecord().bytes(); }},
        UnsignedImage{"SignedWithAnotherKey", [] { return signedImageWithRecord(otherKey).bytes(); }},
        UnsignedImage{"LoadedByteAltered",
                      [] {
                        auto image = signedImageWithRecord();
                        // `.text` is a loaded section, so the same-sized replacement changes the
                        // hashed bytes while the signature stays as signed.
                        image.setContents(textIndex, std::vector<unsigned char>(40, 0x90));
                        return image.bytes();
                      }},
        // The tail of the segment's last page is mapped executable with it.
        UnsignedImage{"MappedPageTailAltered",
                      [] {
                        auto image = signedImageWithRecord();
                        auto bytes = image.bytes();
                        // The segment starts at offset 0, so `p_filesz` is also the file offset
                        // where the zero padding after the loaded sections begins.
                        const auto tail = image.programHeader().p_filesz;
                        // Checks that `tail + 8` falls before the end of the page the segment ends
                        // in.
                        EXPECT_LT(tail + 8, signature_format::mappedPageSize);
                        bytes.at(tail + 8) = 0xCC;
                        return bytes;
                      }},
        // The bytes between the version and the size are no one's to use, and the signature does
        // not cover them.
        UnsignedImage{"SignaturePaddingNotZero",
                      [] {
                        auto image = signedImageWithRecord();
                        auto bytes = image.bytes();
                        // Byte 12 of the signature section, which the file's comment places
                        // between the version and the size.
                        bytes.at(image.section(signatureIndex).sh_offset + 12) = 0x01;
                        return bytes;
                      }},
        UnsignedImage{"ProgramHeaderAltered",
                      [] {
                        auto image = signedImageWithRecord();
                        // The program header lies within the segment, which starts at offset 0, so
                        // changing its flags changes hashed bytes.
                        image.programHeader().p_flags |= PF_W;
                        return image.bytes();
                      }},
        UnsignedImage{"RecordReplacedByAnother",
                      [] {
                        auto image = signedImageWithRecord();
                        // `setContents` throws on a change of size, so this relies on both records
                        // encoding to the same length.
                        image.setContents(recordIndex, recordBytes(otherRecord.identifier, otherRecord.teamID));
                        return image.bytes();
                      }},
        // The record and signature of a signed program, copied onto another one.
        UnsignedImage{"RecordAndSignatureCopiedOntoAnotherProgram",
                      [] {
                        const auto genuine = signedImageWithRecord().bytes();
                        auto copy = imageWithRecord();
                        copy.setContents(textIndex, std::vector<unsigned char>(40, 0xCC));
                        // `copy` has the same layout as `genuine`, so the signature section sits
                        // at the same offset in both.
                        const auto offset = static_cast<std::ptrdiff_t>(copy.section(signatureIndex).sh_offset);
                        copy.setContents(signatureIndex,
                                         {genuine.begin() + offset,
                                          genuine.begin() + offset + static_cast<std::ptrdiff_t>(signature_format::size)});
                        return copy.bytes();
                      }},
        // Signed over its own reserved zero bytes, which the signature then replaced.
        UnsignedImage{"SignatureInsideTheLoadedBytes",
                      [] {
                        auto image = imageWithRecord();
                        // The segment now ends where the section after the signature section (the
                        // name table) begins, so it covers the signature bytes. These are hashed
                        // as zeros and then overwritten by the signature.
                        image.programHeader().p_filesz = image.section(signatureIndex + 1).sh_offset;
                        testing::sign(image, buildKey, recordIndex, signatureIndex);
                        return image.bytes();
                      }},
        UnsignedImage{"TwoRecordsTheFirstSigned",
                      [] {
                        auto image = imageWithTwoRecords();
                        // Signs `otherRecord` (index 2) into the only signature section.
                        testing::sign(image, buildKey, 2, 5);
                        return image.bytes();
                      }},
        UnsignedImage{"TwoRecordsTheLastSigned",
                      [] {
                        auto image = imageWithTwoRecords();
                        // Signs `peerRecord` (index 4) into the only signature section.
                        testing::sign(image, buildKey, 4, 5);
                        return image.bytes();
                      }},
        UnsignedImage{"TwoSignaturesTheFirstValid",
                      [] {
                        auto image = imageWithTwoSignatures();
                        // Section 5 is left as reserved zeros.
                        testing::sign(image, buildKey, recordIndex, 4);
                        return image.bytes();
                      }},
        UnsignedImage{"TwoSignaturesTheLastValid",
                      [] {
                        auto image = imageWithTwoSignatures();
                        testing::sign(image, buildKey, recordIndex, 5);
                        return image.bytes();
                      }},
        UnsignedImage{"TwoSignaturesBothValid",
                      [] {
                        auto image = imageWithTwoSignatures();
                        testing::sign(image, buildKey, recordIndex, 4);
                        // The second signing hashes the image with section 4 already filled in.
                        // The signature section is not loaded, so both signatures cover the same
                        // digest.
                        testing::sign(image, buildKey, recordIndex, 5);
                        return image.bytes();
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same rows without their fault verify, so each row above fails for its fault alone.
TEST(ElfIdentityReader, TheUnsignedRowsVerifyWithoutTheirFault) {
  // Like `imageWithTwoRecords`, except that the second copy of a record is named `.data2`, so only
  // one section carries the record name.
  auto twoSections = ElfImage({{".text", SHT_PROGBITS, std::vector<unsigned char>(40, 0xC3)},
                               recordSection(peerRecord),
                               {".data", SHT_PROGBITS, std::vector<unsigned char>(16, 0x01)},
                               {".data2", SHT_PROGBITS, recordBytes(otherRecord.identifier, otherRecord.teamID)},
                               reservedSignature()});
  testing::sign(twoSections, buildKey, recordIndex, 5);
  // With a single record section, a valid signature yields the identity; the two-record rows are
  // therefore refused only because of the duplicate.
  EXPECT_EQ(readImage(twoSections.bytes()), CodeIdentity{peerRecord});
  // An image signed with `otherKey` verifies under `otherKey`'s own verifying key, so
  // `SignedWithAnotherKey` fails only because of the key mismatch.
  EXPECT_EQ(readCodeIdentity(ByteSource(signedImageWithRecord(otherKey).bytes()),
                             signature_format::verifyingKeyOf(otherKey).value()),
            CodeIdentity{peerRecord});
}

// The bytes of an image followed by as many zero bytes as a test asks for, without holding them:
// a sparse file. Counts what is read.
class SparseSource final : public ElfSource {
public:
  // `bytes` holds the stored prefix; offsets from `bytes.size()` up to `size` read as zeros.
  SparseSource(std::vector<unsigned char> bytes, std::uint64_t size) : bytes_(std::move(bytes)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<unsigned char> into) const override {
    // Checking `offset > size_` first keeps `size_ - offset` from underflowing, and comparing
    // against the remaining length avoids computing `offset + into.size()`. For example, with
    // `size_` 100, offset 90 and 20 bytes requested, 20 > 10, so the read fails.
    if (offset > size_ || into.size() > size_ - offset) return false;
    for (std::size_t index = 0; index < into.size(); ++index) {
      // Bytes past the stored prefix read as zeros, so a large size costs no memory.
      into[index] = offset + index < bytes_.size() ? bytes_[offset + index] : 0;
    }
    // Only successful reads are counted. The counter is `mutable` because `read` is `const`.
    bytesRead_ += into.size();
    return true;
  }
  std::uint64_t bytesRead() const { return bytesRead_; }

private:
  std::vector<unsigned char> bytes_;
  std::uint64_t size_;
  mutable std::uint64_t bytesRead_ = 0;
};

// Far more than the headers and the record and signature sections take, far less than any
// segment below.
constexpr std::uint64_t headersAndSections = 64 * 1024;

// A genuine record and signature on an image whose segment is 64 MiB of the file's sparse end: the
// signed size tells them apart before a byte of the segment is hashed.
TEST(ElfIdentityReader, AGenuineSignatureOverAnotherSizeIsRefusedBeforeHashing) {
  auto image = signedImageWithRecord();
  constexpr std::uint64_t added = 64 << 20;
  constexpr auto page = signature_format::mappedPageSize;
  // Rounds up to a page boundary. For example, were the page 4096 bytes, a 5000-byte image would
  // give `end` = 8192.
  const auto end = (image.bytes().size() + page - 1) / page * page;
  image.programHeader().p_offset = end;
  // Changed after signing, so the size recorded in the signature (the original loaded size) no
  // longer matches the 64 MiB segment.
  image.programHeader().p_filesz = added;
  const auto bytes = image.bytes();
  const SparseSource source(bytes, end + added);
  // A size mismatch makes the signature not count (an empty identity), unlike the over-the-bound
  // case below, which is refused outright.
  EXPECT_EQ(readCodeIdentity(source, buildVerifying), CodeIdentity{});
  // Reading fewer than 64 KiB shows that none of the 64 MiB segment was hashed.
  EXPECT_LT(source.bytesRead(), headersAndSections);
}

// An image larger than the bound, signed with its true size: refused before anything is hashed,
// however genuine its signature may be.
TEST(ElfIdentityReader, AnImageBeyondTheBoundIsRefusedBeforeHashing) {
  // Unsigned here; the signature is built by hand below for the size the segment now has.
  auto image = imageWithRecord();
  constexpr auto page = signature_format::mappedPageSize;
  const auto end = (image.bytes().size() + page - 1) / page * page;
  image.programHeader().p_offset = end;
  image.programHeader().p_filesz = maximumLoadedSize;
  const auto bytes = image.bytes();
  const SparseSource source(bytes, end + maximumLoadedSize);
  // The size that a reader without the bound would compute: the headers, then the segment's pages.
  const auto size = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + maximumLoadedSize;
  record_format::Bytes record{};
  // Reads the record bytes through the sparse source, from the same offset that the reader will
  // use.
  ASSERT_TRUE(source.read(image.section(recordIndex).sh_offset, record));
  // A placeholder digest: the reader is expected to refuse the image before hashing, so the digest
  // is never compared.
  const signature_format::Digest digest{};
  const auto signature =
      signature_format::sign(buildKey, signature_format::signedMessage(record, size, digest)).value();
  auto withSignature = bytes;
  const auto encoded = signature_format::encode({size, digest, signature});
  // Writes into a copy of `bytes`, so `source` above still holds the unsigned image.
  std::copy(encoded.begin(), encoded.end(),
            withSignature.begin() + static_cast<std::ptrdiff_t>(image.section(signatureIndex).sh_offset));
  const SparseSource signedSource(withSignature, end + maximumLoadedSize);
  // An image beyond `maximumLoadedSize` is refused (`nullopt`) even though its signature matches
  // its size.
  EXPECT_EQ(readCodeIdentity(signedSource, buildVerifying), std::nullopt);
  EXPECT_LT(signedSource.bytesRead(), headersAndSections);

}

TEST(ElfIdentityReader, ReadsAnExecutableFileButNoOtherKindOfDescriptor) {
  const auto bytes = signedImageWithRecord().bytes();
  char pattern[] = "/tmp/codesign-elf-XXXXXX";
  // `O_CLOEXEC` keeps the descriptor from leaking into child processes.
  const int file = ::mkostemp(pattern, O_CLOEXEC);
  ASSERT_GE(file, 0);
  ::unlink(pattern);
  // A short write fails the assertion here instead of producing a confusing read result later.
  ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // A regular file has a size, so the reader can bound its reads and finds the identity.
  EXPECT_EQ(readCodeIdentity(FileSource(file), buildVerifying), CodeIdentity{peerRecord});
  ::close(file);

  // A pipe has no size to check offsets against, so nothing is read from it.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The pipe holds the same signed bytes, so the refusal comes from the descriptor type, not from
  // the content.
  EXPECT_EQ(readCodeIdentity(FileSource(ends[0]), buildVerifying), std::nullopt);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace platform::codesign
