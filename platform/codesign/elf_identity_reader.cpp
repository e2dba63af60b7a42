/*
 * Reads an ELF64 executable's layout from untrusted bytes through an ElfSource and decides its
 * code identity. readExecutableImage checks the header, collects the loaded ranges from the
 * program headers, and finds the record and signature sections through the section-name table.
 * readCodeIdentity then decodes the record, requires exactly one section of each name, and keeps
 * the signature outside the loaded ranges. Only after the signature verifies and the loaded size
 * matches does loadedImageDigest hash the ranges with SHA-256. Every read goes through
 * readChecked, which bounds offset and length by the source's size. A nullopt result means the
 * file is refused; a CodeIdentity without a record means it is unsigned.
 */
#include "platform/codesign/elf_identity_reader.hpp"

#include "platform/security/openssl_handles.hpp"

#include <elf.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::codesign {

namespace {

// Far more than any linker writes for the system's programs, and small enough that a hostile
// header cannot make the reader allocate much.
constexpr std::uint16_t maximumSectionCount = 4096;
constexpr std::uint64_t maximumNameTableSize = 1U << 20;
// Linkers write about a dozen program headers; the extended count (PN_XNUM) is refused with it.
constexpr std::uint16_t maximumProgramHeaderCount = 256;
// Hashing reuses one buffer of this size, so memory stays fixed however large the image is.
constexpr std::size_t digestChunkSize = 64 * 1024;

// Only files in this machine's byte order are accepted, so header structures are copied in as they
// are, with no byte swapping.
constexpr unsigned char nativeByteOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

bool fitsIn(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Subtracting only after offset <= size avoids a wrapping addition: offset 2^64-1 with length 2
  // would pass an offset + length <= size test.
  return offset <= size && length <= size - offset;
}

bool readChecked(const ElfSource& source, std::uint64_t offset, std::span<unsigned char> into) {
  return fitsIn(offset, into.size(), source.size()) && source.read(offset, into);
}

template <typename Structure>
std::optional<Structure> readStructure(const ElfSource& source, std::uint64_t offset) {
  // memcpy into a trivially copyable structure avoids the alignment and aliasing problems of
  // casting the byte buffer.
  static_assert(std::is_trivially_copyable_v<Structure>);
  std::array<unsigned char, sizeof(Structure)> bytes{};
  if (!readChecked(source, offset, bytes)) return std::nullopt;
  Structure structure;
  std::memcpy(&structure, bytes.data(), sizeof(Structure));
  return structure;
}

bool isSupportedHeader(const Elf64_Ehdr& header) {
  // e_ehsize must be 64 so that the header range taken into the loaded image is exactly the
  // structure read here.
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == nativeByteOrder && header.e_ident[EI_VERSION] == EV_CURRENT &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_version == EV_CURRENT &&
         header.e_ehsize == sizeof(Elf64_Ehdr);
}

std::optional<std::vector<Elf64_Shdr>> readSectionTable(const ElfSource& source, const Elf64_Ehdr& header) {
  // A count of zero with a table offset is the extended numbering of very large files, which
  // none of the system's programs needs.
  if (header.e_shnum == 0 || header.e_shnum > maximumSectionCount) return std::nullopt;
  // The entry size must match Elf64_Shdr so the table can be read straight into an array. An
  // extended name index such as 0xffff lies above the 4096-entry limit and is refused by the index
  // test.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  const auto bytes = std::as_writable_bytes(std::span(sections));
  // readChecked bounds e_shoff plus e_shnum * 64 bytes against the file before anything is read.
  if (!readChecked(source, header.e_shoff,
                   std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()))) {
    return std::nullopt;
  }
  return sections;
}

std::optional<std::vector<char>> readNameTable(const ElfSource& source, const Elf64_Shdr& section) {
  // An empty table is refused, so every later name lookup has bytes to search.
  if (section.sh_type != SHT_STRTAB || section.sh_size == 0 || section.sh_size > maximumNameTableSize) {
    return std::nullopt;
  }
  std::vector<char> names(section.sh_size);
  if (!readChecked(source, section.sh_offset,
                   std::span(reinterpret_cast<unsigned char*>(names.data()), names.size()))) {
    return std::nullopt;
  }
  return names;
}

// A name must end inside the table; one that runs off its end makes the whole table suspect.
std::optional<std::string_view> sectionName(const std::vector<char>& names, std::uint32_t offset) {
  // An offset at or past the end is refused before the iterator is formed.
  if (offset >= names.size()) return std::nullopt;
  const auto begin = names.begin() + offset;
  const auto end = std::find(begin, names.end(), '\0');
  if (end == names.end()) return std::nullopt;
  return std::string_view(&*begin, static_cast<std::size_t>(end - begin));
}

