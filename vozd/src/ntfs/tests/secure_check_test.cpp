// The $Secure check and repair on mkntfs volumes whose files carry
// descriptors of their own: damage patched into the image bytes is found
// without writing anything, and repaired so that ntfs-3g's tools and
// sleuthkit call the volume clean, every file reads as before and a second
// run finds nothing; the mirror comparison gives the same findings under
// any memory budget, a cancel is reported, and a device cut after the k-th
// write of a repair leaves a volume that a rerun repairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using namespace ntfs_write_kit;
using ntfs_test::MountedVolume;
using ntfs_test::ScriptedMessage;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kBlock = 0x40000;

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(s[at + i]);
    return v;
}
void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char(v >> (8 * i));
}
void Put64(std::string& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s[at + i] = char(v >> (8 * i));
}

// A self-relative descriptor: owner Administrators, group SYSTEM, one
// allowed entry for the given subauthority.
std::string Descriptor(uint32_t who) {
    auto sid = [](std::vector<uint32_t> subs) {
        std::string s{char(1), char(subs.size())};
        s += std::string("\0\0\0\0\0\5", 6);
        for (uint32_t v : subs)
            for (int i = 0; i < 4; ++i)
                s += char(v >> (8 * i));
        return s;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); };
    const std::string owner = sid({32, 544}), group = sid({18}), trustee = sid({21, who});
    const std::string ace =
        std::string{0, 0} + le16(uint16_t(8 + trustee.size())) + le32(0x001F01FF) + trustee;
    const std::string acl =
        std::string{2, 0} + le16(uint16_t(8 + ace.size())) + le16(1) + le16(0) + ace;
    const uint32_t ownerAt = 20, groupAt = ownerAt + uint32_t(owner.size()),
                   daclAt = groupAt + uint32_t(group.size());
    return std::string{1, 0} + le16(0x8004) + le32(ownerAt) + le32(groupAt) + le32(0) +
           le32(daclAt) + owner + group + acl;
}

// A descriptor of exactly `length` bytes (a multiple of 4, at least 76):
// entries of one subauthority, the last one longer to fill the rest.
std::string DescriptorSized(uint32_t length, uint32_t who) {
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); };
    auto sid = [&](std::vector<uint32_t> subs) {
        std::string s{char(1), char(subs.size())};
        s += std::string("\0\0\0\0\0\5", 6);
        for (uint32_t v : subs)
            s += le32(v);
        return s;
    };
    const std::string owner = sid({32, 544}), group = sid({18});
    std::string aces;
    uint32_t count = 0;
    uint32_t left = length - (20 + uint32_t(owner.size() + group.size()) + 8);
    auto ace = [&](uint32_t subs) {
        std::vector<uint32_t> v{21, who};
        while (v.size() < subs)
            v.push_back(count + uint32_t(v.size()));
        v.resize(subs);
        const std::string t = sid(v);
        aces += std::string{0, 0} + le16(uint16_t(8 + t.size())) + le32(0x001200A9) + t;
        ++count;
    };
    while (left > 76) {
        ace(1);
        left -= 20;
    }
    ace((left - 16) / 4);
    const std::string acl = std::string{2, 0} + le16(uint16_t(8 + aces.size())) +
                            le16(uint16_t(count)) + le16(0) + aces;
    const uint32_t ownerAt = 20, groupAt = ownerAt + uint32_t(owner.size()),
                   daclAt = groupAt + uint32_t(group.size());
    return std::string{1, 0} + le16(0x8004) + le32(ownerAt) + le32(groupAt) + le32(0) +
           le32(daclAt) + owner + group + acl;
}

// Bytes of a stream of the image through its runs (clusters of 4 KiB).
struct StreamMap {
    std::vector<ntfs_test::ToolRun> runs;
    uint64_t Disk(uint64_t offset) const {
        const uint64_t vcn = offset / 4096;
        for (const auto& r : runs)
            if (vcn >= r.vcn && vcn < r.vcn + r.length && r.lcn >= 0)
                return (uint64_t(r.lcn) + vcn - r.vcn) * 4096 + offset % 4096;
        ADD_FAILURE() << "offset " << offset << " not mapped";
        return 0;
    }
};

// The runs of an attribute as ntfsinfo prints them ("" for no name).
StreamMap MapOf(const std::string& image, uint32_t record, uint32_t type, const std::string& name) {
    StreamMap m;
    std::string out;
    EXPECT_EQ(0, RunShellStdout("ntfsinfo -v -i " + std::to_string(record) + " " + Quote(image) +
                                    " 2>/dev/null",
                                &out));
    char tag[32];
    std::snprintf(tag, sizeof tag, "(0x%x)", type);
    for (size_t at = out.find("Dumping attribute "); at != std::string::npos;) {
        const size_t next = out.find("Dumping attribute ", at + 1);
        const std::string section = out.substr(at, next == std::string::npos ? next : next - at);
        at = next;
        const size_t nameAt = section.find("Attribute name:");
        std::string has;
        if (nameAt != std::string::npos) {
            const size_t q = section.find('\'', nameAt);
            has = section.substr(q + 1, section.find('\'', q + 1) - q - 1);
        }
        if (section.find(tag) == std::string::npos || section.find(tag) > section.find('\n') ||
            has != name)
            continue;
        const size_t runs = section.find("Runlist:");
        if (runs == std::string::npos)
            continue;
        std::istringstream in(section.substr(section.find('\n', runs) + 1));
        std::string v, l, n;
        while (in >> v >> l >> n && v.rfind("0x", 0) == 0)
            m.runs.push_back({std::stoull(v, nullptr, 16),
                              l == "<HOLE>" ? -1 : int64_t(std::stoull(l, nullptr, 16)),
                              std::stoull(n, nullptr, 16)});
    }
    EXPECT_FALSE(m.runs.empty()) << record << " " << name;
    return m;
}

std::string ReadAt(const std::string& image, uint64_t at, size_t n) {
    std::string s(n, '\0');
    const int fd = ::open(image.c_str(), O_RDONLY);
    EXPECT_EQ(ssize_t(n), ::pread(fd, s.data(), n, off_t(at)));
    ::close(fd);
    return s;
}
void WriteAt(const std::string& image, uint64_t at, const std::string& s) {
    const int fd = ::open(image.c_str(), O_WRONLY);
    EXPECT_EQ(ssize_t(s.size()), ::pwrite(fd, s.data(), s.size(), off_t(at)));
    ::close(fd);
}

