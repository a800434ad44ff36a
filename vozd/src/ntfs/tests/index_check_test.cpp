// Index checks on mkntfs volumes whose directory "d" was filled by ntfscp
// with a few hundred names (three levels of $I30). Each damage is patched
// into a copy: without fix the check reports it and the device sees no
// write; with fix the ntfs-3g tools and sleuthkit find the volume clean,
// every undamaged name is listed with its data unchanged, and a second run
// finds nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "vozd/src/ntfs/tests/check_kit_idx.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using namespace ntfs_idx_kit;
using ntfs_test::ScriptedMessage;

// Names run from 0 to 299. The tests look up fixed numbers up to 240, and the count must stay high
// enough for three index levels, or Learn finds no inner buffer and the tests that need one stop
// at their first assertion.
constexpr int kFiles = 300;

// Must give the same text as the printf in SetUpTestSuite, since the tests find records through
// names_.at(), which throws for an unknown name. Number 7 gives
// "file-0007-with-a-rather-long-name-for-keys". The padding to four digits makes every name 42
// characters long and lets key order follow the numbers.
std::string Name(int i) {
    char b[64];
    std::snprintf(b, sizeof b, "file-%04d-with-a-rather-long-name-for-keys", i);
    return b;
}

// Lower case, without prefix or padding: 42 gives "2a". Callers put the "0x" in front where the
// expected message has one.
std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

// Takes the low byte of each UTF-16 unit, which is the whole character only for ASCII names such
// as those used here. The entry must carry a file name key; a node's last entry has none.
std::string KeyText(const uint8_t* entry) {
    const uint8_t* k = E(entry)->Key();
    std::string s;
    for (uint32_t i = 0; i < k[ntfs_fn::kNameLength]; ++i)
        s.push_back(char(k[ntfs_fn::kName + 2 * i]));
    return s;
}