// The whole pages the loader maps for a range of the file, as far as the file reaches: what lies
// around the range on those pages is mapped with it, with the same permissions.
FileRange mappedPages(const FileRange& range, std::uint64_t fileSize) {
  constexpr auto page = signature_format::mappedPageSize;
  // With 4096-byte pages, range {5000, 3000} gives begin 4096, end 8000 and remainder 3904. In a
  // file of 10000 bytes the result is {4096, 4096}; in one of 8100 bytes, fileSize - end = 100 <
  // 192 cuts it to {4096, 4004}.
  const auto begin = range.offset - range.offset % page;
  const auto end = range.offset + range.size;  // within the file, checked by the caller
  const auto remainder = end % page;
  auto roundedEnd = end;
  // Comparing fileSize - end with the remaining page never forms end + (page - remainder) when
  // that would pass the file's end.
  if (remainder != 0) roundedEnd = fileSize - end < page - remainder ? fileSize : end + (page - remainder);
  return {begin, roundedEnd - begin};
}

std::optional<std::vector<FileRange>> readLoadedRanges(const ElfSource& source, const Elf64_Ehdr& header) {
  // The extended count PN_XNUM (0xffff) is above the limit, so it is refused here too.
  if (header.e_phnum == 0 || header.e_phnum > maximumProgramHeaderCount) return std::nullopt;
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return std::nullopt;
  std::vector<Elf64_Phdr> programHeaders(header.e_phnum);
  const auto bytes = std::as_writable_bytes(std::span(programHeaders));
  if (!readChecked(source, header.e_phoff,
                   std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()))) {
    return std::nullopt;
  }
  // The header is 64 bytes (checked by isSupportedHeader), and the table is 56 * e_phnum bytes, at
  // most 14400. total therefore starts far below maximumLoadedSize, so the subtraction below
  // cannot wrap.
  std::vector<FileRange> ranges{{0, sizeof(Elf64_Ehdr)}, {header.e_phoff, bytes.size()}};
  std::uint64_t total = ranges[0].size + ranges[1].size;
  for (const auto& programHeader : programHeaders) {
    // Only PT_LOAD segments enter the loaded image; every other program header type is skipped.
    if (programHeader.p_type != PT_LOAD) continue;
    // The exact segment is checked against the file before rounding, which mappedPages relies on.
    if (!fitsIn(programHeader.p_offset, programHeader.p_filesz, source.size())) return std::nullopt;
    FileRange range{programHeader.p_offset, programHeader.p_filesz};
    // Non-executable segments are taken byte for byte; a zero-size executable one stays empty
    // rather than growing to a page.
    if ((programHeader.p_flags & PF_X) != 0 && range.size != 0) range = mappedPages(range, source.size());
    // Checked range by range, before anything is read: a bound on the total is a bound on hashing.
    if (range.size > maximumLoadedSize - total) return std::nullopt;
    total += range.size;
    ranges.push_back(range);
  }
  return ranges;
}

// The range of a record or signature section, which must be exactly one of its kind.
std::optional<FileRange> exactSection(const ElfSource& source, const Elf64_Shdr& section, std::uint64_t size) {
  // Type and exact size must both match; a section of the right name with any other shape refuses
  // the file.
  if (section.sh_type != SHT_PROGBITS || section.sh_size != size) return std::nullopt;
  if (!fitsIn(section.sh_offset, section.sh_size, source.size())) return std::nullopt;
  return FileRange{section.sh_offset, section.sh_size};
}

template <std::size_t Size>
std::optional<std::array<unsigned char, Size>> readRange(const ElfSource& source, const FileRange& range) {
  std::array<unsigned char, Size> bytes{};
  // The range must be exactly the array's size, so a short or long range is never read into it.
  if (range.size != Size || !readChecked(source, range.offset, bytes)) return std::nullopt;
  return bytes;
}

using DigestContextPointer =
    std::unique_ptr<EVP_MD_CTX, security::detail::FreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;

}  // namespace

bool ByteSource::read(std::uint64_t offset, std::span<unsigned char> into) const {
  if (!fitsIn(offset, into.size(), bytes_.size())) return false;
  // offset fits ptrdiff_t because fitsIn has bounded it by the span's size.
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  return true;
}