// Cluster by cluster through the runs: $SDS is one run on these volumes, but a
// patch must not depend on it.
std::string ReadStream(const std::string& image, const StreamMap& m, uint64_t at, size_t n) {
    std::string s;
    while (s.size() < n) {
        const uint64_t o = at + s.size();
        const size_t chunk = std::min<size_t>(n - s.size(), 4096 - o % 4096);
        s += ReadAt(image, m.Disk(o), chunk);
    }
    return s;
}
void WriteStream(const std::string& image, const StreamMap& m, uint64_t at, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        const uint64_t o = at + done;
        const size_t chunk = std::min<size_t>(s.size() - done, 4096 - o % 4096);
        WriteAt(image, m.Disk(o), s.substr(done, chunk));
        done += chunk;
    }
}

// A protected structure (MFT record, index buffer) with its update
// sequence taken off; Put puts it back.
struct RecordBytes {
    std::string image;
    uint64_t at = 0;
    std::string bytes;
    bool LoadAt(const std::string& img, uint64_t offset, size_t size, const char* magic) {
        image = img;
        at = offset;
        bytes = ReadAt(img, at, size);
        const uint16_t usa = uint16_t(uint8_t(bytes[4]) | uint8_t(bytes[5]) << 8);
        const uint16_t count = uint16_t(uint8_t(bytes[6]) | uint8_t(bytes[7]) << 8);
        if (bytes.compare(0, 4, magic) != 0 || count != size / 512 + 1)
            return false;
        for (uint16_t i = 1; i < count; ++i)
            bytes.replace(i * 512 - 2, 2, bytes.substr(usa + 2 * i, 2));
        return true;
    }
    bool Load(const std::string& img, uint32_t number) {
        const StreamMap mft = MapOf(img, 0, 0x80, "");
        return LoadAt(img, mft.Disk(uint64_t{number} * 1024), 1024, "FILE");
    }
    void Put() {
        std::string out = bytes;
        const uint16_t usa = uint16_t(uint8_t(out[4]) | uint8_t(out[5]) << 8);
        for (size_t i = 1; i <= out.size() / 512; ++i) {
            out.replace(usa + 2 * i, 2, out.substr(i * 512 - 2, 2));
            out.replace(i * 512 - 2, 2, out.substr(usa, 2));
        }
        WriteAt(image, at, out);
    }
    // The first entry of a node whose header is at `header` that is not
    // the end entry; npos when there is none.
    size_t FirstKey(size_t header) const {
        for (size_t e = header + Le32(bytes, header); e + 16 <= bytes.size();) {
            const uint16_t length = uint16_t(uint8_t(bytes[e + 8]) | uint8_t(bytes[e + 9]) << 8);
            if ((uint8_t(bytes[e + 12]) & 2) != 0 || length == 0)
                return std::string::npos;
            return e;
        }
        return std::string::npos;
    }
    // The offset of the value of a resident attribute, npos when absent.
    size_t Value(uint32_t type, const std::string& name) const {
        size_t a = uint8_t(bytes[0x14]) | uint8_t(bytes[0x15]) << 8;
        while (a + 8 < bytes.size() && Le32(bytes, a) != 0xFFFFFFFF) {
            const uint32_t len = Le32(bytes, a + 4);
            const uint8_t nlen = uint8_t(bytes[a + 9]);
            const uint16_t noff = uint16_t(uint8_t(bytes[a + 10]) | uint8_t(bytes[a + 11]) << 8);
            std::string n;
            for (uint8_t i = 0; i < nlen; ++i)
                n += bytes[a + noff + 2 * i];
            if (Le32(bytes, a) == type && n == name && bytes[a + 8] == 0)
                return a + (uint8_t(bytes[a + 0x14]) | uint8_t(bytes[a + 0x15]) << 8);
            if (len == 0)
                break;
            a += len;
        }
        return std::string::npos;
    }
};

// One descriptor of $SDS as the image holds it.
struct SdsEntry {
    uint64_t at;
    uint32_t hash, id, length;
};
std::vector<SdsEntry> Entries(const std::string& image, const StreamMap& m, uint64_t size) {
    std::vector<SdsEntry> out;
    const std::string block = ReadStream(image, m, 0, size_t(std::min(size - kBlock, kBlock)));
    for (size_t p = 0; p + 20 <= block.size();) {
        const uint32_t n = Le32(block, p + 16);
        if (n < 20)
            break;
        out.push_back({p, Le32(block, p), Le32(block, p + 4), n});
        p += (n + 15) & ~15u;
    }
    return out;
}

SdsEntry EntryOf(const std::vector<SdsEntry>& entries, uint32_t id) {
    for (const auto& e : entries)
        if (e.id == id)
            return e;
    ADD_FAILURE() << "no entry " << id;
    return SdsEntry{};
}

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