// The volume is built once for the suite and is only read afterwards. Each test damages its own
// copy, so tests may run in any order.
class IndexCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        // With a tool missing, the rest of the setup is skipped and image_ stays empty; SetUp then
        // stops every test before it uses the path.
        missing_ = plat::testing::MissingTool(
            {"mkntfs", "ntfscp", "ntfsls", "ntfscat", "ntfsfix", "ntfsresize", "fls"});
        if (!missing_.empty())
            return;
        image_ = *dir_ / "pristine.img";
        std::string log;
        // The image is a plain file, which mkntfs formats only when forced with -F. Clusters are
        // 4096 bytes.
        ASSERT_EQ(0, RunShell("truncate -s 32M " + Quote(image_) + " && mkntfs -q -F -f -c 4096 " +
                                  Quote(image_),
                              &log))
            << log;
        {
            // The block ends the driver's hold on the image before ntfscp opens the same file
            // below.
            ntfs_write_kit::ApiVolume v(image_);
            ASSERT_EQ(0u, v.result);
            ASSERT_EQ(0u, VOZDCreateDir(&v.dev, "/d"));
        }
        const std::string src = *dir_ / "src";
        // File i gets 40 + i random bytes, so sizes run from 40 to 339 and no two files share a
        // size or, in practice, a hash. The "exit 1" after each copy matters: without it the loop
        // would report only its last round. The two files in the root give the root check
        // something to find besides "d".
        std::string cmd = "for i in $(seq 0 " + std::to_string(kFiles - 1) +
                          "); do head -c $((40 + i)) /dev/urandom > " + Quote(src) +
                          " && ntfscp -f " + Quote(image_) + " " + Quote(src) +
                          " \"d/$(printf 'file-%04d-with-a-rather-long-name-for-keys' $i)\" || "
                          "exit 1; done; for n in top-a top-b; do head -c 3000 /dev/urandom > " +
                          Quote(src) + " && ntfscp -f " + Quote(image_) + " " + Quote(src) +
                          " $n || exit 1; done";
        ASSERT_EQ(0, RunShell(cmd, &log)) << log;
        names_ = ToolNames(image_, "/d");
        ASSERT_EQ(size_t(kFiles), names_.size());
        // A listing without "d" makes operator[] give 0, which the next line catches; record 0 is
        // the MFT itself and can't be a directory.
        dirRecord_ = ToolNames(image_, "/")["d"];
        ASSERT_NE(0u, dirRecord_);
        for (const auto& [name, record] : names_)
            shas_[name] = ToolSha(image_, "d/" + name);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!missing_.empty())
            ORV_TOOL_MISSING(missing_);
        // A fresh copy for each test, written over the last one. Tests that loop over several
        // damages repeat this copy themselves.
        m_copy = *dir_ / "case.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image_) + " " + Quote(m_copy)));
    }

    // The tree of "d": for every buffer its depth, the entries of each
    // leaf in key order, and an inner buffer with one of its leaves.
    struct Shape {
        std::map<uint32_t, int> depth;
        std::map<uint32_t, std::vector<std::string>> leafNames;
        // ~0u stands for "not found", since 0 is a valid buffer number. Learn sets both fields
        // together, so a test that checks one of them has checked both.
        uint32_t inner = ~0u, leaf = ~0u;
    };
    // Walks the whole index in key order on a read-only mount and reads each entry's buffer from
    // the path that led to it. The checks are EXPECT and not ASSERT because ASSERT can't be used
    // in a function that returns a value.
    Shape Learn(const std::string& image) {
        Shape s;
        Mount m(m_env, image, true);
        EXPECT_EQ(0u, m.result) << m_env.Lines();
        CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(dirRecord_));
        EXPECT_EQ(0u, rec->Init(dirRecord_));
        CIndexName index(m.vol->Memory(), m.vol);
        EXPECT_EQ(0u, index.InitEx(rec.Get(), kI30, 4));
        uint8_t* e = nullptr;
        int maxDepth = 0;
        while (index.FindNextSorted(&e) == 0 && e != nullptr) {
            const NtfsFindData& p = index.Path();
            for (int32_t i = 0; i < p.depth; ++i)
                s.depth[p.level[i].node->vcn] = i + 1;
            // An entry without a child sits in a leaf; those with one separate subtrees and are
            // left out. As the walk is sorted, front() of a list is the first entry in that
            // buffer, which tests rely on when they edit First(b) and expect a message about that
            // name.
            if (p.depth > 0 && !E(e)->HasChild())
                s.leafNames[p.level[p.depth - 1].node->vcn].push_back(KeyText(e));
            // Strictly greater, so the first of the deepest paths wins and later ones of equal
            // depth change nothing. The leaf is therefore a direct child of the inner buffer. A
            // depth of 2 means two buffers below the root, hence three levels.
            if (p.depth > maxDepth && p.depth >= 2) {
                maxDepth = p.depth;
                s.inner = p.level[p.depth - 2].node->vcn;
                s.leaf = p.level[p.depth - 1].node->vcn;
            }
        }
        return s;
    }

    // Lets `edit` change buffer `vcn` of "d" and writes it back protected.
    void EditNode(uint32_t vcn, const std::function<void(uint8_t*)>& edit) {
        // A failed ASSERT in this helper, or in the edit it calls, leaves only that function: the
        // failure is recorded but the calling test runs on.
        Mount m(m_env, m_copy);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(dirRecord_));
        ASSERT_EQ(0u, rec->Init(dirRecord_));
        CIndexName index(m.vol->Memory(), m.vol);
        ASSERT_EQ(0u, index.InitEx(rec.Get(), kI30, 4));
        NtfsNode* node = nullptr;
        ASSERT_EQ(0u, index.GetNode(vcn, &node, 0));
        edit(node->buffer);
        ASSERT_EQ(0u, index.WriteIndexBufferRaw(node));
        // Given back while the index it came from still exists.
        index.ReleaseNode(node);
    }
    // Lets `edit` change MFT record `number` and writes it back.
    void EditRecords(const std::vector<uint32_t>& numbers,
                     const std::function<void(uint8_t*)>& edit) {
        Mount m(m_env, m_copy);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        std::vector<uint8_t> b(m.vol->m_RecordSize);
        // All records are changed within one mount. The edit gets the base record's bytes as read,
        // and nothing else on the volume is adjusted to match, which is what makes the damage.
        for (uint32_t n : numbers) {
            bool damaged = false;
            ASSERT_EQ(0u, m.vol->ReadWriteRecord(n, b.data(), RW_READ, &damaged));
            edit(b.data());
            ASSERT_EQ(0u, m.vol->ReadWriteRecord(n, b.data(), RW_WRITE, nullptr));
        }
    }
    // The index header follows the buffer's own header. Offsets stored in it count from the index
    // header and not from the start of the buffer, so First adds to Header(b); adding to b would
    // land kHeader bytes too early.
    static uint8_t* Header(uint8_t* b) { return b + ntfs_ib::kHeader; }
    static uint8_t* First(uint8_t* b) {
        return Header(b) + NtfsLoad32(Header(b), ntfs_ih::kFirstEntry);
    }

    // Without fix: found (changed as expected, every text said), no write.
    void ExpectFound(const std::vector<std::string>& texts, bool changed = true) {
        // The hash and the device's counter complete each other: the counter notices a write of
        // unchanged bytes, the hash any change however it got there.
        const std::string before = plat::testing::SparseSha256Of(m_copy);
        {
            Mount m(m_env, m_copy, true);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            ScriptedMessage sink;
            const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
            EXPECT_EQ(0u, o.result) << m_env.Lines();
            EXPECT_FALSE(o.fatal);
            EXPECT_EQ(changed, o.changed);
            for (const std::string& t : texts)
                EXPECT_TRUE(sink.Said(t)) << t << "\n" << Said(sink);
            EXPECT_EQ(0u, m.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
        // On a writable mount too: the check writes nothing, nor leaves
        // anything for the unmount to write.
        {
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            // Kept apart from the final count so that a failure shows whether the check or the
            // unmount wrote. The last expectation of 0 also covers the mount itself.
            const uint64_t mounted = m.dev.writeCalls;
            ScriptedMessage sink;
            const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
            EXPECT_EQ(0u, o.result);
            EXPECT_EQ(mounted, m.dev.writeCalls);
            // Unmounted by hand while the device object still lives, so that writes made by the
            // unmount can be counted. Clearing the pointer keeps the volume from being destroyed a
            // second time at the end of the scope.
            m.vol->Destroy();
            m.vol = nullptr;
            EXPECT_EQ(0u, m.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
    }
    // Joins all messages for the failure output; the sink's own Said is the one that looks for a
    // text.
    static std::string Said(const ScriptedMessage& sink) {
        std::string s;
        for (const auto& m : sink.messages)
            s += m.second + "\n";
        return s;
    }
    // With fix: repaired; the tools agree; the names not in `lost` stay
    // with their data; a second run finds nothing.
    void ExpectRepaired(const std::set<std::string>& lost = {}) {
        {
            // The scope ends the writable mount before the outside tools read the image; what the
            // volume still held in memory would otherwise be missing from their view.
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            ScriptedMessage sink;
            const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, true, &sink);
            ASSERT_EQ(0u, o.result) << m_env.Lines() << Said(sink);
            EXPECT_FALSE(o.fatal);
        }
        ExpectIntact(lost);
        Mount m(m_env, m_copy, true);
        ASSERT_EQ(0u, m.result);
        ScriptedMessage sink;
        const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
        EXPECT_EQ(0u, o.result);
        EXPECT_FALSE(o.changed) << Said(sink);
        // Minor errors leave `changed` false, so they are counted separately. A repaired index
        // must show neither.
        EXPECT_EQ(0u, m.vol->minors) << Said(sink);
    }
    void ExpectIntact(const std::set<std::string>& lost) {
        ExpectToolsClean(m_copy);
        const auto names = ToolNames(m_copy, "/d");
        for (const auto& [name, record] : names_) {
            // A name given as lost must really be gone: finding it still listed is a failure too.
            if (lost.count(name) != 0) {
                EXPECT_EQ(0u, names.count(name)) << name;
                continue;
            }
            auto it = names.find(name);
            ASSERT_NE(names.end(), it) << name;
            EXPECT_EQ(record, it->second) << name;
            EXPECT_EQ(shas_.at(name), ToolSha(m_copy, "d/" + name)) << name;
        }
        // The loop finds names that are missing; only this count finds names that should not be
        // there. With 25 lost, exactly 275 must remain.
        EXPECT_EQ(names_.size() - lost.size(), names.size());
    }
    std::string Dir() const { return Hex(dirRecord_); }

    // Static because the suite's setup fills these once for all tests; nothing changes them until
    // the teardown.
    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string image_;
    static inline std::string missing_;
    static inline std::map<std::string, uint32_t> names_;
    static inline std::map<std::string, std::string> shas_;
    static inline uint32_t dirRecord_ = 0;
    std::string m_copy;
    testing_services::EngineServices m_env;
};

TEST_F(IndexCheckTest, PristineDirectoryIsCleanAndTheHookSeesEveryName) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.inner) << "the tree needs three levels";
    Mount m(m_env, m_copy, true);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    ScriptedMessage sink;
    const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
    EXPECT_EQ(0u, o.result);
    EXPECT_FALSE(o.changed) << Said(sink);
    EXPECT_FALSE(o.fatal);
    EXPECT_EQ(0u, m.dev.writeCalls);
    // Multisets, so that a file the hook hears of twice is a failure and not silently merged.
    std::multiset<uint32_t> hooked, listed;
    for (const auto& [d, f] : m.vol->entries) {
        EXPECT_EQ(dirRecord_, d);
        hooked.insert(f);
    }
    for (const auto& [name, record] : names_)
        listed.insert(record);
    EXPECT_EQ(listed, hooked);

    // The root directory too: its names as ntfsls lists them, system files
    // and dot entries aside.
    m.vol->entries.clear();
    // Record 5 is the root directory on NTFS. The mount is the one used above, whose entries pile
    // up over checks, hence the clear before this call.
    const CheckOutcome r = CheckDirectory(m.vol, 5, false, &sink, "/");
    EXPECT_EQ(0u, r.result);
    EXPECT_FALSE(r.changed) << Said(sink);
    std::set<uint32_t> rootHooked, rootListed;
    for (const auto& [d, f] : m.vol->entries)
        if (f >= kNtfsFirstUserRecord)
            rootHooked.insert(f);
    for (const auto& [name, record] : ToolNames(m_copy, "/"))
        if (record >= kNtfsFirstUserRecord)
            rootListed.insert(record);
    EXPECT_EQ(rootListed, rootHooked);
    // "d", top-a and top-b.
    EXPECT_EQ(3u, rootHooked.size());
}

