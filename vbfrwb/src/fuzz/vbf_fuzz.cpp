// An input is one kind byte and a file: 0 a tagged data file, 1 a list
// file, 2 a link file, 3 a template (more kinds join at the end of Kind). The file is
// read through the readers: every answer is 0 or a code of the archive
// family, nothing is written, every byte allocated comes back, no
// allocation outgrows the input, a list that loads saves back to the same
// items, and a link never resolves to a path that climbs out of where it
// says.
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// mutates files made here for a fixed budget from a fixed seed
// (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "core/api/file_io.h"
#include "core/mem_mgr.h"
#include "vbfrwb/src/vbfexp.h"
#include "vbfrwb/src/vbfhdr.h"
#include "vbfrwb/src/vbfrwb.h"
#include "vbfrwb/src/vbftmpl.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

// The first input byte modulo kKinds picks the reader: with four kinds, byte 6 reads a link file
// (6 % 4 = 2). kKinds has to stay last, since it is the count.
enum Kind : uint8_t {
    kDataFile = 0,
    kListFile = 1,
    kLinkFile = 2,
    kTemplateFile = 3,
    // A new kind goes here, with its case in FuzzOne and a seed in Seeds.
    kKinds,
};

// The link seed is saved under this same path, so its targets in /data/arc lie one folder up and
// across, which is the "../arc" the path mutation looks for.
constexpr char kLinkPath[] = "/data/links/l.lnk";

// A file over the input that refuses to change.
class InputFile final : public api::IFile {
public:
    std::vector<uint8_t> bytes;
    // Counts attempts to change the file, refused ones included, so a reader that tries to write
    // and ignores the refusal still shows up in FuzzOne.
    uint32_t changes = 0;

    api::Result Close() override { return 0; }
    api::Result GetSize(uint64_t* size) override {
        *size = bytes.size();
        return 0;
    }
    api::Result SetSize(const uint64_t& size) override {
        ++changes;
        if (changes > 0 && !m_writable) {
            return api::kErrNotSupported;
        }
        bytes.resize(size_t(size));
        return 0;
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        *done = 0;
        // Comparing offset first keeps the subtraction from wrapping. A read is whole or nothing:
        // with 10 bytes held, 4 bytes at offset 8 fail, copy nothing and leave *done at 0.
        if (offset > bytes.size() || bytes.size() - offset < length) {
            return 0xA0001002;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        *done = length;
        return 0;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t*,
                           uint32_t) override {
        ++changes;
        if (!m_writable) {
            return api::kErrNotSupported;
        }
        // A write past the end grows the file and zero-fills the gap: 4 bytes at offset 10 of an
        // empty file make it 14 bytes long.
        if (offset + length > bytes.size()) {
            bytes.resize(size_t(offset + length));
        }
        std::memcpy(bytes.data() + offset, data, length);
        return 0;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return 0; }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

    // Off by default, so the input under test refuses changes; the seeds and the copies made for a
    // save turn it on.
    void SetWritable(bool w) { m_writable = w; }

private:
    bool m_writable = false;
};

// A closed list: a reader that answers with any other code is a finding. The last code is
// InputFile's own answer to a read out of range, which a reader may pass on unchanged.
bool Known(uint32_t r) {
    return r == 0 || r == kNaInternal || r == kNaUnsupported || r == kNaOutOfMemory ||
           r == kNaBadParam || r == 0xA0001002;
}

// "0x", at most eight digits and the terminator take 11 of the 16 bytes.
std::string Hex(uint32_t r) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", r);
    return b;
}