struct Outcome {
    Result check = api::kErrFailed;
    Result copies = api::kErrFailed;
    bool changed = false;
    bool copiesChanged = false;
    Result flush = api::kErrFailed;  // of the volume after the check
    uint64_t writes = 0;             // by the check and that flush
    std::vector<std::string> messages;
    std::vector<uint32_t> ids;
    uint64_t sdsSize = 0;
    uint64_t nextOffset = 0;
    uint32_t nextId = 0;
    bool Said(const std::string& text) const {
        for (const auto& m : messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t Count(const std::string& text) const {
        size_t n = 0;
        for (const auto& m : messages)
            n += m.find(text) != std::string::npos;
        return n;
    }
    std::string Text() const {
        std::string s;
        for (const auto& m : messages)
            s += m + "\n";
        return s;
    }
};

// The driver's volume mounted with options (the driver journal).
struct Mounted : testing_vol::DriverMount<CFileSystemNtfs, ntfs_test::FileDevice> {
    Mounted(testing_services::EngineServices& env, const std::string& image, uint64_t options)
        : DriverMount(CreateFsNtfs(env.mm, env.strings, nullptr, env.log), image, 512u, false) {
        Mount(options);
    }
};

class SecureCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfscat", "ntfsinfo"}) != "")
            return;
        dir_ = new plat::testing::TempDir();
        base_ = *dir_ / "base.img";
        ntfs_test::ImageSpec spec;
        if (!ntfs_test::MakeNtfsImage(base_, spec))
            return;
        const std::vector<std::pair<std::string, size_t>> files = {
            {"a.bin", 200000}, {"b.bin", 3000}, {"c.bin", 70000}, {"d.txt", 10}};
        uint32_t seed = 7;
        for (const auto& [name, bytes] : files) {
            const std::string data = Random(bytes, seed++);
            if (!CopyIn(base_, name, data))
                return;
            data_[name] = data;
        }
        std::string out;
        RunShellStdout("ntfsls -i -f " + Quote(base_), &out);
        std::map<std::string, uint32_t> numbers;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(at, end - at);
            line.erase(0, line.find_first_not_of(" \t"));
            const size_t space = line.find_first_of(" \t");
            if (space != std::string::npos && space > 0)
                numbers[line.substr(line.find_first_not_of(" \t", space))] =
                    uint32_t(std::stoul(line.substr(0, space)));
            at = end + 1;
        }
        testing_services::EngineServices env;
        {
            MountedVolume m(env, base_);
            if (m.result != api::kOk)
                return;
            uint32_t who = 1000;
            for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
                CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(numbers[name]));
                if (rec->Image() == nullptr && rec->Init(numbers[name]) != api::kOk)
                    return;
                const std::string sd = Descriptor(who++);
                if (rec->SetSecurity(reinterpret_cast<const uint8_t*>(sd.data()),
                                     uint32_t(sd.size())) != api::kOk)
                    return;
            }
            // The last descriptor is stored but used by no file, so that
            // damage to it costs no file its security.
            const std::string spare = Descriptor(2000);
            uint32_t id = 0;
            if (m.vol->m_Security->InsertSecurity(reinterpret_cast<const uint8_t*>(spare.data()),
                                                  uint32_t(spare.size()), &id, nullptr) != 0)
                return;
            spare_ = id;
        }
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfssecaudit", "ntfsfix",
                         "ntfsresize", "fls");
        ASSERT_TRUE(ready_) << "the fixture could not be made";
    }

    std::string Copy(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(base_) + " " + Quote(path)));
        return path;
    }

    static uint64_t SdsSize(const std::string& image) {
        std::string out;
        RunShellStdout("ntfsinfo -v -i 9 " + Quote(image) + " 2>/dev/null", &out);
        const size_t at = out.find("Attribute name:\t\t '$SDS'");
        return at == std::string::npos ? 0 : std::stoull(Field(out, at, "Data size:"), nullptr, 0);
    }

    // A fresh store checked as the checker does it; copies: CheckCopies
    // after it, with `budget`. The device may be cut after `cut` writes.
    // `before` may change the volume in memory first (damage the mount
    // would refuse); it answers a record to hold until the check ends.
    using Before = CFileMFTRecord* (*)(CFileSystemNtfs* vol);
    Outcome Run(const std::string& image, bool fix, uint64_t budget = 0, bool copies = true,
                uint64_t cut = ~uint64_t{0}, int64_t breakAfter = -1, Before before = nullptr) {
        Outcome o;
        Mounted m(m_env, image, m_options);
        EXPECT_EQ(0u, m.result) << m_env.Lines();
        if (m.result != 0)
            return o;
        CFileSystemNtfs* vol = m.vol;
        vol->DestroyStores(1);
        CAutoFileMFTRecord held(before != nullptr ? before(vol) : nullptr);
        m.dev.failReads = m_failReads;
        m.dev.failWrites = m_failWrites;
        const uint64_t writes = m.dev.writes;
        void* p = vol->Memory()->Malloc(sizeof(CNtfsSecurityManager), 1);
        auto* sec = new (p) CNtfsSecurityManager(vol->Memory(), vol);
        vol->m_Security = sec;
        CAttribute scratch(vol->Memory(), vol);
        CNumSetT<unsigned int> ids(vol->Memory());
        ScriptedMessage sink;
        sink.breakAfter = breakAfter;
        if (cut != ~uint64_t{0})
            m.dev.writeLimit = m.dev.writes + cut;
        o.check = sec->CheckSecureFile(&sink, fix, &scratch, &ids, &o.changed);
        if (o.check == 0 && copies)
            o.copies = sec->CheckCopies(&sink, fix, budget, &o.copiesChanged);
        // What the check left in memory goes out now, counted with it.
        o.flush = vol->Flush(false);
        o.writes = m.dev.writes - writes;
        m.dev.failReads.clear();
        m.dev.failWrites.clear();
        for (const auto& [type, text] : sink.messages)
            o.messages.push_back(text);
        unsigned int id = 0;
        for (bool more = ids.GetFirstNumber(&id); more; more = ids.GetNextNumber(&id))
            o.ids.push_back(id);
        o.sdsSize = sec->m_Sds != nullptr ? sec->m_Sds->GetDataSize() : 0;
        o.nextOffset = sec->m_NextOffset;
        o.nextId = sec->m_NextId;
        return o;
    }

    // What ntfs-3g and sleuthkit say, and every file as it was written.
    void ExpectSound(const std::string& image) {
        std::string out;
        EXPECT_EQ(0, RunShell("ntfssecaudit -a " + Quote(image), &out)) << out;
        EXPECT_NE(std::string::npos, out.find("No errors were found")) << out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
        EXPECT_EQ(std::string::npos, out.find("inconsistent")) << out;
        EXPECT_EQ(0, RunShell("fls -r -f ntfs " + Quote(image), &out)) << out;
        for (const auto& [name, data] : data_)
            EXPECT_TRUE(ToolCat(image, name) == data) << name;
    }

    // Without fix: found, reported, nothing written; with fix: repaired
    // and clean, and a second run finds nothing.
    void FindThenRepair(const std::string& image, const std::string& text, bool inCopies) {
        const std::string hash = plat::testing::Sha256Of(image);
        const Outcome look = Run(image, false);
        EXPECT_EQ(0u, look.check);
        EXPECT_EQ(0u, look.copies);
        EXPECT_TRUE(inCopies ? look.copiesChanged : look.changed) << look.Text();
        EXPECT_TRUE(look.Said(text)) << look.Text();
        EXPECT_EQ(0u, look.writes);
        EXPECT_EQ(hash, plat::testing::Sha256Of(image));

        const Outcome fix = Run(image, true);
        EXPECT_EQ(0u, fix.check) << fix.Text();
        EXPECT_EQ(0u, fix.copies) << fix.Text();
        EXPECT_TRUE(fix.changed || fix.copiesChanged);
        EXPECT_TRUE(fix.Said(text)) << fix.Text();
        ExpectSound(image);

        const Outcome again = Run(image, false);
        EXPECT_EQ(0u, again.check);
        EXPECT_FALSE(again.changed) << again.Text();
        EXPECT_FALSE(again.copiesChanged) << again.Text();
        EXPECT_TRUE(again.messages.empty()) << again.Text();
    }

    // Cuts the device after the k-th write of a repair with fix, for every
    // k until the repair completes: each time the volume mounts, a rerun
    // with fix completes and leaves it clean.
    void Sweep(const std::string& damaged, uint64_t atLeast) {
        const std::string image = *dir_ / "cut.img";
        for (uint64_t k = 0;; ++k) {
            SCOPED_TRACE("k=" + std::to_string(k));
            ASSERT_LT(k, 400u);
            ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(image)));
            const Outcome cut = Run(image, true, 0, true, k);
            const bool whole = cut.check == 0 && cut.copies == 0 && cut.flush == 0;
            const Outcome rerun = Run(image, true);
            ASSERT_EQ(0u, rerun.check) << rerun.Text();
            ASSERT_EQ(0u, rerun.copies) << rerun.Text();
            std::string out;
            EXPECT_EQ(0, RunShell("ntfssecaudit -a " + Quote(image), &out)) << out;
            EXPECT_NE(std::string::npos, out.find("No errors were found")) << out;
            EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
            const Outcome again = Run(image, false);
            EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
            if (whole) {
                EXPECT_TRUE(cut.changed);
                EXPECT_EQ(k, cut.writes);
                EXPECT_GT(k, atLeast);
                ExpectSound(image);
                break;
            }
        }
    }

    std::vector<FileDevice::Range> m_failReads, m_failWrites;
    uint64_t m_options = 0;  // of the mounts Run makes
    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string base_;
    static inline bool ready_ = false;
    static inline uint32_t spare_ = 0;
    static inline std::map<std::string, std::string> data_;
    testing_services::EngineServices m_env;
};

