#include "orv_arc_index_dump.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ite/index_file.h"
#include "stub1/arc/backup_index_block.h"

namespace bi = StubBackupInfoIndex;

namespace {

// Texts from the file are shown with every byte outside printable ASCII
// escaped, so a crafted file cannot drive the terminal.
std::string Shown(const uint8_t* p, size_t n) {
    if (p == nullptr) {
        return "(none)";
    }
    std::string out = "\"";
    const size_t shown = n < 4096 ? n : 4096;
    for (size_t i = 0; i < shown; ++i) {
        const uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    out += "\"";
    if (shown < n) {
        out += "...";
    }
    return out;
}

std::string Shown(const char* text) {
    return text == nullptr ? "(none)"
                           : Shown(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

uint32_t Word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t Quad(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void DumpMerge(std::FILE* out, bi::CBackupIndexBlock& b) {
    if (b.CreateMergeBlock(0) != 0 || b.GetMergedNumber() < 0) {
        std::fprintf(out, "MRG: none\n");
        return;
    }
    const uint8_t* m = b.MergeBlock();
    const int count = b.GetMergedNumber() + 1;
    std::fprintf(out, "MRG: version 0x%08x, size %u, entries %d\n", Word(m + 32), Word(m + 16) + 32,
                 count);
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = m + bi::kMergeOffEntries + size_t(i) * bi::kMergeEntrySize;
        const char* path = reinterpret_cast<const char*>(e + bi::kEntryOffPath);
        const size_t length = strnlen(path, bi::kEntryPathSize);
        std::fprintf(out, "  [%d] archive %016llx, base %016llx, part %d, path %s\n", i,
                     static_cast<unsigned long long>(Quad(e)),
                     static_cast<unsigned long long>(Quad(e + bi::kEntryOffBase)),
                     int(Word(e + bi::kEntryOffPart)),
                     Shown(reinterpret_cast<const uint8_t*>(path), length).c_str());
    }
}

void DumpInfo(std::FILE* out, const bi::IBackupInfoBlock& b, const char* layout) {
    std::fprintf(out, "BKP: layout %s, version 0x%08x\n", layout, b.BlockVersion());
    std::fprintf(out, "  archive %08x%08x, base %08x%08x, part %08x%08x\n", b.ArchGuidHi(),
                 b.ArchGuidLo(), b.BaseGuidHi(), b.BaseGuidLo(), b.PartGuidHi(), b.PartGuidLo());
    std::fprintf(
        out, "  type %u, generation %u, can be incremented %d, can increment children %d\n",
        b.ArchiveType(), b.Generation(), int(b.CanBeIncremented()), int(b.CanIncrementChildren()));
    std::fprintf(out, "  archive path %s\n", Shown(b.ArchivePath()).c_str());
    std::fprintf(out, "  base index %s\n", Shown(b.BaseIndexPath()).c_str());
    std::fprintf(out, "  parent index %s\n", Shown(b.ParentIndexPath()).c_str());
    std::fprintf(out, "  children %u\n", b.Children());
    for (uint32_t i = 0; i < b.Children(); ++i) {
        auto child = b.GetChildIndexFileInfo(i);
        if (!child) {
            break;
        }
        std::fprintf(out, "    [%u] %s\n", i, Shown(child->path).c_str());
    }
    uint32_t n = 0;
    const uint8_t* p = b.GetAdditionalData(&n);
    std::fprintf(out, "  comment %s\n", Shown(p, n).c_str());
    p = b.GetExcludes(&n);
    std::fprintf(out, "  excludes %s\n", Shown(p, n).c_str());
    p = b.GetVssWriters(&n);
    std::fprintf(out, "  writers %s\n", Shown(p, n).c_str());
}

}  // namespace

int OrvArcIndexDumpTo(std::FILE* out, const char* path) {
    if (out == nullptr || path == nullptr || path[0] == '\0' ||
        std::strlen(path) >= kStubPathSize) {
        return 2;
    }
    _STUB_FILE_INFO locator;
    std::memset(&locator, 0, sizeof locator);
    std::memcpy(locator.path, path, std::strlen(path));
    bi::CBackupIndexBlock b(nullptr, &locator);
    if (uint32_t r = b.Open(0); r != 0) {
        std::fprintf(out, "index-dump: cannot open %s: 0x%05x\n", Shown(path).c_str(), r);
        return 1;
    }
    const uint32_t uid = b.CheckBackupUUID();
    std::fprintf(out, "UID: %s\n", uid == 0 ? "backup index" : "missing or foreign");
    DumpMerge(out, b);
    api::IIndexFile* index = b.IndexFile();
    int infos = 0;
    static const char* const kLayouts[] = {"super", "plain", "short"};
    index->Rewind();
    std::vector<uint8_t> raw(bi::kInfoSize);
    while (index->FindBlock(bi::kTagInfo, 0, nullptr) == api::kOk) {
        const uint64_t at = index->GetCurBlkPos();
        ++infos;
        uint32_t verdict = api::kEngIndexBlockNotFound;
        bool shown = false;
        if (bi::CBackupIndexBlock::ReadInfoBlock(index, raw.data()) == 0) {
            for (int layout = 0; layout < 3 && !shown; ++layout) {
                auto block = bi::MakeInfoBlock(layout);
                uint32_t size = 0;
                if (block->Initialize(bi::kInfoSize, false) != 0) {
                    break;
                }
                std::memcpy(block->QueryBuffer(&size), raw.data(), raw.size());
                verdict = block->Validate();
                if (verdict == 0) {
                    DumpInfo(out, *block, kLayouts[layout]);
                    shown = true;
                } else if (!((layout == 0 && verdict == bi::kTryPlain) ||
                             (layout == 1 && verdict == bi::kTryShort))) {
                    break;
                }
            }
        }
        if (!shown) {
            std::fprintf(out, "BKP: at %llu unreadable: 0x%05x\n",
                         static_cast<unsigned long long>(at), verdict);
        }
    }
    if (infos == 0) {
        std::fprintf(out, "BKP: none\n");
    }
    return uid == 0 || infos != 0 || b.GetMergedNumber() >= 0 ? 0 : 1;
}

int OrvArcIndexDump(int argc, char** argv) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr) {
        std::fprintf(stderr, "usage: orv_arc index-dump INDEX\n");
        return 2;
    }
    return OrvArcIndexDumpTo(stdout, argv[1]);
}