// Walks the records to the end or to the first failed load. Like the other Fuzz functions, it
// answers an empty string when the rules held, and a refused file counts as held if the code is a
// known one.
std::string FuzzData(api::IMemoryManager* mm, InputFile* f) {
    VBF::VbfDataFile* r = nullptr;
    uint32_t rc = VBF::OpenDataFile(mm, nullptr, f, &r);
    if (!Known(rc)) {
        return "open answered " + Hex(rc);
    }
    if (rc != 0) {
        // A failed open must leave the pointer null, or a caller could go on to use or destroy a
        // reader it does not own.
        return r == nullptr ? "" : "a failed open gave a reader";
    }
    uint64_t total = 0;
    while (!r->IsEOF()) {
        VBF::VbfTagData d{};
        r->GetData(&d);
        // Each record is charged its payload and its header. A reader that runs past the records,
        // or hands out the same bytes again, is caught when the sum plus the footer no longer fits
        // in the file.
        total += d.size + VBF::kTagHeaderSize;
        if (total + VBF::kFooterSize > f->bytes.size()) {
            r->Destroy();
            return "records beyond the data area";
        }
        if ((rc = r->LoadNext()) != 0) {
            break;
        }
    }
    // The reader goes before its last code is judged, so whatever FuzzOne still counts as
    // allocated was lost by the reader itself.
    r->Destroy();
    return Known(rc) ? "" : "load answered " + Hex(rc);
}

// Loads the list, saves it to a writable copy, loads that copy and compares the two item by item.
// The copy is a separate file, so f->changes stays 0 unless the loading reader touched the input.
std::string FuzzList(api::IMemoryManager* mm, InputFile* f) {
    VBF::VrdDataFile df(mm, nullptr, nullptr);
    const uint32_t rc = df.Open(f);
    if (!Known(rc)) {
        return "open answered " + Hex(rc);
    }
    if (rc != 0) {
        return "";
    }
    const VBF::VrdDataList* list = df.GetList();
    // A file of only its footer holds no terminator either.
    if (list->GetNumberOfItems() != 0 && list->CalcSize() + VBF::kFooterSize > f->bytes.size()) {
        return "items beyond the data area";
    }
    // Saved again, the list reads back the same.
    InputFile copy;
    copy.SetWritable(true);
    if (df.Save(&copy) != 0) {
        return "a loaded list does not save";
    }
    VBF::VrdDataFile again(mm, nullptr, nullptr);
    if (again.Open(&copy) != 0 || again.GetList()->GetNumberOfItems() != list->GetNumberOfItems()) {
        return "a saved list does not load back";
    }
    for (uint32_t i = 0; i < list->GetNumberOfItems(); ++i) {
        uint32_t t1 = 0, t2 = 0, n1 = 0, n2 = 0;
        const void* d1 = nullptr;
        const void* d2 = nullptr;
        list->Get(i, &t1, &n1, &d1);
        again.GetList()->Get(i, &t2, &n2, &d2);
        // Lengths are compared before the bytes, so memcmp stays inside both items. Empty items
        // skip it, because their data pointer may be null.
        if (t1 != t2 || n1 != n2 || (n1 != 0 && std::memcmp(d1, d2, n1) != 0)) {
            return "item " + std::to_string(i) + " changed through a save";
        }
    }
    return "";
}

// The added slashes let one search find a climb at either end: "a/.." becomes "/a/../" and
// matches, while "a/..b" becomes "/a/..b/" and does not. Backslashes do not count as separators
// here.
bool Climbs(const char* path) {
    const std::string p = std::string("/") + path + "/";
    return p.find("/../") != std::string::npos;
}

std::string FuzzLink(api::IMemoryManager* mm, InputFile* f) {
    VBF::VrdLink link(mm, nullptr, nullptr);
    const uint32_t rc = link.Open(kLinkPath, f);
    if (!Known(rc)) {
        return "open answered " + Hex(rc);
    }
    if (rc != 0) {
        return "";
    }
    // One of the two locations may be missing, but a link that opens without either leads nowhere
    // and is a finding.
    if (link.AbsLocation() == nullptr && link.RelLocation() == nullptr) {
        return "a link without a location opened";
    }
    for (const char* p : {link.RelLocation(), link.RelMetadata()}) {
        // Just the paths that start at the root are judged; a relative one may still hold its
        // climbs, and a missing one is skipped.
        if (p != nullptr && p[0] == '/' && Climbs(p)) {
            return std::string("resolved to ") + p;
        }
    }
    return "";
}