// The fixture itself passes, and the check says nothing about it.
TEST_F(SecureCheckTest, SoundVolumeGivesNoFinding) {
    const std::string image = Copy("sound.img");
    const std::string hash = plat::testing::Sha256Of(image);
    for (bool fix : {false, true}) {
        const Outcome o = Run(image, fix);
        EXPECT_EQ(0u, o.check);
        EXPECT_EQ(0u, o.copies);
        EXPECT_FALSE(o.changed) << o.Text();
        EXPECT_FALSE(o.copiesChanged) << o.Text();
        EXPECT_TRUE(o.messages.empty()) << o.Text();
        EXPECT_EQ(0u, o.writes);
        // mkntfs's two descriptors, the three of the files and the spare.
        EXPECT_EQ(6u, o.ids.size());
        EXPECT_EQ(spare_ + 1, o.nextId);
        EXPECT_EQ((SdsSize(image) - kBlock + 15) & ~uint64_t{15}, o.nextOffset);
    }
    EXPECT_EQ(hash, plat::testing::Sha256Of(image));
    ExpectSound(image);
}

// One row per kind of damage, patched into the bytes of a copy.
TEST_F(SecureCheckTest, DamageIsFoundThenRepaired) {
    struct Row {
        const char* name;
        const char* text;
        bool inCopies;
        // Patches the image; entries are those of $SDS before the patch.
        void (*patch)(const std::string& image, const StreamMap& sds,
                      const std::vector<SdsEntry>& entries, uint32_t spare);
    };
    const Row rows[] = {
        {"hash", "Repairing hash value of a security descriptor header Id=0x101.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es, uint32_t) {
             const SdsEntry e = EntryOf(es, 0x101);
             WriteStream(img, m, e.at, "\x5a\xa5\x5a\xa5");
         }},
        {"offset", "Repairing offset value of a security descriptor header Id=0x102.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es, uint32_t) {
             const SdsEntry e = EntryOf(es, 0x102);
             std::string off(8, '\0');
             Put64(off, 0, 0xDEADBEEF00ull);
             WriteStream(img, m, e.at + 8, off);
         }},
        {"garbage header", "Truncating the security descriptors block.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es,
            uint32_t spare) {
             const SdsEntry e = EntryOf(es, spare);
             WriteStream(img, m, e.at, Random(20, 99));
         }},
        {"length wraps", "Truncating the security descriptors block.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es,
            uint32_t spare) {
             const SdsEntry e = EntryOf(es, spare);
             std::string n(4, '\0');
             Put32(n, 0, 0xFFFFFFF8u);
             WriteStream(img, m, e.at + 16, n);
         }},
        {"length runs past the stream", "Truncating the security descriptors block.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es,
            uint32_t spare) {
             const SdsEntry e = EntryOf(es, spare);
             std::string n(4, '\0');
             Put32(n, 0, e.length + 0x200);
             WriteStream(img, m, e.at + 16, n);
         }},
        {"garbage descriptor", "Clearing invalid security descriptor 0x", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es,
            uint32_t spare) {
             const SdsEntry e = EntryOf(es, spare);
             WriteStream(img, m, e.at + 20, std::string(e.length - 20, '\xEE'));
         }},
        {"duplicate id", "Clearing duplicate security descriptor for 0x100.", false,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es,
            uint32_t spare) {
             const SdsEntry e = EntryOf(es, spare);
             std::string id(4, '\0');
             Put32(id, 0, 0x100);
             WriteStream(img, m, e.at + 4, id);
         }},
        {"wrong $SII entry", "Fixing $Secure::$SII index entry.", false,
         [](const std::string& img, const StreamMap&, const std::vector<SdsEntry>&, uint32_t) {
             RecordBytes rec;
             ASSERT_TRUE(rec.Load(img, 9));
             const size_t v = rec.Value(0x90, "$SII");
             ASSERT_NE(std::string::npos, v);
             // The first entry's data: its offset field.
             const size_t entry = v + 16 + Le32(rec.bytes, v + 16);
             Put32(rec.bytes, entry + 20 + 8, Le32(rec.bytes, entry + 20 + 8) + 0x10);
             rec.Put();
         }},
        {"wrong $SDH entry", "Removing $SDH index entry id=0x", false,
         [](const std::string& img, const StreamMap&, const std::vector<SdsEntry>&, uint32_t) {
             // In the root, or in the first index buffer when the root
             // holds only its end entry.
             RecordBytes rec;
             ASSERT_TRUE(rec.Load(img, 9));
             const size_t v = rec.Value(0x90, "$SDH");
             ASSERT_NE(std::string::npos, v);
             size_t entry = rec.FirstKey(v + 16);
             if (entry == std::string::npos) {
                 const StreamMap alloc = MapOf(img, 9, 0xA0, "$SDH");
                 ASSERT_TRUE(rec.LoadAt(img, alloc.Disk(0), 4096, "INDX"));
                 entry = rec.FirstKey(0x18);
                 ASSERT_NE(std::string::npos, entry);
             }
             Put32(rec.bytes, entry + 24 + 8, Le32(rec.bytes, entry + 24 + 8) + 0x10);
             rec.Put();
         }},
        {"mirror differs", "Fixing mirror copy of the $Secure::$SDS (content mismatch).", true,
         [](const std::string& img, const StreamMap& m, const std::vector<SdsEntry>& es, uint32_t) {
             const SdsEntry e = EntryOf(es, 0x100);
             WriteStream(img, m, kBlock + e.at + 30, "\x77");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = Copy("damage.img");
        const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
        const std::vector<SdsEntry> entries = Entries(image, sds, SdsSize(image));
        ASSERT_GE(entries.size(), 6u);
        row.patch(image, sds, entries, spare_);
        FindThenRepair(image, row.text, row.inCopies);
    }
}