TEST_F(IndexCheckTest, HookFailureAndCancelEndTheWalkWithTheirCodes) {
    Mount m(m_env, m_copy, true);
    ASSERT_EQ(0u, m.result);
    {
        ScriptedMessage sink;
        // Ten entries pass and the eleventh fails. The hook notes an entry before it fails, so
        // eleven are recorded below, and the walk must stop right there with the hook's own code.
        m.vol->failAfter = 10;
        EXPECT_EQ(api::kErrWrite, CheckDirectory(m.vol, dirRecord_, false, &sink).result);
        EXPECT_EQ(11u, m.vol->entries.size());
        // Switched off again, or the cancel case below would meet the hook's failure instead of
        // its own.
        m.vol->failAfter = -1;
    }
    ScriptedMessage sink;
    sink.breakAfter = 5;
    EXPECT_EQ(api::kErrCancelled, CheckDirectory(m.vol, dirRecord_, false, &sink).result);
    EXPECT_EQ(0u, m.dev.writeCalls);
}

TEST_F(IndexCheckTest, BufferOutOfOrderIsSortedAgain) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.leaf);
    EditNode(s.leaf, [](uint8_t* b) {
        // The first two entries (of one length) change places.
        uint8_t* a = First(b);
        // Equal lengths are what let two entries be swapped in place. A 42-character name takes 16
        // + 66 + 84 = 166 bytes, rounded up to 168, so the pair lies at 0 and 168 from the first
        // entry. Only the key order breaks; every length and offset stays valid, and the check has
        // nothing but the sorting to report.
        const uint16_t length = NtfsLoad16(a, ntfs_ie::kLength);
        uint8_t* c = a + length;
        ASSERT_EQ(length, NtfsLoad16(c, ntfs_ie::kLength));
        std::vector<uint8_t> t(a, a + length);
        std::memmove(a, c, length);
        std::memcpy(c, t.data(), length);
    });
    ExpectFound({"Sorting index 0x30 \"$I30\" in file 0x" + Dir() + " (d)."});
    ExpectRepaired();
}