// A template that loads is a disk the block can walk: its parts in order
// inside the disk, one name each, an overlay no larger than the file; saved
// again it loads back the same; reads of its gaps answer 0 and of its
// (unopened) parts a refusal.
std::string FuzzTemplate(api::IMemoryManager* mm, InputFile* f) {
    // On success the three outputs belong to this function, which has to release them on each way
    // out; on failure they must all still be null.
    VBF::VbfRW* ov = nullptr;
    VBF::VbfLayout* l = nullptr;
    char** names = nullptr;
    const uint32_t rc = VBF::LoadTemplate(mm, nullptr, f, &ov, &l, &names);
    if (!Known(rc)) {
        return "load answered " + Hex(rc);
    }
    if (rc != 0) {
        return ov == nullptr && l == nullptr && names == nullptr ? "" : "a failed load gave output";
    }
    std::string why;
    uint64_t chunkBytes = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    // A null cursor asks for the first chunk, and each returned pointer is passed back to get the
    // next one.
    for (const void* c = ov->NextChunk(nullptr, &offset, &length, &data); c != nullptr;
         c = ov->NextChunk(c, &offset, &length, &data)) {
        chunkBytes += length;
    }
    if (chunkBytes > f->bytes.size()) {
        why = "an overlay larger than its file";
    }
    uint32_t named = 0;
    // The name list ends at a null pointer; a missing list counts as no names, which fits a layout
    // without parts.
    while (names != nullptr && names[named] != nullptr) {
        ++named;
    }
    // From here on the first failure is kept in why and later checks are skipped, rather than
    // returning, so that the releases below still run.
    if (why.empty() && named != l->PartCount) {
        why = std::to_string(named) + " names for " + std::to_string(l->PartCount) + " parts";
    }
    const uint32_t ss = l->SectorSize;
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 513 & 512 is
    // 512. Zero would pass that test, so it is refused by itself.
    if (why.empty() && (ss == 0 || (ss & (ss - 1)) != 0)) {
        why = "sector size " + std::to_string(ss);
    }
    uint64_t next = 0;
    for (uint32_t i = 0; why.empty() && i < l->PartCount; ++i) {
        const VBF::VbfArcLayout& e = l->Parts[i];
        // The three tests refuse a part that overlaps the one before, a start plus size that wraps
        // round to a small number, and an end beyond the disk. The seed's parts, 63 to 362 and 400
        // to 699 on 1000 sectors, pass.
        if (e.start < next || e.start + e.size < e.start || e.start + e.size > l->TotalSectors) {
            why = "part " + std::to_string(i) + " out of place";
        }
        next = e.start + e.size;
    }
    if (why.empty()) {
        InputFile copy;
        copy.SetWritable(true);
        VBF::VbfLayout* again = nullptr;
        // The copy is loaded for its layout alone, so no overlay or names are asked for and there
        // is just one more block to free.
        if (VBF::SaveTemplate(mm, nullptr, &copy, ov, l) != 0 ||
            VBF::LoadTemplate(mm, nullptr, &copy, nullptr, &again, nullptr) != 0) {
            why = "a loaded template does not save and load back";
        } else if (std::memcmp(again, l, VBF::LayoutBytes(l->PartCount)) != 0 &&
                   l->PartCount != 0) {
            why = "the layout changed through a save";
        }
        mm->Free(again);
    }
    VBF::FreeNames(mm, names);
    // Until a block is made, the layout and overlay are still owned here. Leaving on zero sectors
    // also protects TotalSectors - 1 below from wrapping, and sector sizes above 4096 are not read
    // through a block.
    if (!why.empty() || ss > 4096 || l->TotalSectors == 0) {
        mm->Free(l);
        ov->Destroy();
        return why;
    }
    // Probes both ends of the disk and both sides of the start of the first 16 parts, where an
    // off-by-one would show. The template seed gives sectors 0, 999, 63, 62, 400 and 399.
    std::vector<uint64_t> sectors = {0, l->TotalSectors - 1};
    for (uint32_t i = 0; i < l->PartCount && i < 16; ++i) {
        sectors.push_back(l->Parts[i].start);
        if (l->Parts[i].start != 0) {
            sectors.push_back(l->Parts[i].start - 1);
        }
    }
    // Copied before the block is made: the layout passes to the block, and the expected answers
    // below must not depend on it. Nothing here frees l or ov afterwards, so the block's Destroy
    // has to account for both.
    std::vector<VBF::VbfArcLayout> entries(l->Parts, l->Parts + l->PartCount);
    VBF::VbfRWBlock* block = nullptr;
    if (VBF::CreateVbfRWBlock(mm, nullptr, l, ov, &block) != 0) {
        return "a loaded layout makes no block";
    }
    std::vector<uint8_t> sector(ss);
    for (uint64_t s : sectors) {
        bool inPart = false;
        for (const auto& e : entries) {
            // The first comparison keeps s - e.start from wrapping. A part at 63 of 300 sectors
            // covers 362 (299 < 300) but not 363.
            inPart = inPart || (s >= e.start && s - e.start < e.size);
        }
        const uint32_t r = block->ReadBytes(s * ss, sector.data(), ss, 0);
        // A sector that holds overlay bytes outside a part counts as a gap and must answer 0 too.
        if (r != (inPart ? kNaBadParam : 0u)) {
            why = "sector " + std::to_string(s) + " answered " + Hex(r);
            break;
        }
    }
    block->Destroy();
    return why;
}