// Truncation leaves the stream at the end of the last sound entry plus its
// mirror, and a new descriptor goes right after it.
TEST_F(SecureCheckTest, TruncationCutsTheStreamAtTheLastSoundEntry) {
    const std::string image = Copy("trunc.img");
    const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
    const std::vector<SdsEntry> entries = Entries(image, sds, SdsSize(image));
    ASSERT_EQ(spare_, entries.back().id);
    const SdsEntry& last = entries[entries.size() - 2];
    WriteStream(image, sds, entries.back().at, Random(20, 5));
    const Outcome o = Run(image, true);
    ASSERT_EQ(0u, o.check) << o.Text();
    EXPECT_EQ(last.at + last.length + kBlock, o.sdsSize);
    EXPECT_EQ((last.at + last.length + 15) & ~uint64_t{15}, o.nextOffset);
    EXPECT_EQ(5u, o.ids.size());
    EXPECT_TRUE(o.Said("Deleting orphan $Secure::$SII entry 0x" + Hex(spare_) + ".")) << o.Text();
    EXPECT_EQ(last.at + last.length + kBlock, SdsSize(image));
    // The store serves new descriptors after the repair.
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(0u, m.result);
        const std::string sd = Descriptor(3000);
        uint32_t id = 0;
        bool created = false;
        ASSERT_EQ(0u, m.vol->m_Security->InsertSecurity(reinterpret_cast<const uint8_t*>(sd.data()),
                                                        uint32_t(sd.size()), &id, &created));
        EXPECT_TRUE(created);
    }
    ExpectSound(image);
    const Outcome again = Run(image, false);
    EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
}

// A root of the wrong collation, put into the cached record 9 (the mount
// refuses such a volume): without fix one message and nothing more; with
// fix the root is made anew and refilled from $SDS.
const char* g_RootName = "$SII";
CFileMFTRecord* BreakRoot(CFileSystemNtfs* vol) {
    CFileMFTRecord* rec = vol->CreateFileMFTRecord(9);
    if (rec == nullptr || (rec->Image() == nullptr && rec->Init(9) != api::kOk)) {
        ADD_FAILURE() << "record 9";
        return rec;
    }
    uint16_t name[4];
    for (int i = 0; i < 4; ++i)
        name[i] = uint16_t(g_RootName[i]);
    const Attribute* a =
        rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, name, 4, nullptr, nullptr);
    if (a == nullptr) {
        ADD_FAILURE() << "no root " << g_RootName;
        return rec;
    }
    NtfsStore32(const_cast<uint8_t*>(AttrValue(*a)), ntfs_ir::kCollation, kCollationSid);
    return rec;
}

TEST_F(SecureCheckTest, WrongRootIsRebuilt) {
    for (const char* name : {"$SII", "$SDH"}) {
        SCOPED_TRACE(name);
        g_RootName = name;
        const std::string image = Copy("root.img");
        const std::string hash = plat::testing::Sha256Of(image);
        const std::string invalid = std::string("$Secure::") + name + " is invalid.";
        const Outcome look = Run(image, false, 0, true, ~uint64_t{0}, -1, BreakRoot);
        EXPECT_EQ(0u, look.check);
        EXPECT_TRUE(look.changed);
        EXPECT_EQ(std::vector<std::string>{invalid}, look.messages);
        EXPECT_EQ(0u, look.writes);
        EXPECT_TRUE(look.ids.empty());  // the scan did not run
        EXPECT_EQ(hash, plat::testing::Sha256Of(image));

        const Outcome fix = Run(image, true, 0, true, ~uint64_t{0}, -1, BreakRoot);
        EXPECT_EQ(0u, fix.check) << fix.Text();
        EXPECT_TRUE(fix.Said(std::string("Remove invalid $Secure::") + name + "."));
        EXPECT_TRUE(fix.Said(std::string("Add $Secure::") + name + "."));
        EXPECT_EQ(6u, name[2] == 'I' ? fix.Count("Inserting $Secure::$SII index entry.")
                                     : fix.Count("Inserting $SDH index entry id="))
            << fix.Text();
        ExpectSound(image);
        const Outcome again = Run(image, false);
        EXPECT_EQ(0u, again.check);
        EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
    }
}

// Many findings of one kind: 19 shown, one line for the rest, the total.
TEST_F(SecureCheckTest, ManyFindingsOfOneKindAreCapped) {
    const std::string image = Copy("many.img");
    std::vector<uint32_t> ids;
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(0u, m.result);
        CNtfsSecurityManager* sec = m.vol->m_Security;
        for (uint32_t who = 4000; who < 4024; ++who) {
            const std::string sd = Descriptor(who);
            uint32_t id = 0;
            ASSERT_EQ(0u, sec->InsertSecurity(reinterpret_cast<const uint8_t*>(sd.data()),
                                              uint32_t(sd.size()), &id, nullptr));
            ids.push_back(id);
        }
        // Their $SII entries go: 24 descriptors then lack theirs.
        for (uint32_t id : ids) {
            uint8_t key[4];
            NtfsStore32(key, 0, id);
            ASSERT_EQ(0u, sec->m_Sii.DeleteEntry(key, 4, nullptr));
        }
        ASSERT_EQ(0u, sec->Flush());
    }
    const Outcome look = Run(image, false);
    EXPECT_TRUE(look.changed);
    EXPECT_EQ(19u, look.Count("Inserting $Secure::$SII index entry.")) << look.Text();
    EXPECT_EQ(1u, look.Count("Skipping further messages about $Secure::$SII index entries."));
    EXPECT_EQ(1u, look.Count("24 messages about $Secure::$SII index entries in all."));
    EXPECT_EQ(0u, look.writes);

    const Outcome fix = Run(image, true);
    EXPECT_EQ(0u, fix.check) << fix.Text();
    EXPECT_EQ(19u, fix.Count("Inserting $Secure::$SII index entry."));
    EXPECT_EQ(30u, fix.ids.size());
    ExpectSound(image);
    const Outcome again = Run(image, false);
    EXPECT_FALSE(again.changed) << again.Text();
}