TEST_F(IndexCheckTest, ChildPointingAtAnAncestorIsCut) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.leaf);
    // The leaf's last entry grows a child pointer to its parent.
    EditNode(s.leaf, [&](uint8_t* b) {
        uint8_t* h = Header(b);
        uint8_t* e = First(b);
        // The end is known only by the flag: the last entry has no name, and stepping past it
        // would leave the used part of the buffer.
        while ((NtfsLoad16(e, ntfs_ie::kFlags) & ntfs_ie::kFlagLast) == 0)
            e += NtfsLoad16(e, ntfs_ie::kLength);
        // A last entry without a child is 16 bytes; the pointer takes the 8 after it, giving 24.
        // Being last, it can grow without moving anything.
        NtfsStore16(e, ntfs_ie::kLength, 24);
        NtfsStore16(e, ntfs_ie::kFlags, ntfs_ie::kFlagChild | ntfs_ie::kFlagLast);
        NtfsStore64(e, 16, s.inner);
        // The used size and the header's flag for a node with children must follow the entry, or
        // the buffer would be broken in other ways and the loop would not be what the check meets.
        NtfsStore32(h, ntfs_ih::kUsed, NtfsLoad32(h, ntfs_ih::kUsed) + 8);
        h[ntfs_ih::kFlags] = 1;
    });
    ExpectFound({"Correcting error in index 0x30 \"$I30\" for file 0x" + Dir() + " (d)."});
    ExpectRepaired();
}

TEST_F(IndexCheckTest, BufferReachedTwiceIsDroppedAndItsNamesKept) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.inner);
    // The inner buffer's first child pointer leads back to the buffer itself.
    EditNode(s.inner, [&](uint8_t* b) {
        // The child pointer fills the last 8 bytes of an entry: in one of 176 bytes it starts at
        // 168. The leaf it used to name is now cut off from the tree, yet ExpectRepaired is called
        // with nothing lost, so those names must come back.
        uint8_t* e = First(b);
        NtfsStore64(e, NtfsLoad16(e, ntfs_ie::kLength) - 8u, s.inner);
    });
    ExpectFound({"Correcting error in index 0x30 \"$I30\" for file 0x" + Dir() + " (d).",
                 "Sorting index 0x30"});
    ExpectRepaired();
}

TEST_F(IndexCheckTest, BitmapDisagreeingWithTheTreeIsRewritten) {
    const Shape s = Learn(image_);
    ASSERT_NE(~0u, s.leaf);
    struct Case {
        const char* what;
        bool set;
        bool beyond;  // a slot past the allocation's buffers
    } const cases[] = {{"bit of a live buffer missing", false, false},
                       {"bit past the buffers set", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image_) + " " + Quote(m_copy)));
        {
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result);
            CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(dirRecord_));
            ASSERT_EQ(0u, rec->Init(dirRecord_));
            CIndexName index(m.vol->Memory(), m.vol);
            ASSERT_EQ(0u, index.InitEx(rec.Get(), kI30, 4));
            CAttribute* bitmap = nullptr;
            ASSERT_EQ(0u,
                      rec->LoadAttributeEx(&bitmap, kAttrBitmap, kI30, 4, nullptr, false, 0, 0));
            // The bitmap has one bit for each buffer, so valid slots run from 0 to slots - 1.
            const uint64_t slots = index.AllocationSize() / index.BufferSize();
            // A buffer number counts units and not buffers, so it is divided by the units in one
            // buffer. For example, 4096-byte buffers with a shift of 12 give 4096 >> 12 = 1, and
            // slot and number agree.
            const uint64_t slot =
                c.beyond ? slots + 1 : s.leaf / (index.BufferSize() >> index.UnitShift());
            // The bitmap must be long enough to hold the bit past the end; attribute sizes leave
            // room there only because bitmaps grow in steps of more than one bit.
            ASSERT_LT(slot / 8, bitmap->GetDataSize());
            uint8_t byte = 0;
            uint64_t done = 0;
            ASSERT_EQ(0u, bitmap->Read(slot / 8, &byte, 1, &done));
            // The bit must be in the opposite state first, since the next line flips it and does
            // not set it. Slot 10, for instance, is bit 2 of byte 1, mask 4.
            ASSERT_EQ(!c.set, (byte & (1 << (slot % 8))) != 0);
            byte = uint8_t(byte ^ (1 << (slot % 8)));
            ASSERT_EQ(0u, bitmap->Write(slot / 8, &byte, 1, &done, false));
            // The order matters: the changed attribute goes back into the record, the record is
            // marked dirty, and only then can the flush carry it to the disk.
            ASSERT_EQ(0u, bitmap->UpdateInFile(rec.Get()));
            rec->MarkDirty(nullptr);
            ASSERT_EQ(0u, m.vol->Flush(false));
        }
        ExpectFound({"Updating bitmap attribute \"$I30\" in file 0x" + Dir() + " (d)."});
        ExpectRepaired();
    }
}

TEST_F(IndexCheckTest, EntryWithAStaleReferenceIsEnteredAgain) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.leaf);
    const std::string victim = s.leafNames.at(s.leaf).front();
    EditNode(s.leaf, [](uint8_t* b) {
        uint8_t* e = First(b);
        // A reference joins a record number and a sequence number. Only the sequence changes, so
        // the entry still leads to the same record, whose number the message must show, but no
        // longer matches it.
        NtfsStore16(e, MFTReference::kSequence,
                    uint16_t(NtfsLoad16(e, MFTReference::kSequence) + 1));
    });
    ExpectFound({"Deleting entry 0x" + Hex(names_.at(victim)) + " \"" + victim +
                 "\" from index 0x" + Dir() + " (d) (MFT record reference is not expected)."});
    // The file still carries the name: its entry comes back right away.
    ExpectRepaired();
}