// Empty when every rule held, else what went wrong.
std::string FuzzOne(const uint8_t* data, size_t size) {
    // Without a kind byte there is nothing to pick a reader by; an input of one byte is a file of
    // no bytes and does go to a reader.
    if (size == 0) {
        return "";
    }
    InputFile f;
    f.bytes.assign(data + 1, data + size);
    // A fresh manager for each input, so that its byte counts and peak describe this input alone.
    auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    std::string why;
    switch (data[0] % kKinds) {
        case kDataFile:
            why = FuzzData(mm, &f);
            break;
        case kListFile:
            why = FuzzList(mm, &f);
            break;
        case kTemplateFile:
            why = FuzzTemplate(mm, &f);
            break;
        case kLinkFile:
            why = FuzzLink(mm, &f);
            break;
        default:
            break;
    }
    api::IMemoryManager::MemStat s{};
    // The counts are taken after the reader has finished and before the manager is released.
    mm->GetStat(&s);
    mm->Release();
    // The reader's own finding comes first. The checks on changes and memory run only without one,
    // since a check that stops early may leave objects behind and would report a leak of its own
    // making.
    if (why.empty() && f.changes != 0) {
        why = "a reader changed its file";
    }
    if (why.empty() && s.bytesInUse != 0) {
        why = std::to_string(s.bytesInUse) + " bytes left allocated";
    }
    // The list is saved to a copy as well: twice the input and some room.
    if (why.empty() && s.peakBytes > 3 * size + 65536) {
        // The bound for an input of 1000 bytes is 3 * 1000 + 65536 = 68536 bytes at the peak, so a
        // length field read from the file cannot drive a large allocation unnoticed.
        why = "allocated " + std::to_string(s.peakBytes) + " bytes for " + std::to_string(size);
    }
    return why;
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string why = FuzzOne(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "vbf fuzz: %s\n", why.c_str());
        // libFuzzer takes the abort as a crash and keeps the input that led to it; a plain return
        // would count as a pass.
        std::abort();
    }
    return 0;
}
#else
namespace {

// Base 0 accepts decimal, 0x for hex and a leading 0 for octal, so "010" is 8. Unset or empty
// gives the fallback, but text that is no number gives 0.
uint32_t EnvOr(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Valid files of each kind, made by the writers.
std::vector<std::string> Seeds() {
    auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    std::vector<std::string> seeds;
    {
        InputFile f;
        f.SetWritable(true);
        VBF::VbfDataFile* w = nullptr;
        EXPECT_EQ(VBF::CreateDataFile(mm, nullptr, &f, &w), 0u);
        const std::string a(300, 'a');
        // Three records of 50, 100 and 150 bytes, all taken from the one 300-byte string.
        for (uint32_t tag : {1u, 2u, 3u}) {
            VBF::VbfTagData d{tag, a.data(), tag * 50};
            EXPECT_EQ(w->AddData(&d), 0u);
        }
        EXPECT_EQ(w->Finalize(), 0u);
        w->Destroy();
        // The kind byte goes in front, as FuzzOne expects. The bytes are taken after Finalize and
        // Destroy, when the writer is done with the file.
        seeds.push_back(std::string(1, char(kDataFile)) +
                        std::string(f.bytes.begin(), f.bytes.end()));
    }
    {
        // A template: two overlay chunks, two parts, the disk record.
        InputFile f;
        f.SetWritable(true);
        VBF::VbfDataFile* w = nullptr;
        EXPECT_EQ(VBF::CreateDataFile(mm, nullptr, &f, &w), 0u);
        auto add = [&](uint32_t tag, const std::vector<uint8_t>& d) {
            VBF::VbfTagData r{tag, d.data(), uint32_t(d.size())};
            EXPECT_EQ(w->AddData(&r), 0u);
        };
        // Stores the low n bytes of v, lowest first: 512 * 700 = 358400 = 0x57800 becomes 00 78 05
        // 00 and zeros.
        auto put = [](std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                b[at + i] = uint8_t(v >> (8 * i));
            }
        };
        // A chunk is an 8-byte disk offset, a 4-byte length and the data. The first covers bytes
        // 446 to 509 of sector 0, the second starts at sector 700, right behind the last part.
        for (uint64_t at : {446u, 512u * 700}) {
            std::vector<uint8_t> c(12 + 64, 0x5A);
            put(c, 0, at, 8);
            put(c, 8, 64, 4);
            add(VBF::kTagChunk, c);
        }
        for (uint64_t start : {63u, 400u}) {
            // 512 bytes of entry, then the name: five letters and the zero the vector already
            // holds.
            std::vector<uint8_t> p(512 + 6, 0);
            put(p, 0, 300, 8);
            put(p, 8, start, 8);
            std::memcpy(p.data() + 512, "p.vbf", 5);
            add(VBF::kTagPart, p);
        }
        std::vector<uint8_t> disk(512, 0);
        put(disk, 4, 512, 4);
        // 1000 sectors leave room behind the last part, which ends at sector 700.
        put(disk, 8, 1000, 8);
        add(VBF::kTagDisk, disk);
        EXPECT_EQ(w->Finalize(), 0u);
        w->Destroy();
        seeds.push_back(std::string(1, char(kTemplateFile)) +
                        std::string(f.bytes.begin(), f.bytes.end()));
    }
    for (uint8_t kind : {kListFile, kLinkFile}) {
        InputFile f;
        f.SetWritable(true);
        if (kind == kListFile) {
            VBF::VrdDataFile df(mm, nullptr, nullptr);
            EXPECT_EQ(df.Init(), 0u);
            EXPECT_EQ(df.GetList()->Add(7, 5, "hello"), 0u);
            // An item without data, to take the empty case through loading, saving and comparing.
            EXPECT_EQ(df.GetList()->Add(8, 0, nullptr), 0u);
            EXPECT_EQ(df.Save(&f), 0u);
        } else {
            VBF::VrdLink link(mm, nullptr, nullptr);
            EXPECT_EQ(link.Create("/data/arc/a.vbf", "/data/arc/a.tpl"), 0u);
            EXPECT_EQ(link.Save(kLinkPath, &f), 0u);
        }
        seeds.push_back(std::string(1, char(kind)) + std::string(f.bytes.begin(), f.bytes.end()));
    }
    {
        // An empty list of only its footer.
        InputFile f;
        f.SetWritable(true);
        VBF::VrdDataFile df(mm, nullptr, nullptr);
        EXPECT_EQ(df.Init(), 0u);
        EXPECT_EQ(df.Save(&f), 0u);
        // Keeps just the last kFooterSize bytes of the saved list and drops what stands before
        // them.
        seeds.push_back(std::string(1, char(kListFile)) +
                        std::string(f.bytes.end() - VBF::kFooterSize, f.bytes.end()));
    }
    mm->Release();
    return seeds;
}

// The untouched seeds must pass first; then each round changes one seed. The same seed number and
// round count give the same inputs, but a single round cannot be run alone, because each one draws
// from the generator the earlier rounds advanced.
TEST(VbfFuzz, MutatedFiles) {
    const std::vector<std::string> seeds = Seeds();
    for (const std::string& s : seeds) {
        ASSERT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(s.data()), s.size()), "");
    }
    std::mt19937 rng(EnvOr("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvOr("ORV_FUZZ_ROUNDS", 30000);
    for (uint32_t i = 0; i < rounds; ++i) {
        std::string input = seeds[i % seeds.size()];
        // Positions 1 to n are the file; byte 0 is the kind and is left to the last step of the
        // round.
        const size_t n = input.size() - 1;
        switch (rng() % 5) {
            case 0:  // a few bytes anywhere
                // k starts at 0 to 3 and the loop includes 0, so one to four bytes are set.
                for (int k = int(rng() % 4); k >= 0; --k) {
                    input[1 + rng() % n] = char(rng());
                }
                break;
            case 1:  // a byte of the first records or items
                input[1 + rng() % std::min<size_t>(n, 64)] = char(rng());
                break;
            case 2:  // cut short
                // Keeps the kind byte and from 0 to n - 1 bytes of the file, so at least one byte
                // is lost.
                input.resize(1 + rng() % n);
                break;
            case 3: {  // a length or tag field set to an edge
                // n must be above 4, or the range would be empty or wrap. The highest position is
                // n - 4, so the four bytes end at n - 1, inside the input.
                const size_t at = 1 + rng() % std::min<size_t>(n - 4, 200);
                const uint32_t edges[] = {0, 1, 8, 11, 12, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 509};
                // The 9 has to follow the length of edges, as the 6 below follows that of kPaths.
                const uint32_t v = edges[rng() % 9];
                std::memcpy(&input[at], &v, 4);
                break;
            }
            default:  // stored paths with climbs and roots
                if (input[0] == char(kLinkFile)) {
                    static const char* kPaths[] = {"../../../../x", "a/../../b", "..\\..\\c",
                                                   "C:/x",          "//h/s",     "./../d"};
                    const std::string p = kPaths[rng() % 6];
                    const size_t at = input.find("../arc");
                    if (at != std::string::npos) {
                        // Replaces as many characters as it puts in, at most the 12 of
                        // "../arc/a.vbf", so that lengths stored in the file still fit: "C:/x"
                        // turns it into "C:/xrc/a.vbf".
                        input.replace(at, std::min(p.size(), std::string("../arc/a.vbf").size()),
                                      p.substr(0, 12));
                    }
                }
        }
        if (rng() % 8 == 0) {
            // Hands the bytes of one format to a reader that may be for another; the draw can also
            // give the same kind again.
            input[0] = char(rng() % kKinds);  // another reader
        }
        const std::string why =
            FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ASSERT_EQ(why, "") << "round " << i;
    }
}

}  // namespace
#endif