// The mirror comparison by windows gives what the whole-block buffer
// gives, and the repaired bytes are the same.
TEST_F(SecureCheckTest, CopiesUnderAnyBudgetAgree) {
    const std::string base = Copy("mirror.img");
    const StreamMap sds = MapOf(base, 9, 0x80, "$SDS");
    const uint64_t size = SdsSize(base);
    // Differences near the start, across a window edge and at the last byte.
    WriteStream(base, sds, kBlock + 3, "\x01");
    WriteStream(base, sds, kBlock + 0x7FF, "\x02\x03");
    WriteStream(base, sds, size - 1, "\x04");
    const std::string primary = ReadStream(base, sds, 0, size_t(size - kBlock));
    std::string reference;
    for (uint64_t budget :
         {uint64_t{0}, uint64_t{0x80000}, uint64_t{0x1000}, uint64_t{0x7FF}, uint64_t{2}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const std::string image = *dir_ / "mirror-copy.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
        const Outcome look = Run(image, false, budget);
        EXPECT_EQ(0u, look.copies);
        EXPECT_TRUE(look.copiesChanged);
        EXPECT_EQ(std::vector<std::string>{"Fixing mirror copy of the $Secure::$SDS (content "
                                           "mismatch)."},
                  look.messages);
        EXPECT_EQ(0u, look.writes);
        const Outcome fix = Run(image, true, budget);
        EXPECT_EQ(0u, fix.copies);
        EXPECT_EQ(primary, ReadStream(image, sds, kBlock, size_t(size - kBlock)));
        const std::string all = plat::testing::Sha256Of(image);
        if (reference.empty())
            reference = all;
        EXPECT_EQ(reference, all);
    }
    // A budget too small for two windows is refused, not looped on.
    const Outcome tiny = Run(base, false, 1);
    EXPECT_EQ(api::kErrInvalid, tiny.copies);
}

// A cancel between entries is the check's answer, whenever it comes.
TEST_F(SecureCheckTest, CancelIsReported) {
    const std::string image = Copy("cancel.img");
    const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
    const std::vector<SdsEntry> entries = Entries(image, sds, SdsSize(image));
    WriteStream(image, sds, entries[1].at, "\x11\x22\x33\x44");  // a hash to repair
    bool finished = false;
    for (int64_t k = 0; k < 64 && !finished; ++k) {
        SCOPED_TRACE("break after " + std::to_string(k));
        const Outcome o = Run(image, false, 0, true, ~uint64_t{0}, k);
        if (o.check == 0 && o.copies == 0) {
            finished = true;
            EXPECT_TRUE(o.changed);
            EXPECT_GE(k, 6);
            break;
        }
        EXPECT_TRUE(o.check == api::kErrCancelled || o.copies == api::kErrCancelled)
            << std::hex << o.check << " " << o.copies;
        EXPECT_EQ(0u, o.writes);
    }
    EXPECT_TRUE(finished);
}

// A device cut after the k-th write of a repair: the volume mounts, a rerun
// with fix completes and leaves it clean.
TEST_F(SecureCheckTest, CutAfterEveryWriteOfARepair) {
    const std::string damaged = Copy("cut-base.img");
    {
        const StreamMap sds = MapOf(damaged, 9, 0x80, "$SDS");
        const std::vector<SdsEntry> entries = Entries(damaged, sds, SdsSize(damaged));
        WriteStream(damaged, sds, entries[2].at, "\x12\x34\x56\x78");           // hash
        WriteStream(damaged, sds, entries.back().at + 16, "\xF8\xFF\xFF\xFF");  // wraps
        MountedVolume m(m_env, damaged);
        ASSERT_EQ(0u, m.result);
        uint8_t key[4];
        NtfsStore32(key, 0, entries[3].id);
        ASSERT_EQ(0u, m.vol->m_Security->m_Sii.DeleteEntry(key, 4, nullptr));
        ASSERT_EQ(0u, m.vol->m_Security->Flush());
    }
    Sweep(damaged, 2);
}

// A stream cut below one block, or of exactly one block, holds no
// descriptors: every index entry is an orphan. The size is set through
// the driver.
TEST_F(SecureCheckTest, ShortStreamHoldsNoDescriptors) {
    for (uint64_t size : {uint64_t{0x20000}, kBlock}) {
        SCOPED_TRACE(size);
        const std::string image = Copy("short.img");
        {
            MountedVolume m(m_env, image);
            ASSERT_EQ(0u, m.result);
            CNtfsSecurityManager* sec = m.vol->m_Security;
            ASSERT_EQ(0u, sec->m_Sds->Resize(size, 0, false));
            ASSERT_EQ(0u, sec->m_Sds->UpdateInFile(sec->m_Record));
            ASSERT_EQ(0u, sec->m_Record->Flush(nullptr, false));
        }
        ASSERT_EQ(size, SdsSize(image));
        const Outcome look = Run(image, false);
        EXPECT_TRUE(look.changed);
        // Below one block the mirror comparison has no mirror to compare.
        std::vector<std::string> said{"Deleting orphan $Secure::$SII entry 0x100."};
        if (size < kBlock)
            said.push_back("Fixing mirror copy of the $Secure::$SDS (size mismatch).");
        EXPECT_EQ(said, look.messages);
        EXPECT_EQ(0u, look.writes);

        const Outcome fix = Run(image, true);
        EXPECT_EQ(0u, fix.check) << fix.Text();
        EXPECT_TRUE(fix.ids.empty());
        EXPECT_EQ(kBlock, fix.sdsSize);
        EXPECT_EQ(0u, fix.nextOffset);
        EXPECT_EQ(kFirstSecurityId, fix.nextId);
        EXPECT_EQ(6u, fix.Count("Deleting orphan $Secure::$SII entry"));
        EXPECT_EQ(6u, fix.Count("Deleting orphan $Secure::$SDH entry"));
        EXPECT_FALSE(fix.Said("too big size"));
        EXPECT_EQ(kBlock, SdsSize(image));
        const Outcome again = Run(image, false);
        EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
        // The files' ids are the file record check's; the volume stays sound.
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    }
}

// A header with an entry laid by hand.
std::string SdsRecord(uint64_t at, uint32_t id, const std::string& sd) {
    std::string e(20, '\0');
    Put32(e, 0, SecurityHash(reinterpret_cast<const uint8_t*>(sd.data()), uint32_t(sd.size())));
    Put32(e, 4, id);
    Put64(e, 8, at);
    Put32(e, 16, uint32_t(20 + sd.size()));
    return e + sd;
}

// Two blocks laid by hand behind the fixture's entries: block 0 full up to
// 0x3FFF0, block 1 with three entries. A check with fix enters them in
// the indexes; ntfssecaudit then accepts the stream.
class MultiBlockTest : public SecureCheckTest {
protected:
    void SetUp() override {
        SecureCheckTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        if (multi_.empty())
            Lay();
        ASSERT_FALSE(multi_.empty());
    }
    void Lay() {
        const std::string image = *dir_ / "multi-base.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base_) + " " + Quote(image)));
        const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
        const uint64_t size = SdsSize(image);
        std::string b0 = ReadStream(image, sds, 0, size_t(size - kBlock));
        b0.resize((b0.size() + 15) & ~size_t{15}, '\0');
        uint32_t id = 0x200, who = 5000;
        while (b0.size() + 2 * 0x380 < 0x3FFF0) {
            std::string e = SdsRecord(b0.size(), id++, DescriptorSized(0x360, who++));
            e.resize((e.size() + 15) & ~size_t{15}, '\0');
            b0 += e;
        }
        // The last entry of block 0 ends 16 bytes before the block's end.
        b0 +=
            SdsRecord(b0.size(), id++, DescriptorSized(uint32_t(0x3FFF0 - b0.size() - 20), who++));
        ASSERT_EQ(0x3FFF0u, b0.size());
        b0.resize(kBlock, '\0');
        std::string b1;
        for (uint32_t length : {200u, 124u, 300u}) {
            std::string e = SdsRecord(2 * kBlock + b1.size(), id++, DescriptorSized(length, who++));
            if (length != 300u)
                e.resize((e.size() + 15) & ~size_t{15}, '\0');
            b1 += e;
        }
        const std::string stream = b0 + b0 + b1 + std::string(kBlock - b1.size(), '\0') + b1;
        {
            MountedVolume m(m_env, image);
            ASSERT_EQ(0u, m.result);
            CNtfsSecurityManager* sec = m.vol->m_Security;
            uint64_t written = 0;
            ASSERT_EQ(0u, sec->m_Sds->Write(0, stream.data(), stream.size(), &written, false));
            ASSERT_EQ(stream.size(), written);
            ASSERT_EQ(0u, sec->m_Sds->UpdateInFile(sec->m_Record));
            ASSERT_EQ(0u, sec->m_Record->Flush(nullptr, false));
        }
        const Outcome fix = Run(image, true);
        ASSERT_EQ(0u, fix.check) << fix.Text();
        ASSERT_EQ(0u, fix.copies) << fix.Text();
        total_ = uint32_t(fix.ids.size());
        ASSERT_EQ(6u + (id - 0x200), total_);
        EXPECT_EQ(1u, fix.Count("Skipping further messages about $Secure::$SII index entries."));
        ExpectSound(image);
        const Outcome again = Run(image, false);
        ASSERT_FALSE(again.changed || again.copiesChanged) << again.Text();
        entries0_ = Entries(image, sds, size_t(3 * kBlock));
        last0_ = id - 4;  // the last entry of block 0
        multi_ = image;
    }
    std::string CopyMulti(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(multi_) + " " + Quote(path)));
        return path;
    }
    static inline std::string multi_;
    static inline uint32_t total_ = 0, last0_ = 0;
    static inline std::vector<SdsEntry> entries0_;
};

