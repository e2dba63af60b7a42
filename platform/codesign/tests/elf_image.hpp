#pragma once

#include "platform/codesign/code_signature.hpp"
#include "platform/codesign/elf_identity_reader.hpp"
#include "platform/codesign/identity_record_format.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::codesign::testing {

// A minimal 64-bit executable image of this machine's byte order, laid out as
// header | program header table | loaded section contents | zero bytes to the end of the page |
// other section contents | name table | section table, with one PT_LOAD segment mapped executable
// from the start of the file to the end of the last loaded section (loaded sections come first),
// whose headers and section contents a test may change before it takes the bytes. The zero bytes
// after the segment are the tail of its last page, which the loader maps with it.
class ElfImage {
public:
  struct Section {
    std::string name;
    std::uint32_t type = SHT_PROGBITS;
    std::vector<unsigned char> contents;
    bool loaded = true;
  };

  explicit ElfImage(const std::vector<Section>& sections) {
    bytes_.resize(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr));
    sectionHeaders_.push_back(Elf64_Shdr{});  // the null section every table starts with
    std::string names(1, '\0');
    std::uint64_t loadedEnd = bytes_.size();
    const auto endLoadedPages = [&] {
      bytes_.resize((bytes_.size() + signature_format::mappedPageSize - 1) / signature_format::mappedPageSize *
                    signature_format::mappedPageSize);
    };
    bool pastLoaded = false;
    for (const auto& section : sections) {
      if (!section.loaded && !pastLoaded) {
        endLoadedPages();
        pastLoaded = true;
      }
      Elf64_Shdr header{};
      header.sh_name = static_cast<std::uint32_t>(names.size());
      header.sh_type = section.type;
      header.sh_flags = section.loaded ? SHF_ALLOC : 0;
      header.sh_offset = bytes_.size();
      header.sh_size = section.contents.size();
      names += section.name + '\0';
      bytes_.insert(bytes_.end(), section.contents.begin(), section.contents.end());
      if (section.loaded) loadedEnd = bytes_.size();
      sectionHeaders_.push_back(header);
    }
    programHeader_.p_type = PT_LOAD;
    programHeader_.p_flags = PF_R | PF_X;
    programHeader_.p_offset = 0;
    programHeader_.p_filesz = loadedEnd;
    programHeader_.p_memsz = loadedEnd;
    programHeader_.p_align = 8;
    if (!pastLoaded) endLoadedPages();
    Elf64_Shdr nameTable{};
    nameTable.sh_name = static_cast<std::uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';
    nameTable.sh_type = SHT_STRTAB;
    nameTable.sh_offset = bytes_.size();
    nameTable.sh_size = names.size();
    bytes_.insert(bytes_.end(), names.begin(), names.end());
    sectionHeaders_.push_back(nameTable);
    bytes_.resize((bytes_.size() + 7) / 8 * 8);

    std::memcpy(header_.e_ident, ELFMAG, SELFMAG);
    header_.e_ident[EI_CLASS] = ELFCLASS64;
    header_.e_ident[EI_DATA] = ELFDATA2LSB;
    header_.e_ident[EI_VERSION] = EV_CURRENT;
    header_.e_type = ET_DYN;
    header_.e_machine = EM_X86_64;
    header_.e_version = EV_CURRENT;
    header_.e_ehsize = sizeof(Elf64_Ehdr);
    header_.e_phoff = sizeof(Elf64_Ehdr);
    header_.e_phentsize = sizeof(Elf64_Phdr);
    header_.e_phnum = 1;
    header_.e_shoff = bytes_.size();
    header_.e_shentsize = sizeof(Elf64_Shdr);
    header_.e_shnum = static_cast<std::uint16_t>(sectionHeaders_.size());
    header_.e_shstrndx = static_cast<std::uint16_t>(sectionHeaders_.size() - 1);
  }

  Elf64_Ehdr& header() { return header_; }
  Elf64_Phdr& programHeader() { return programHeader_; }
  // Index 0 is the null section, then the sections in the order given, then the name table.
  Elf64_Shdr& section(std::size_t index) { return sectionHeaders_.at(index); }
  std::size_t nameTableIndex() const { return sectionHeaders_.size() - 1; }

  // Replaces the contents of a section by as many bytes.
  void setContents(std::size_t index, const std::vector<unsigned char>& contents) {
    const auto& header = sectionHeaders_.at(index);
    if (contents.size() != header.sh_size) throw std::invalid_argument("contents of another size");
    std::copy(contents.begin(), contents.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(header.sh_offset));
  }

  std::vector<unsigned char> bytes() const {
    auto image = bytes_;
    std::memcpy(image.data(), &header_, sizeof header_);
    std::memcpy(image.data() + sizeof header_, &programHeader_, sizeof programHeader_);
    const auto table = reinterpret_cast<const unsigned char*>(sectionHeaders_.data());
    image.insert(image.end(), table, table + sectionHeaders_.size() * sizeof(Elf64_Shdr));
    return image;
  }

private:
  Elf64_Ehdr header_{};
  Elf64_Phdr programHeader_{};
  std::vector<Elf64_Shdr> sectionHeaders_;
  std::vector<unsigned char> bytes_;
};

// The zero bytes the link reserves for the signature, outside every loaded segment.
inline ElfImage::Section reservedSignature() {
  return {std::string(signature_format::sectionName), SHT_PROGBITS,
          std::vector<unsigned char>(signature_format::size, 0), false};
}

// Signs the record in section `recordIndex` with the digest of the image as it is now into the
// signature section `signatureIndex`, as the build's signing step does.
inline void sign(ElfImage& image, const SigningKey& key, std::size_t recordIndex, std::size_t signatureIndex) {
  const auto bytes = image.bytes();
  const ByteSource source(bytes);
  const auto layout = readExecutableImage(source).value();
  const auto digest = loadedImageDigest(source, layout).value();
  const auto size = loadedSize(layout);
  record_format::Bytes record{};
  if (!source.read(image.section(recordIndex).sh_offset, record)) throw std::invalid_argument("no record there");
  const auto signature = signature_format::sign(key, signature_format::signedMessage(record, size, digest)).value();
  const auto encoded = signature_format::encode({size, digest, signature});
  image.setContents(signatureIndex, {encoded.begin(), encoded.end()});
}

inline std::vector<unsigned char> recordBytes(std::string_view identifier, std::string_view teamID) {
  const auto record = record_format::encode(identifier, teamID).value();
  return {record.begin(), record.end()};
}

}  // namespace platform::codesign::testing