TEST_F(IndexCheckTest, EntryNamingAFreeRecordIsDeleted) {
    const std::string victim = Name(100);
    const uint32_t n = names_.at(victim);
    EditRecords({n}, [](uint8_t* r) {
        // Bit 0 of the record's flags says that it is in use. Clearing it leaves the index entry
        // as it was, now naming a free record. Unlike with a stale reference, the name does not
        // come back.
        NtfsStore16(r, ntfs_rec::kFlags, uint16_t(NtfsLoad16(r, ntfs_rec::kFlags) & ~1u));
    });
    ExpectFound({"Deleting entry 0x" + Hex(n) + " \"" + victim + "\" from index 0x" + Dir() +
                 " (d) (MFT record is free)."});
    ExpectRepaired({victim});
}

TEST_F(IndexCheckTest, StaleDuplicatedInformationIsAMinorError) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.leaf);
    const std::string victim = s.leafNames.at(s.leaf).front();
    EditNode(s.leaf, [](uint8_t* b) {
        uint8_t* key = First(b) + ntfs_ie::kKey;
        // The key carries a copy of the file's size next to the name. Sorting looks at the name
        // alone, so the order stays right and the stale copy is the only finding.
        NtfsStore64(key, ntfs_fn::kDataSize, NtfsLoad64(key, ntfs_fn::kDataSize) + 1);
    });
    // Minor errors are reported but do not count as a change.
    ExpectFound(
        {" dsize\" in \"d/" + victim + "\" (0x" + Dir() + "/0x" + Hex(names_.at(victim)) + ")."},
        false);
    ExpectRepaired();
}

TEST_F(IndexCheckTest, ManyMinorErrorsPrintNineteenAndTheTotal) {
    const Shape s = Learn(m_copy);
    size_t edited = 0;
    for (const auto& [vcn, names] : s.leafNames) {
        // Tested between leaves and not between entries, so the last leaf is edited to its end and
        // the total may pass 30. The expectations below use the counted value for that reason.
        if (edited >= 30)
            break;
        EditNode(vcn, [&](uint8_t* b) {
            for (uint8_t* e = First(b); (NtfsLoad16(e, ntfs_ie::kFlags) & ntfs_ie::kFlagLast) == 0;
                 e += NtfsLoad16(e, ntfs_ie::kLength)) {
                uint8_t* key = e + ntfs_ie::kKey;
                // One wrong field in each entry, so that the number of minor errors equals the
                // number of entries edited.
                NtfsStore64(key, ntfs_fn::kCreation, NtfsLoad64(key, ntfs_fn::kCreation) + 7);
                ++edited;
            }
        });
    }
    ASSERT_GT(edited, 20u);
    Mount m(m_env, m_copy, true);
    ASSERT_EQ(0u, m.result);
    ScriptedMessage sink;
    const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
    EXPECT_EQ(0u, o.result);
    EXPECT_FALSE(o.changed);
    size_t minor = 0, skipping = 0, total = 0;
    for (const auto& [type, text] : sink.messages) {
        // rfind with position 0 matches only at the start of the text, and the comparison adds 0
        // or 1. The two lines after it compare the whole text, so any change of wording in the
        // check has to be made here as well.
        minor += text.rfind("minor error \"crtime\" in \"d/", 0) == 0;
        skipping += text == "Skipping further messages about minor errors in \"d\".";
        total += text == "Total minors errors " + std::to_string(edited) + " in \"d\".";
    }
    EXPECT_EQ(19u, minor) << Said(sink);
    EXPECT_EQ(1u, skipping);
    EXPECT_EQ(1u, total);
    EXPECT_EQ(edited, size_t(m.vol->minors));
}

TEST_F(IndexCheckTest, ManyFindingsOfOneKindPrintNineteenAndTheTotal) {
    std::vector<uint32_t> numbers;
    std::set<std::string> lost;
    for (int i = 0; i < 25; ++i) {
        // Numbers 0, 10 and so on up to 240: 25 names, spread over the key range so that the
        // deletions fall into different buffers.
        numbers.push_back(names_.at(Name(10 * i)));
        lost.insert(Name(10 * i));
    }
    EditRecords(numbers, [](uint8_t* r) {
        NtfsStore16(r, ntfs_rec::kFlags, uint16_t(NtfsLoad16(r, ntfs_rec::kFlags) & ~1u));
    });
    {
        Mount m(m_env, m_copy, true);
        ASSERT_EQ(0u, m.result);
        ScriptedMessage sink;
        const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
        EXPECT_EQ(0u, o.result);
        // Without fix, `changed` means that there is something to repair; the device still must
        // see no write.
        EXPECT_TRUE(o.changed);
        size_t deleting = 0, skipping = 0, total = 0;
        for (const auto& [type, text] : sink.messages) {
            deleting += text.rfind("Deleting entry", 0) == 0;
            skipping += text == "Skipping further messages about deleted entries from \"d\".";
            total += text == "Total deleted 25 enties from \"d\".";
        }
        EXPECT_EQ(19u, deleting);
        EXPECT_EQ(1u, skipping);
        EXPECT_EQ(1u, total);
        EXPECT_EQ(0u, m.dev.writeCalls);
    }
    ExpectRepaired(lost);
}