FileSource::FileSource(int descriptor) : descriptor_(descriptor) {
  struct stat status {};
  // If fstat fails, or the file is not regular or is empty, size_ stays 0, so every nonempty read
  // fails in fitsIn. A file that grows later is read only up to this size.
  if (::fstat(descriptor_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size_ = static_cast<std::uint64_t>(status.st_size);
  }
}

bool FileSource::read(std::uint64_t offset, std::span<unsigned char> into) const {
  if (!fitsIn(offset, into.size(), size_)) return false;
  std::size_t done = 0;
  while (done < into.size()) {
    // pread leaves the descriptor's file position alone, so the caller's position is untouched.
    // The loop carries on after short reads.
    const auto count = ::pread(descriptor_, into.data() + done, into.size() - done,
                               static_cast<off_t>(offset + done));
    // An interrupted call is retried. Any other error, or 0 at an end of file that came early (the
    // file shrank after fstat), fails the read.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

std::optional<ExecutableImage> readExecutableImage(const ElfSource& source) {
  const auto header = readStructure<Elf64_Ehdr>(source, 0);
  if (!header || !isSupportedHeader(*header)) return std::nullopt;
  auto loadedRanges = readLoadedRanges(source, *header);
  if (!loadedRanges) return std::nullopt;
  ExecutableImage image{std::move(*loadedRanges), std::nullopt, 0, std::nullopt, 0};
  // A program stripped of its whole section table cannot hold a record.
  if (header->e_shnum == 0 && header->e_shoff == 0) return image;
  const auto sections = readSectionTable(source, *header);
  if (!sections) return std::nullopt;
  // e_shstrndx was checked against e_shnum in readSectionTable, so this index is in range.
  const auto names = readNameTable(source, (*sections)[header->e_shstrndx]);
  if (!names) return std::nullopt;

  for (const auto& section : *sections) {
    const auto name = sectionName(*names, section.sh_name);
    // One unreadable name refuses the whole file.
    if (!name) return std::nullopt;
    if (*name == record_format::sectionName) {
      const auto range = exactSection(source, section, record_format::size);
      if (!range) return std::nullopt;
      // Post-increment keeps the first section of the name and only counts later ones. Each one is
      // still checked by exactSection, so a malformed duplicate refuses the file.
      if (image.recordSections++ == 0) image.record = range;
    } else if (*name == signature_format::sectionName) {
      const auto range = exactSection(source, section, signature_format::size);
      // A signature section with SHF_ALLOC set is one the loader maps, and it is refused outright.
      if (!range || (section.sh_flags & SHF_ALLOC) != 0) return std::nullopt;
      if (image.signatureSections++ == 0) image.signature = range;
    }
  }
  return image;
}

std::uint64_t loadedSize(const ExecutableImage& image) {
  std::uint64_t total = 0;
  // For an image from readExecutableImage the sum is at most maximumLoadedSize, so it cannot wrap.
  for (const auto& range : image.loadedRanges) total += range.size;
  return total;
}

std::optional<signature_format::Digest> loadedImageDigest(const ElfSource& source, const ExecutableImage& image) {
  const security::detail::ErrorQueueScope errors;
  const DigestContextPointer context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> chunk(digestChunkSize);
  for (const auto& range : image.loadedRanges) {
    for (std::uint64_t done = 0; done < range.size;) {
      // The length is at most the chunk size, so the cast to size_t cannot truncate.
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), range.size - done));
      const std::span<unsigned char> into(chunk.data(), length);
      // Each chunk is bounded again; a file that shrank since its size was taken refuses here.
      if (!readChecked(source, range.offset + done, into)) return std::nullopt;
      if (EVP_DigestUpdate(context.get(), into.data(), into.size()) != 1) return std::nullopt;
      done += length;
    }
  }
  signature_format::Digest digest{};
  unsigned int length = 0;
  // SHA-256 must yield exactly digestSize (32) bytes.
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

std::optional<CodeIdentity> readCodeIdentity(const ElfSource& source, const VerifyingKey& key) {
  const auto image = readExecutableImage(source);
  if (!image) return std::nullopt;
  // No record section means unsigned, whatever signature sections there are.
  if (!image->record) return CodeIdentity{};
  const auto recordBytes = readRange<record_format::size>(source, *image->record);
  if (!recordBytes) return std::nullopt;
  // A record the format would not write refuses the file rather than leaving it unsigned.
  auto record = record_format::decode(*recordBytes);
  if (!record) return std::nullopt;

  // The counts are tested after the record is decoded, so a malformed first record still refuses.
  // A count of exactly one guarantees that signature is set.
  if (image->recordSections != 1 || image->signatureSections != 1) return CodeIdentity{};
  const auto& signatureRange = *image->signature;
  // A signature inside a hashed range could not have been filled in without changing the digest,
  // so it counts as no signature.
  if (std::any_of(image->loadedRanges.begin(), image->loadedRanges.end(),
                  [&](const FileRange& loaded) { return loaded.overlaps(signatureRange); })) {
    return CodeIdentity{};
  }
  const auto signatureBytes = readRange<signature_format::size>(source, signatureRange);
  if (!signatureBytes) return std::nullopt;
  const auto contents = signature_format::decode(*signatureBytes);
  // The stated size and digest are checked by the signature, and the size against the file's,
  // before the file is hashed: a copied or forged signature costs a verification, not a reading of
  // the whole file.
  if (!contents || !signature_format::verify(key, *recordBytes, *contents)) return CodeIdentity{};
  // Compared only after verification, so the size is one the key signed; a mismatch costs no
  // hashing.
  if (contents->loadedSize != loadedSize(*image)) return CodeIdentity{};
  const auto digest = loadedImageDigest(source, *image);
  // A read or library failure while hashing refuses the file instead of marking it unsigned.
  if (!digest) return std::nullopt;
  if (*digest != contents->digest) return CodeIdentity{};
  return CodeIdentity{std::move(*record)};
}

}  // namespace platform::codesign
