// The shared library exports exactly the names of its export list.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> exportList() {
    std::ifstream in(ZODURE_EXPORTS_MAP);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto globalStart = text.find("global:");
    const auto localStart = text.find("local:");
    std::set<std::string> names;
    const std::string body = text.substr(globalStart + 7, localStart - globalStart - 7);
    const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), word);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// Names the ELF dynamic symbol table defines (not merely references).
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (data.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "not an ELF file: " << path;
        return names;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, data.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM) {
            continue;
        }
        const Elf64_Shdr strtab = section(sh.sh_link);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, data.data() + sh.sh_offset + off, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 ||
                (bind != STB_GLOBAL && bind != STB_WEAK)) {
                continue;
            }
            names.insert(data.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

TEST(ZodureExports, EveryListedNameResolves) {
    const auto names = exportList();
    EXPECT_EQ(names.size(), 42u);
    void* lib = dlopen(ZODURE_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto& name : names) {
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    }
    dlclose(lib);
}

TEST(ZodureExports, NothingElseIsExported) {
    const auto expected = exportList();
    const auto defined = definedDynamicSymbols(ZODURE_SO_PATH);
    for (const auto& name : defined) {
        EXPECT_TRUE(expected.count(name)) << "unexpected export: " << name;
    }
    for (const auto& name : expected) {
        EXPECT_TRUE(defined.count(name)) << "missing export: " << name;
    }
}

}  // namespace