// Files with more than 512 links are passed over: the first is reported,
// all are counted, and the hook still hears of them.
TEST_F(IndexCheckTest, FilesWithTooManyLinksAreSkipped) {
    // Number 3 comes before number 4 in key order, so its message is the one that must appear.
    const std::vector<uint32_t> files = {names_.at(Name(3)), names_.at(Name(4))};
    // Only the count in the record is raised; each file still has its single name.
    EditRecords(files, [](uint8_t* r) { NtfsStore16(r, ntfs_rec::kLinkCount, 600); });
    ExpectFound({"Skip checking file \"d/" + Name(3) + "\" (0x" + Dir() + "/0x" + Hex(files[0]) +
                     ") cause too many hardlinks.",
                 "Total skiped 2 entries in \"d\"."},
                false);
    Mount m(m_env, m_copy, true);
    ASSERT_EQ(0u, m.result);
    ScriptedMessage sink;
    ASSERT_EQ(0u, CheckDirectory(m.vol, dirRecord_, false, &sink).result);
    // ExpectFound can only show that a text was said, so the silence about the second file needs a
    // run of its own.
    EXPECT_FALSE(sink.Said("Skip checking file \"d/" + Name(4)));
    EXPECT_EQ(size_t(kFiles), m.vol->entries.size());
}

// A root this geometry cannot walk: fatal (the caller replaces the index),
// or, for whole sectors that are not a power of two, reported and left as
// it is rather than every buffer being dropped as unreadable.
TEST_F(IndexCheckTest, UnusableRootIsReportedAndNothingIsWritten) {
    struct Case {
        const char* what;
        uint32_t bufferSize;
        bool fatal;
    } const cases[] = {{"buffer size below 512", 256, true},
                       {"not whole sectors", 1000, true},
                       {"whole sectors, not a power of two", 1536, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image_) + " " + Quote(m_copy)));
        EditRecords({dirRecord_}, [&](uint8_t* r) {
            uint32_t at = NtfsLoad16(r, ntfs_rec::kAttrOffset);
            // Each attribute starts with its type, followed by its length at offset 4, which leads
            // to the next one. The walk ends at the index root, which a directory's record has.
            while (NtfsLoad32(r, at) != kAttrIndexRoot)
                at += NtfsLoad32(r, at + 4);
            // An index root is always resident, so its value lies inside the record at the offset
            // given in the attribute's header.
            const uint32_t value = at + NtfsLoad16(r, at + ntfs_attr::kValueOffset);
            NtfsStore32(r, value + ntfs_ir::kBufferSize, c.bufferSize);
        });
        const std::string before = plat::testing::SparseSha256Of(m_copy);
        {
            Mount m(m_env, m_copy, true);
            ASSERT_EQ(0u, m.result);
            ScriptedMessage sink;
            // Fix is asked for here, on a read-only mount, so the absence of writes is tested in
            // the mode that would make them.
            const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, true, &sink);
            EXPECT_EQ(0u, o.result);
            EXPECT_EQ(c.fatal, o.fatal);
            // The size that is reported and left alone (1536, three sectors of 512) counts as a
            // change, while a fatal root is signalled by `fatal` alone.
            EXPECT_EQ(!c.fatal, o.changed);
            if (!c.fatal) {
                EXPECT_TRUE(sink.Said("Can't check index 0x30 \"$I30\" for file 0x" + Dir() +
                                      " (d): buffer size 1536."))
                    << Said(sink);
            }
            EXPECT_EQ(0u, m.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
    }
}

