// The programs and the protocol library as linked: immediate binding with a read-only offset table,
// position-independent programs, and the stack protector. Read from the files' own ELF headers.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace packaging {
namespace {

// What the test needs of a 64-bit ELF file. Every offset is checked against the file's size.
class ElfFile {
public:
    // Reads the whole file into memory. A file that cannot be opened leaves bytes_ empty, and
    // isElf64 then reports false.
    explicit ElfFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Both the magic and the 64-bit class must match. The other accessors dereference the header
    // without a null check, so they depend on this check having passed.
    bool isElf64() const {
        const auto* header = at<Elf64_Ehdr>(0);
        return header != nullptr && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
               header->e_ident[EI_CLASS] == ELFCLASS64;
    }
    std::uint16_t type() const { return at<Elf64_Ehdr>(0)->e_type; }

    bool hasProgramHeader(std::uint32_t kind) const { return programHeader(kind) != nullptr; }

    // The value of a dynamic entry, or nothing when the file has none.
    std::optional<std::uint64_t> dynamic(std::int64_t tag) const {
        // Dynamic entries are read from the bytes of the PT_DYNAMIC segment, not from a section.
        const auto* segment = programHeader(PT_DYNAMIC);
        if (segment == nullptr) {
            return std::nullopt;
        }
        // The loop condition keeps each entry wholly within the segment's file size. A DT_NULL
        // entry, or an entry that lies past the end of the file, ends the search.
        for (std::uint64_t offset = segment->p_offset;
             offset + sizeof(Elf64_Dyn) <= segment->p_offset + segment->p_filesz;
             offset += sizeof(Elf64_Dyn)) {
            const auto* entry = at<Elf64_Dyn>(offset);
            if (entry == nullptr || entry->d_tag == DT_NULL) {
                break;
            }
            if (entry->d_tag == tag) {
                // The first entry with a matching tag wins.
                return entry->d_un.d_val;
            }
        }
        return std::nullopt;
    }

    // Whether the dynamic symbol table names `symbol` (defined or imported).
    bool hasDynamicSymbol(const std::string& symbol) const {
        const auto* header = at<Elf64_Ehdr>(0);
        // Every SHT_DYNSYM section is scanned. Its sh_link gives the index of the string table
        // that holds the symbol names.
        for (std::uint16_t index = 0; index < header->e_shnum; ++index) {
            const auto* section = sectionHeader(index);
            if (section == nullptr || section->sh_type != SHT_DYNSYM) {
                continue;
            }
            const auto* names = sectionHeader(section->sh_link);
            if (names == nullptr) {
                // A symbol table whose string table index is out of range ends the search with
                // false.
                return false;
            }
            for (std::uint64_t offset = section->sh_offset;
                 offset + sizeof(Elf64_Sym) <= section->sh_offset + section->sh_size;
                 offset += sizeof(Elf64_Sym)) {
                const auto* entry = at<Elf64_Sym>(offset);
                // st_name is an offset into that string table. Entries that fall outside the file
                // are skipped.
                if (entry != nullptr && nameAt(names->sh_offset, names->sh_size, entry->st_name) == symbol) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    template <class T>
    const T* at(std::uint64_t offset) const {
        // The check uses a subtraction so that offset + sizeof(T) cannot overflow. For example, an
        // offset of UINT64_MAX would wrap in an addition, but here it fails the first comparison.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
            return nullptr;
        }
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }

    const Elf64_Phdr* programHeader(std::uint32_t kind) const {
        const auto* header = at<Elf64_Ehdr>(0);
        for (std::uint16_t index = 0; index < header->e_phnum; ++index) {
            // Headers are stepped by e_phentsize, not by sizeof(Elf64_Phdr). The product is taken
            // in 64 bits.
            const auto* entry = at<Elf64_Phdr>(header->e_phoff + std::uint64_t{index} * header->e_phentsize);
            if (entry != nullptr && entry->p_type == kind) {
                return entry;
            }
        }
        return nullptr;
    }

    const Elf64_Shdr* sectionHeader(std::uint32_t index) const {
        const auto* header = at<Elf64_Ehdr>(0);
        // An out-of-range index, including a bad sh_link, gives nullptr.
        if (index >= header->e_shnum) {
            return nullptr;
        }
        return at<Elf64_Shdr>(header->e_shoff + std::uint64_t{index} * header->e_shentsize);
    }

    std::string nameAt(std::uint64_t tableOffset, std::uint64_t tableSize, std::uint64_t name) const {
        // The name offset is checked against the table, and the table against the file, before any
        // pointer is formed. Any failure yields an empty string.
        if (name >= tableSize || tableOffset > bytes_.size() || bytes_.size() - tableOffset < tableSize) {
            return {};
        }
        const char* start = bytes_.data() + tableOffset + name;
        // strnlen stops at the end of the table, so a name without its terminator is cut off there
        // instead of being read past.
        return std::string(start, strnlen(start, tableSize - name));
    }

    std::vector<char> bytes_;
};

// One linked file under test. isProgram adds the position-independent check, which a shared
// library does not get.
struct Linked {
    const char* name;
    const char* path;
    bool isProgram;
};

// Lets gtest print the path when a parameterised case fails.
void PrintTo(const Linked& linked, std::ostream* out) {
    *out << linked.path;
}

class ProgramHardeningTest : public ::testing::TestWithParam<Linked> {};

TEST_P(ProgramHardeningTest, BindsImmediatelyWithReadOnlyRelocationsAndTheStackProtector) {
    const ElfFile file(GetParam().path);
    ASSERT_TRUE(file.isElf64()) << GetParam().path;

    // Immediate binding can be recorded either as DF_BIND_NOW in DT_FLAGS or as DF_1_NOW in
    // DT_FLAGS_1. A missing entry counts as 0.
    const bool bindNow = (file.dynamic(DT_FLAGS).value_or(0) & DF_BIND_NOW) != 0 ||
                         (file.dynamic(DT_FLAGS_1).value_or(0) & DF_1_NOW) != 0;
    EXPECT_TRUE(bindNow) << "lazy binding";
    EXPECT_TRUE(file.hasProgramHeader(PT_GNU_RELRO)) << "no read-only relocations";
    // An import of __stack_chk_fail is taken as the sign that stack-protector checks were compiled
    // in.
    EXPECT_TRUE(file.hasDynamicSymbol("__stack_chk_fail")) << "no stack protector";
    // Position-independent programs and shared libraries both have type ET_DYN, so the DF_1_PIE
    // flag is what tells them apart.
    EXPECT_EQ(file.type(), ET_DYN);
    if (GetParam().isProgram) {
        EXPECT_NE(file.dynamic(DT_FLAGS_1).value_or(0) & DF_1_PIE, 0u) << "not position-independent";
    }
}

// The paths come from compile-time definitions, and the name field becomes each test's name
// suffix.
INSTANTIATE_TEST_SUITE_P(Linked, ProgramHardeningTest,
                         ::testing::Values(Linked{"kestrand", KESTRAND_PROGRAM_PATH, true},
                                           Linked{"feradin", FERADIN_PROGRAM_PATH, true},
                                           Linked{"libolvista", OLVISTA_LIBRARY_PATH, false},
                                           Linked{"rigKestrand", RIG_KESTRAND_PROGRAM_PATH, true},
                                           Linked{"rigFeradin", RIG_FERADIN_PROGRAM_PATH, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace packaging