TEST_F(MultiBlockTest, DamageAcrossBlocks) {
    ASSERT_GE(entries0_.size(), 3u);
    const SdsEntry last0 = EntryOf(entries0_, last0_);
    const SdsEntry before0 = entries0_[entries0_.size() - 2];
    const SdsEntry mid0 = entries0_[entries0_.size() / 2];
    const SdsEntry prevMid0 = entries0_[entries0_.size() / 2 - 1];
    const uint64_t firstB1 = 2 * kBlock, secondB1 = 2 * kBlock + 224;
    struct Row {
        const char* name;
        uint64_t at;  // where the bytes go in $SDS
        std::string bytes;
        std::string text;
        uint32_t dropped;  // descriptors the repair gives up
        uint64_t size;     // of $SDS after the repair (0: as before)
    } rows[] = {
        {"garbage in the last 16 bytes of a middle block", 0x3FFF0, std::string(16, '\x6b'),
         "Clearing at 0x" + Hex(uint32_t(before0.at + before0.length)) +
             " till end of the security descriptors block.",
         1, 0},
        {"a zero header before garbage in a middle block", last0.at, std::string(20, '\0'),
         "Clearing till end of the security descriptors block at 0x0.", 1, 0},
        {"a wrapping length in a middle block", mid0.at + 16, "\xF0\xFF\xFF\xFF",
         "Clearing at 0x" + Hex(uint32_t(prevMid0.at + prevMid0.length)) +
             " till end of the security descriptors block.",
         uint32_t(entries0_.size() - entries0_.size() / 2), 0},
        {"garbage in the second entry of the last block", secondB1, Random(20, 3),
         "Truncating the security descriptors block.", 2, firstB1 + 220 + kBlock},
        {"garbage in the first entry of the last block", firstB1, Random(20, 4),
         "Truncating the security descriptors block.", 3, 0x3FFF0 + kBlock},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = CopyMulti("multi.img");
        const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
        WriteStream(image, sds, row.at, row.bytes);
        const uint64_t size = SdsSize(image);
        FindThenRepair(image, row.text, false);
        const Outcome o = Run(image, false);
        EXPECT_EQ(total_ - row.dropped, o.ids.size());
        EXPECT_EQ(row.size != 0 ? row.size : size, SdsSize(image));
    }
}