TEST_F(IndexCheckTest, QuotaDefaultEntryAndObjectIdsAreCheckedAgainstTheirFiles) {
    uint32_t quota = 0, objIds = 0;
    {
        Mount m(m_env, m_copy);
        ASSERT_EQ(0u, m.result);
        quota = m.vol->m_QuotaRecord;
        objIds = m.vol->m_ObjIdRecord;
        ASSERT_NE(0u, quota);
        ASSERT_NE(0u, objIds);
        // Two files get object ids through the driver, which enters them in
        // $O.
        for (int i : {8, 9}) {
            CAutoFileMFTRecord f(m.vol->CreateFileMFTRecord(names_.at(Name(i))));
            // The record may already be loaded when it is handed out; it is read from disk only if
            // it has no image yet.
            if (f->Image() == nullptr) {
                ASSERT_EQ(0u, f->Init(names_.at(Name(i))));
            }
            uint8_t id[64] = {};
            // The first 16 bytes are the id: all 0x18 for file 8 and all 0x19 for file 9. The same
            // patterns serve below as keys in $O.
            std::memset(id, 0x10 + i, 16);
            uint64_t written = 0;
            ASSERT_EQ(0u,
                      f->WriteEx(kAttrObjectId, nullptr, 0, nullptr, 0, id, 64, 0, &written, true));
            ASSERT_EQ(0u, f->Flush(nullptr, false));
        }
        ASSERT_EQ(0u, m.vol->Flush(false));
        // The default quota entry goes; in $O the entry of one file goes,
        // the other gets a second one sorting first and naming it with a
        // wrong reference, and more name a file without an id.
        CAutoFileMFTRecord q(m.vol->CreateFileMFTRecord(quota));
        ASSERT_EQ(0u, q->Init(quota));
        CIndex qi(m.vol->Memory(), m.vol, 4, CompareUIntFunc);
        const uint16_t kQ[2] = {'$', 'Q'};
        ASSERT_EQ(0u, qi.InitEx(q.Get(), kQ, 2));
        uint8_t owner[4];
        // Owner id 1 is the key of the default quota entry.
        NtfsStore32(owner, 0, 1);
        ASSERT_EQ(0u, qi.DeleteEntry(owner, 4, nullptr));
        ASSERT_EQ(0u, qi.Flush());
        CAutoFileMFTRecord o(m.vol->CreateFileMFTRecord(objIds));
        ASSERT_EQ(0u, o->Init(objIds));
        CIndexObj oi(m.vol->Memory(), m.vol);
        const uint16_t kO[2] = {'$', 'O'};
        ASSERT_EQ(0u, oi.InitEx(o.Get(), kO, 2));
        uint8_t gone[16];
        // The id of file 9. The file keeps its id while the index loses the entry, so the check
        // has to insert it again.
        std::memset(gone, 0x19, 16);
        ASSERT_EQ(0u, oi.DeleteEntry(gone, 16, nullptr));
        uint8_t entry[88] = {};
        // The entry is laid out as a 16-byte header, a 16-byte key and 56 bytes of data: the data
        // starts at 16 + 16 = 32 and the length is 32 + 56 = 88.
        NtfsStore16(entry, ntfs_ie::kDataOffset, 32);
        NtfsStore16(entry, ntfs_ie::kDataLength, 56);
        NtfsStore16(entry, ntfs_ie::kLength, 88);
        NtfsStore16(entry, ntfs_ie::kKeyLength, 16);
        // Enough of those that $O takes buffers and the deletions cross
        // nodes.
        for (uint32_t i = 0; i < 120; ++i) {
            std::memset(entry + 16, 0x5A, 16);
            // Makes each key different: only the first four bytes vary, from 0x5A000000 to
            // 0x5A000077.
            NtfsStore32(entry, 16, 0x5A000000u + i);
            // Sets the low half of the file reference only. The sequence number stays 0, and file
            // 7 was given no id, so all 120 entries are to be deleted.
            NtfsStore32(entry, 32, names_.at(Name(7)));
            ASSERT_EQ(0u, oi.InsertEntry(entry, nullptr, true));
        }
        // 120 entries of 88 bytes are 10560 bytes, far more than the root inside an MFT record can
        // hold.
        ASSERT_FALSE(oi.IsSmall());
        // Sorts before file 8's true key of 0x18 bytes, so the check comes to the wrong entry
        // first and must still keep the right one.
        std::memset(entry + 16, 0x01, 16);
        NtfsStore32(entry, 32, names_.at(Name(8)));
        ASSERT_EQ(0u, oi.InsertEntry(entry, nullptr, true));
        ASSERT_EQ(0u, oi.Flush());
        q->MarkDirty(nullptr);
        o->MarkDirty(nullptr);
        ASSERT_EQ(0u, m.vol->Flush(false));
    }
    // Runs the steps on $Q and then on $O: Check on the root, the modified flags, the sort, and
    // last the comparison that fits the index. Without fix the mount is read-only. The callers
    // clear `changed` before each run, as it covers both indexes.
    auto run = [&](bool fix, ScriptedMessage* sink, bool* changed) {
        Mount m(m_env, m_copy, !fix);
        ASSERT_EQ(0u, m.result);
        const uint16_t kQ[2] = {'$', 'Q'};
        const uint16_t kO[2] = {'$', 'O'};
        for (auto [number, name] : {std::pair{quota, kQ}, std::pair{objIds, kO}}) {
            CAutoFileMFTRecord rec(m.vol->CreateFileMFTRecord(number));
            ASSERT_EQ(0u, rec->Init(number));
            const Attribute* root =
                rec->FindAttributeEx(nullptr, nullptr, kAttrIndexRoot, name, 2, nullptr, nullptr);
            ASSERT_NE(nullptr, root);
            CIndex index(m.vol->Memory(), m.vol, 4, CompareUIntFunc);
            bool fatal = false;
            uint64_t lsn = 0;
            ASSERT_EQ(0u, index.Check(rec.Get(), root, fix, sink, "x", &fatal, changed, &lsn));
            ASSERT_FALSE(fatal);
            ASSERT_EQ(0u, index.UpdateModified(sink, fix, "x", changed));
            ASSERT_EQ(0u, index.CheckSort(false, fix, sink, false, "x", changed));
            if (number == quota) {
                ASSERT_EQ(0u, index.CheckQuotaDefaultId(fix, sink, "x", changed));
            } else {
                // The files that carry an object id. File 7 is not in it, which makes its entries
                // incorrect; 8 and 9 are, so one has an entry too many and the other lacks one.
                CNumSetT<uint32_t> files(m.vol->Memory());
                files.Add(names_.at(Name(8)), 1);
                files.Add(names_.at(Name(9)), 1);
                ASSERT_EQ(0u, index.CheckObjId(fix, sink, &files, "x", changed));
            }
            if (fix) {
                // The index goes into its record before the record is marked dirty, and the
                // volume's flush after the loop writes both records out.
                ASSERT_EQ(0u, index.Flush());
                rec->MarkDirty(nullptr);
            }
        }
        if (fix)
            ASSERT_EQ(0u, m.vol->Flush(false));
        else
            EXPECT_EQ(0u, m.dev.writeCalls);
    };
    const std::string before = plat::testing::SparseSha256Of(m_copy);
    ScriptedMessage sink;
    bool changed = false;
    run(false, &sink, &changed);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(
        sink.Said("Inserting default quota entry into index 0x" + Hex(quota) + ":\"$Q\" (x)."))
        << Said(sink);
    EXPECT_TRUE(sink.Said("Deleting incorrect entry 0x" + Hex(names_.at(Name(7))) +
                          " from index 0x" + Hex(objIds) + ":$SO (x)."))
        << Said(sink);
    EXPECT_TRUE(sink.Said("Deleting duplicate entry 0x" + Hex(names_.at(Name(8))) +
                          " from index 0x" + Hex(objIds) + ":$SO (x)."))
        << Said(sink);
    EXPECT_TRUE(sink.Said("Inserting entry 0x" + Hex(names_.at(Name(9))) + " in index " +
                          Hex(objIds) + ":$SO (x)."))
        << Said(sink);
    EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
    ScriptedMessage fixing;
    changed = false;
    run(true, &fixing, &changed);
    EXPECT_TRUE(changed);
    ExpectToolsClean(m_copy);
    // A third run, without fix, must find nothing left in either index.
    ScriptedMessage again;
    changed = false;
    run(false, &again, &changed);
    EXPECT_FALSE(changed) << Said(again);
}