// Failed reads and writes of $SDS are the check's answer, and the flush at
// its end does not turn them into success.
TEST_F(SecureCheckTest, FailedStreamIoIsTheAnswer) {
    const std::string image = Copy("io.img");
    const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
    const std::vector<SdsEntry> entries = Entries(image, sds, SdsSize(image));
    WriteStream(image, sds, entries[1].at, "\x01\x02\x03\x04");  // a hash to repair
    const uint64_t primary = sds.Disk(0);
    const uint64_t mirror = sds.Disk(kBlock);

    m_failReads = {{primary, 4096}};
    Outcome o = Run(image, false);
    EXPECT_EQ(api::kErrRead, o.check);
    EXPECT_TRUE(o.Said("Can't read security data stream at offset 0x0.")) << o.Text();
    EXPECT_EQ(0u, o.writes);

    m_failReads = {};
    m_failWrites = {{primary, 4096}};
    o = Run(image, true);
    EXPECT_EQ(api::kErrWrite, o.check);
    EXPECT_TRUE(o.Said("Can't fix security data stream $SDS.")) << o.Text();

    m_failWrites = {{mirror, 4096}};
    const std::string copy = *dir_ / "io-mirror.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy)));
    {
        // The mirror differs from the primary once the hash is repaired there.
        const StreamMap m = MapOf(copy, 9, 0x80, "$SDS");
        WriteStream(copy, m, kBlock + entries[1].at, "\x09");
    }
    o = Run(copy, true);
    EXPECT_EQ(0u, o.check) << o.Text();
    EXPECT_EQ(api::kErrWrite, o.copies);
    EXPECT_TRUE(o.Said("Can't write $SDS.")) << o.Text();
    EXPECT_FALSE(o.Said("Fixing mirror copy")) << o.Text();
    m_failWrites = {};

    o = Run(image, true);
    EXPECT_EQ(0u, o.check) << o.Text();
    EXPECT_EQ(0u, o.copies) << o.Text();
    ExpectSound(image);
}

// $SDS gone from the cached record (renamed there; the mount refuses a
// volume without it): without fix one message; with fix an empty stream
// of one block is added and every index entry is an orphan.
CFileMFTRecord* HideStream(CFileSystemNtfs* vol) {
    CFileMFTRecord* rec = vol->CreateFileMFTRecord(9);
    if (rec == nullptr || (rec->Image() == nullptr && rec->Init(9) != api::kOk)) {
        ADD_FAILURE() << "record 9";
        return rec;
    }
    const uint16_t name[4] = {'$', 'S', 'D', 'S'};
    const Attribute* a =
        rec->FindAttributeEx(nullptr, nullptr, kAttrData, name, 4, nullptr, nullptr);
    if (a == nullptr) {
        ADD_FAILURE() << "no $SDS";
        return rec;
    }
    const_cast<uint16_t*>(AttrName(*a))[3] = 'X';
    return rec;
}

TEST_F(SecureCheckTest, MissingStreamIsAdded) {
    const std::string image = Copy("nosds.img");
    const std::string hash = plat::testing::Sha256Of(image);
    const Outcome look = Run(image, false, 0, false, ~uint64_t{0}, -1, HideStream);
    EXPECT_EQ(0u, look.check);
    EXPECT_TRUE(look.changed);
    EXPECT_EQ(std::vector<std::string>{"$Secure::$SDS is missing or invalid."}, look.messages);
    EXPECT_EQ(0u, look.writes);
    EXPECT_EQ(hash, plat::testing::Sha256Of(image));

    const Outcome fix = Run(image, true, 0, true, ~uint64_t{0}, -1, HideStream);
    EXPECT_EQ(0u, fix.check) << fix.Text();
    EXPECT_EQ(0u, fix.copies) << fix.Text();
    EXPECT_TRUE(fix.Said("Add $Secure::$SDS.")) << fix.Text();
    EXPECT_EQ(kBlock, fix.sdsSize);
    EXPECT_EQ(0u, fix.nextOffset);
    EXPECT_TRUE(fix.ids.empty());
    EXPECT_EQ(6u, fix.Count("Deleting orphan $Secure::$SII entry"));
    const StreamMap sds = MapOf(image, 9, 0x80, "$SDS");
    EXPECT_EQ(std::string(kBlock, '\0'), ReadStream(image, sds, 0, kBlock));
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("inconsistent")) << out;
    EXPECT_EQ(0, RunShell("fls -r -f ntfs " + Quote(image), &out)) << out;
    const Outcome again = Run(image, false);
    EXPECT_EQ(0u, again.check);
    EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
}

// The sweep over a repair that clears the second half of a middle block
// and deletes its descriptors' entries from indexes of several buffers.
TEST_F(MultiBlockTest, CutAfterEveryWriteOfARepair) {
    const std::string damaged = CopyMulti("multi-cut.img");
    const StreamMap sds = MapOf(damaged, 9, 0x80, "$SDS");
    WriteStream(damaged, sds, entries0_[entries0_.size() / 2].at + 16, "\xF0\xFF\xFF\xFF");
    // The repair moves index roots between the records of $Secure, which
    // only the driver journal makes whole across a cut.
    m_options = kNtfsOptJournal;
    Sweep(damaged, 4);
}

// A wrong root over an index of several buffers in a file with an
// attribute list: buffers and bitmap go with the root, and the new tree
// holds every descriptor again.
TEST_F(MultiBlockTest, WrongRootWithBuffersIsRebuilt) {
    for (const char* name : {"$SII", "$SDH"}) {
        SCOPED_TRACE(name);
        g_RootName = name;
        const std::string image = CopyMulti("multi-root.img");
        const Outcome fix = Run(image, true, 0, true, ~uint64_t{0}, -1, BreakRoot);
        EXPECT_EQ(0u, fix.check) << fix.Text();
        EXPECT_TRUE(fix.Said(std::string("Remove invalid $Secure::") + name + "."));
        const std::string kind = std::string("$Secure::") + name + " index entries";
        EXPECT_TRUE(fix.Said(std::to_string(total_) + " messages about " + kind + " in all."))
            << fix.Text();
        EXPECT_EQ(total_, fix.ids.size());
        ExpectSound(image);
        const Outcome again = Run(image, false);
        EXPECT_EQ(0u, again.check);
        EXPECT_FALSE(again.changed || again.copiesChanged) << again.Text();
    }
}

}  // namespace
}  // namespace VOZD