// The sort rebuild cut after its k-th write: the volume mounts, a rerun
// with fix completes, and no name is lost.
TEST_F(IndexCheckTest, SortRebuildSurvivesACutAfterAnyWrite) {
    const Shape s = Learn(m_copy);
    ASSERT_NE(~0u, s.leaf);
    EditNode(s.leaf, [](uint8_t* b) {
        uint8_t* a = First(b);
        const uint16_t length = NtfsLoad16(a, ntfs_ie::kLength);
        uint8_t* c = a + length;
        std::vector<uint8_t> t(a, a + length);
        std::memmove(a, c, length);
        std::memcpy(c, t.data(), length);
    });
    // The damaged state is kept aside because the measuring run below repairs m_copy, and each cut
    // has to start from the same damage.
    const std::string damaged = *dir_ / "damaged.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(m_copy) + " " + Quote(damaged)));
    uint64_t total = 0;
    {
        Mount m(m_env, m_copy);
        ASSERT_EQ(0u, m.result);
        // The mount's own writes are taken off, so the total counts those of the check alone.
        const uint64_t before = m.dev.writes;
        ScriptedMessage sink;
        ASSERT_EQ(0u, CheckDirectory(m.vol, dirRecord_, true, &sink).result);
        total = m.dev.writes - before;
    }
    ASSERT_GT(total, 2u);
    // Bounds the number of cuts to 31 at most. A total of 50 gives a step of 3 and cuts at 0, 3
    // and so on up to 48, which is 17 rounds; k = 0 lets no write through at all.
    const uint64_t step = std::max<uint64_t>(1, total / 16);
    for (uint64_t k = 0; k < total; k += step) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(m_copy)));
        {
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result);
            // Counted from the writes made so far, so that the mount does not use up any of the k.
            // The result of the check is ignored, since failing is a proper answer when the device
            // stops writing.
            m.dev.writeLimit = m.dev.writes + k;
            ScriptedMessage sink;
            (void)CheckDirectory(m.vol, dirRecord_, true, &sink);
        }
        {
            // A new mount brings a new device without the limit, so this run can finish the
            // repair.
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            ScriptedMessage sink;
            ASSERT_EQ(0u, CheckDirectory(m.vol, dirRecord_, true, &sink).result) << Said(sink);
        }
        std::string out;
        // With -n ntfsfix only looks and writes nothing, so it does not mend what it is meant to
        // judge.
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(m_copy), &out)) << out;
        const auto names = ToolNames(m_copy, "/d");
        for (const auto& [name, record] : names_)
            EXPECT_EQ(1u, names.count(name)) << name;
    }
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// Bytes of a buffer's entries changed at random: the check with fix
// answers 0 (damage is no error), the volume stays sound for the tools,
// and a second run finds nothing left to repair.
TEST_F(IndexCheckTest, RandomDamageInABufferIsRepairedToASoundIndex) {
    const Shape s = Learn(image_);
    ASSERT_NE(~0u, s.inner);
    // The seed decides everything, and the output of mt19937 is fixed by the standard, so the seed
    // named in a failure brings the same damage back.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image_) + " " + Quote(m_copy)));
        std::mt19937 rng(seed);
        // Every third seed hits the inner buffer, 13 of the 40; the others hit the leaf.
        const uint32_t vcn = seed % 3 == 0 ? s.inner : s.leaf;
        EditNode(vcn, [&](uint8_t* b) {
            const uint32_t first = uint32_t(First(b) - b);
            // The used size counts from the index header; adding the buffer's header makes it an
            // offset from b, like `first`. The damage thus falls on entries only and spares both
            // headers.
            const uint32_t used = NtfsLoad32(Header(b), ntfs_ih::kUsed) + ntfs_ib::kHeader;
            // One to four bytes: seed 7 gives 1 + 3 = 4. A place may be drawn twice, and a byte
            // may get the value it had.
            for (int i = 0; i < 1 + int(seed % 4); ++i)
                b[first + rng() % (used - first)] = uint8_t(rng());
        });
        {
            Mount m(m_env, m_copy);
            ASSERT_EQ(0u, m.result);
            ScriptedMessage sink;
            const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, true, &sink);
            // The names are not compared with names_ here, as a random byte may change a name or a
            // reference. What is demanded is an index without contradictions.
            ASSERT_EQ(0u, o.result) << m_env.Lines() << Said(sink);
        }
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(m_copy), &out)) << out;
        EXPECT_EQ(0, RunShell("fls -r " + Quote(m_copy) + " >/dev/null", &out)) << out;
        Mount m(m_env, m_copy, true);
        ASSERT_EQ(0u, m.result);
        ScriptedMessage sink;
        const CheckOutcome o = CheckDirectory(m.vol, dirRecord_, false, &sink);
        EXPECT_EQ(0u, o.result);
        EXPECT_FALSE(o.changed) << Said(sink);
    }
}

}  // namespace
}  // namespace VOZD
