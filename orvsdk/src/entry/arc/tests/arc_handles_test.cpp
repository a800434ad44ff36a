// Archive handles and browsing through the act dispatcher: what a handle
// or block value in a record may name, open and close, parent and chain,
// dependences, the excludes text, read/write blocks and the integrity
// check, over archive files made by the archive kit and over archive
// objects whose answers the tests choose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc_list.h"
#include "stub1/cdb_burn.h"
#include "stub1/testing/arc_info_kit.h"
#include "stub1/testing/model_fixture.h"

namespace {

using H = _GET_ARC_HANDLE_INFO;

uint64_t Get64(const std::vector<uint8_t>& r, size_t off) {
    uint64_t v = 0;
    std::memcpy(&v, r.data() + off, 8);
    return v;
}
uint32_t Get32(const std::vector<uint8_t>& r, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, r.data() + off, 4);
    return v;
}
void Put64(std::vector<uint8_t>& r, size_t off, uint64_t v) {
    std::memcpy(r.data() + off, &v, 8);
}
void Put32(std::vector<uint8_t>& r, size_t off, uint32_t v) {
    std::memcpy(r.data() + off, &v, 4);
}

void Damage(const std::string& path, uint64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(std::streamoff(at));
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ 0x5A);
    f.seekp(std::streamoff(at));
    f.write(&c, 1);
}

// An archive whose children, information and other answers the test sets.
class FakeArc : public CArchive {
public:
    explicit FakeArc(CModelRoot* man) : CArchive(man) {}
    uint32_t GetChildren(CArchive*** out, uint32_t* count, int) override {
        if (count != nullptr) {
            *count = uint32_t(children.size());
        }
        if (out != nullptr) {
            *out = nullptr;
            if (!children.empty()) {
                *out = new CArchive*[children.size()];
                std::copy(children.begin(), children.end(), *out);
            }
        }
        return 0;
    }
    uint32_t GetInfo2(_GET_ARCHIVE_INFO* out) override {
        out->set_u32(_GET_ARCHIVE_INFO::kOffArchiveType, type);
        out->set_u32(_GET_ARCHIVE_INFO::kOffObjectInfo + _PARTITION_INFO::kOffDiskIndex, disk);
        out->set_u64(_GET_ARCHIVE_INFO::kOffPartStart, start);
        return 0;
    }
    uint8_t* GetArcPartDependences() override {
        if (deps.empty()) {
            return nullptr;
        }
        auto* p = static_cast<uint8_t*>(std::malloc(deps.size()));
        std::memcpy(p, deps.data(), deps.size());
        return p;
    }
    char* OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>*) override {
        if (excludes.empty()) {
            return nullptr;
        }
        char* t = new char[excludes.size()];
        std::memcpy(t, excludes.data(), excludes.size());
        return t;
    }
    uint32_t CreateRWBlock(CArcRWBlock** out) override {
        *out = new CArcRWBlock();
        ++blocksMade;
        return 0;
    }
    const imgref_* GetArchiveRef() override {
        return ref.empty() ? nullptr : reinterpret_cast<const imgref_*>(ref.data());
    }

    std::vector<CArchive*> children;
    uint32_t type = kArcTypePartition;
    uint32_t disk = 0;
    uint64_t start = 0;
    std::vector<uint8_t> deps;
    std::vector<char> excludes;
    std::vector<uint8_t> ref;
    int blocksMade = 0;
};

class ArcHandles : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        BringUp();
        ASSERT_NE(CStubMan::m_pArcList, nullptr);
    }
    void TearDown() override {
        while (CArcRWBlock* b = ArcBlockTableTake(m_lastBlock)) {
            b->Destroy();
        }
        CStubMan::m_pArcList->FreeArcsList();
        CBaseObj::m_writeEnable = 0;
        ModelFixtureOn<CStubMan>::TearDown();
    }
    CStubMan& Man() { return *m_man; }
    uint32_t Act(int32_t code, std::vector<uint8_t>& r) {
        return Man().Vbf_ActArc(code, r.data(), r.size(), nullptr);
    }
    FakeArc* Listed(uint32_t type = kArcTypePartition, uint32_t disk = 0, uint64_t start = 0) {
        auto* a = new FakeArc(m_man.get());
        a->type = type;
        a->SetArchiveType(int32_t(type));
        a->disk = disk;
        a->start = start;
        CStubMan::m_pArcList->Add(a);
        return a;
    }
    // A get-handle record naming an archive file (index name empty).
    static std::vector<uint8_t> OpenRecord(const std::string& path, const std::string& index = "") {
        std::vector<uint8_t> r(H::kOffNames + index.size() + path.size() + 2, 0);
        Put32(r, H::kOffRecordLength, uint32_t(r.size()));
        std::memcpy(r.data() + H::kOffNames, index.data(), index.size());
        std::memcpy(r.data() + H::kOffNames + index.size() + 1, path.data(), path.size());
        if (r.size() < H::kSize) {
            r.resize(H::kSize, 0);
        }
        return r;
    }
    uint64_t Open(const std::string& path) {
        std::vector<uint8_t> r = OpenRecord(path);
        EXPECT_EQ(Act(278, r), 0u) << path;
        return Get64(r, H::kOffHandle);
    }

    uint64_t m_lastBlock = 0;
};

// Every act that takes an archive handle refuses whatever is not a listed
// archive, without following it.
TEST_F(ArcHandles, OnlyListedArchivesAreNamedByHandles) {
    FakeArc* listed = Listed();
    CNewArchive unlisted(m_man.get());
    FakeArc* gone = Listed();
    const uint64_t goneHandle = gone->GetHandle();
    CStubMan::m_pArcList->DelArcFromList(gone);
    EXPECT_EQ(ArcFromHandle(listed->GetHandle()), listed);

    struct Case {
        const char* what;
        uint64_t handle;
    };
    const Case cases[] = {
        {"zero", 0},
        {"never a handle", 0x00007f0012345678ull},
        {"the archive list itself", CStubMan::m_pArcList->GetHandle()},
        {"an archive outside the list", unlisted.GetHandle()},
        {"a destroyed archive", goneHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArcFromHandle(c.handle), nullptr);
        std::vector<uint8_t> info(_GET_ARCHIVE_INFO::kSize, 0);
        for (int32_t code : {282, 306, 307}) {
            Put64(info, 0, c.handle);
            EXPECT_EQ(Act(code, info), 0x10025u) << code;
        }
        std::vector<uint8_t> loc(_ARC_LOCATION_INFO::kSize, 0);
        Put64(loc, 0, c.handle);
        EXPECT_EQ(Act(319, loc), 0x10025u);
        std::vector<uint8_t> block(16, 0);
        Put64(block, 0, c.handle);
        EXPECT_EQ(Act(320, block), 0x10025u);
        EXPECT_EQ(Get64(block, 8), 0u);
        std::vector<uint8_t> deps(_ARC_PART_DEPENDENCES_INFO::kSize, 0);
        Put64(deps, 0, c.handle);
        EXPECT_EQ(Act(337, deps), c.handle == 0 ? 0x10060u : 0x10025u);
        std::vector<uint8_t> parent(16, 0xEE);
        Put64(parent, 0, c.handle);
        EXPECT_EQ(Act(279, parent), c.handle == 0 ? 0u : 0x10025u);
        EXPECT_EQ(Get64(parent, 8), 0u);
        std::vector<uint8_t> kids(_ARC_CHILDREN_INFO::kSize, 0);
        kids[_ARC_CHILDREN_INFO::kOffMode] = 1;
        Put64(kids, _ARC_CHILDREN_INFO::kOffArchive, c.handle);
        EXPECT_NE(Act(280, kids), 0u);
        EXPECT_EQ(Get32(kids, _ARC_CHILDREN_INFO::kOffCount), 0u);
    }
    EXPECT_EQ(listed->blocksMade, 0);
}

TEST_F(ArcHandles, OpenByNameReopenAndClose) {
    const std::string path = m_dir / "a.vbf";
    arcinfo::MakeArchive(path, arcinfo::Spec{});
    const uint64_t handle = Open(path);
    CArchive* a = ArcFromHandle(handle);
    ASSERT_NE(a, nullptr);
    // The same file again is the same listed archive.
    EXPECT_EQ(Open(path), handle);
    EXPECT_EQ(CStubMan::m_pArcList->GetCount(), 1u);

    std::vector<uint8_t> loc(_ARC_LOCATION_INFO::kSize, 0xEE);
    Put64(loc, 0, handle);
    ASSERT_EQ(Act(319, loc), 0u);
    EXPECT_EQ(loc[8], kRefLocFile);
    std::vector<uint8_t> info(_GET_ARCHIVE_INFO::kSize, 0);
    Put64(info, 0, handle);
    EXPECT_EQ(Act(282, info), 0u);

    ASSERT_EQ(a->Open(1, 1), 0u);
    std::vector<uint8_t> close = OpenRecord("");
    Put64(close, H::kOffHandle, handle);
    EXPECT_EQ(Act(324, close), 0u);
    EXPECT_EQ(a->GetOpenCount(), 0u);
    EXPECT_EQ(ArcFromHandle(handle), a) << "closing keeps the archive listed";

    // Without a handle: found by its identifier, an index name given.
    ASSERT_EQ(a->Open(1, 1), 0u);
    ASSERT_NE(a->GetImageGUID(), 0u);
    std::vector<uint8_t> byId = OpenRecord("", "elsewhere.vbi");
    Put64(byId, H::kOffArchiveId, a->GetImageGUID());
    EXPECT_EQ(Act(324, byId), 0u);
    EXPECT_EQ(a->GetOpenCount(), 0u);

    // Neither handle nor name; a name that is not open; too short.
    std::vector<uint8_t> none = OpenRecord("");
    EXPECT_EQ(Act(324, none), 0x10060u);
    std::vector<uint8_t> other = OpenRecord("", (m_dir / "other.vbi").c_str());
    EXPECT_EQ(Act(324, other), 0u);
    std::vector<uint8_t> shortRecord(H::kSize - 1, 0);
    EXPECT_EQ(Act(324, shortRecord), 0x1101Au);
    EXPECT_EQ(Act(278, shortRecord), 0x1101Au);
    EXPECT_EQ(Man().Vbf_ActArc(278, nullptr, H::kSize, nullptr), 0x10060u);

    // A file that is not there: no handle, nothing listed.
    std::vector<uint8_t> missing = OpenRecord(m_dir / "missing.vbf");
    EXPECT_NE(Act(278, missing), 0u);
    EXPECT_EQ(Get64(missing, H::kOffHandle), 0u);
    EXPECT_EQ(CStubMan::m_pArcList->GetCount(), 1u);
}

// The names run to the record's end at most: a record whose names have no
// NUL inside it is read up to its length.
TEST_F(ArcHandles, NamesStayInsideTheRecord) {
    std::vector<uint8_t> r(H::kSize, 'x');
    std::memset(r.data(), 0, H::kOffNames);
    Put32(r, 0, uint32_t(r.size()));
    std::string index;
    std::string name;
    ArcRecordNames(r.data(), r.size(), &index, &name);
    EXPECT_EQ(index, "x");
    EXPECT_EQ(name, "");
    EXPECT_NE(Act(278, r), 0u);
    EXPECT_EQ(Get64(r, H::kOffHandle), 0u);
}

TEST_F(ArcHandles, ParentOfAnIncrement) {
    const std::string base = m_dir / "base.vbf";
    arcinfo::MakeArchive(base, arcinfo::Spec{});
    arcinfo::Spec inc;
    inc.refs.push_back(arcinfo::RefTo(base, 10));
    const std::string child = m_dir / "inc.vbf";
    arcinfo::MakeArchive(child, inc);
    const uint64_t childHandle = Open(child);
    ASSERT_NE(childHandle, 0u);

    std::vector<uint8_t> r(16, 0);
    Put64(r, 0, childHandle);
    ASSERT_EQ(Act(279, r), 0u);
    const uint64_t parent = Get64(r, 8);
    ASSERT_NE(ArcFromHandle(parent), nullptr);
    EXPECT_STREQ(imgRef_GetFileName(ArcFromHandle(parent)->GetArchiveRef()), base.c_str());
    EXPECT_EQ(ArcFromHandle(childHandle)->GetOpenCount(), 0u) << "the child is closed again";

    // The base has none: 0 and a cleared field.
    Put64(r, 0, parent);
    Put64(r, 8, 0xEEEE);
    EXPECT_EQ(Act(279, r), 0u);
    EXPECT_EQ(Get64(r, 8), 0u);
    EXPECT_EQ(Man().GetLastError(), 0u);
}

// Act 280 in mode 0: a record too short for the children says how long it
// must be, and that length brings them.
TEST_F(ArcHandles, ChildrenPageByLengthFirst) {
    using C = _ARC_CHILDREN_INFO;
    FakeArc* disk = Listed(kArcTypeDisk);
    FakeArc* p1 = Listed(kArcTypePartition, 0, 100);
    FakeArc* p2 = Listed(kArcTypePartition, 0, 50);
    disk->children = {p1, p2};
    std::vector<uint8_t> r(C::kSize, 0);
    Put64(r, C::kOffArchive, disk->GetHandle());
    EXPECT_EQ(Act(280, r), 0x1001Au);
    EXPECT_EQ(Get32(r, C::kOffNeeded), C::kSize + 16);
    EXPECT_EQ(Get32(r, C::kOffCount), 2u);
    r.resize(Get32(r, C::kOffNeeded), 0);
    ASSERT_EQ(Act(280, r), 0u);
    EXPECT_EQ(Get32(r, C::kOffCount), 2u);
    EXPECT_EQ(Get64(r, C::kOffChildren), p1->GetHandle());
    EXPECT_EQ(Get64(r, C::kOffChildren + 8), p2->GetHandle());
    // Mode 0 without a handle.
    std::vector<uint8_t> none(C::kSize, 0);
    EXPECT_EQ(Act(280, none), 0x10060u);
    // Virtual mode, an archive behind a pipe: no children, nothing else.
    imgref_* pipe = CreateEmptyRef3("", "pipe:/stream", 0, 0, nullptr);
    ASSERT_NE(pipe, nullptr);
    disk->ref.assign(reinterpret_cast<uint8_t*>(pipe),
                     reinterpret_cast<uint8_t*>(pipe) + pipe->length);
    std::free(pipe);
    ASSERT_NE(imgRef_IsFileNamePipe(disk->GetArchiveRef()), 0u);
    std::vector<uint8_t> v(C::kSize + 16, 0);
    Put64(v, C::kOffArchive, disk->GetHandle());
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(Act(280, v), 0u);
    EXPECT_EQ(Get32(v, C::kOffCount), 0u);
    EXPECT_EQ(Get64(v, C::kOffChildren), 0u);
    // With writes on the pipe's children are listed.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(Act(280, v), 0u);
    EXPECT_EQ(Get32(v, C::kOffCount), 2u);
    CBaseObj::m_writeEnable = 0;
}

// Mode 1: the partition archives of the whole chain, lower disk index
// first, each disk's by start; an extended archive's logical partitions
// join their disk; each archive once.
TEST_F(ArcHandles, ChainGroupsByDiskThenStart) {
    using C = _ARC_CHILDREN_INFO;
    FakeArc* top = Listed(kArcTypeComplex);
    FakeArc* diskB = Listed(kArcTypeDisk);
    FakeArc* diskA = Listed(kArcTypeDisk);
    FakeArc* b1 = Listed(kArcTypePartition, 3, 900);
    FakeArc* b0 = Listed(kArcTypePartition, 3, 10);
    FakeArc* a2 = Listed(kArcTypePartition, 1, 5000);
    FakeArc* ext = Listed(kArcTypeExtended, 1, 3000);
    FakeArc* logical = Listed(kArcTypePartition, 1, 3100);
    FakeArc* a0 = Listed(kArcTypePartition, 1, 64);
    FakeArc* mbr = Listed(kArcTypeMbr, 1, 0);
    top->children = {diskB, diskA};
    diskB->children = {b1, b0, b1};
    diskA->children = {mbr, a2, ext, a0};
    ext->children = {logical};
    std::vector<uint8_t> r(C::kSize + 8 * 16, 0);
    r[C::kOffMode] = 1;
    Put64(r, C::kOffArchive, top->GetHandle());
    ASSERT_EQ(Act(280, r), 0u);
    const std::vector<CArchive*> want = {a0, ext, logical, a2, b0, b1};
    ASSERT_EQ(Get32(r, C::kOffCount), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(Get64(r, C::kOffChildren + 8 * i), want[i]->GetHandle()) << i;
    }
    // Too short for them: the length needed.
    std::vector<uint8_t> small(C::kSize + 8, 0);
    small[C::kOffMode] = 1;
    Put64(small, C::kOffArchive, top->GetHandle());
    EXPECT_EQ(Act(280, small), 0x1001Au);
    EXPECT_EQ(Get32(small, C::kOffNeeded), C::kSize + 8 * want.size());
    EXPECT_EQ(Get64(small, C::kOffChildren), 0u);

    // A disk index the grouping has no list for is refused, and a null
    // child stops the walk.
    FakeArc* far = Listed(kArcTypePartition, CStubMan::kArcChainDisks, 1);
    diskA->children = {a0, far};
    EXPECT_EQ(Act(280, r), 0x10025u);
    diskA->children = {a0, nullptr};
    EXPECT_EQ(Act(280, r), 0x10025u);
    EXPECT_EQ(Get32(r, C::kOffCount), 0u);
}

TEST_F(ArcHandles, PartDependencesAreCopiedUpToTheEnd) {
    using D = _ARC_PART_DEPENDENCES_INFO;
    struct Case {
        const char* what;
        std::vector<uint8_t> entries;
        uint32_t count;
    };
    auto entry = [](uint64_t v, uint8_t kind) {
        std::vector<uint8_t> e(9, 0);
        std::memcpy(e.data(), &v, 8);
        e[8] = kind;
        return e;
    };
    std::vector<uint8_t> two = entry(0x0102, 1);
    const std::vector<uint8_t> second = entry(0x0304, 2);
    two.insert(two.end(), second.begin(), second.end());
    two.resize(two.size() + 9, 0);
    std::vector<uint8_t> one = entry(0x77, 3);
    one.resize(18, 0);
    const Case cases[] = {
        {"none", {}, 0},
        {"empty", std::vector<uint8_t>(9, 0), 0},
        {"one", one, 1},
        {"two", two, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeArc* a = Listed();
        a->deps = c.entries;
        std::vector<uint8_t> r(D::kSize, 0);
        Put64(r, D::kOffArchive, a->GetHandle());
        ASSERT_EQ(Act(337, r), 0u);
        EXPECT_EQ(Get32(r, D::kOffCount), c.count);
        const uint64_t array = Get64(r, D::kOffEntries);
        EXPECT_EQ(array != 0, c.count != 0);
        if (array != 0) {
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(array)), c.entries.data(),
                                  9 * c.count),
                      0);
        }
        EXPECT_EQ(CStubMan::FreeStubActMemory(337, r.data()), 0u);
        EXPECT_EQ(Get64(r, D::kOffEntries), 0u);
    }
    std::vector<uint8_t> shortRecord(D::kSize - 1, 0);
    EXPECT_EQ(Act(337, shortRecord), 0x10093u);
    EXPECT_EQ(Man().Vbf_ActArc(337, nullptr, D::kSize, nullptr), 0x10093u);
}

TEST_F(ArcHandles, OldExcludesText) {
    using E = _ARC_EXCLUDES_INFO;
    FakeArc* a = Listed();
    const char text[] = "/pagefile.sys\0/tmp/*\0";
    a->excludes.assign(text, text + sizeof text);
    std::vector<uint8_t> r(E::kSize, 0);
    Put64(r, E::kOffArchive, a->GetHandle());
    ASSERT_EQ(Act(347, r), 0u);
    const auto* got = reinterpret_cast<const char*>(uintptr_t(Get64(r, E::kOffExcludes)));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, text, sizeof text), 0);
    EXPECT_EQ(CStubMan::FreeStubActMemory(347, r.data()), 0u);
    EXPECT_EQ(Get64(r, E::kOffExcludes), 0u);

    // By name, an archive that cannot be opened: its failure, +2107 as it
    // was.
    std::vector<uint8_t> byName(E::kSize, 0);
    const std::string missing = m_dir / "missing.vbi";
    std::memcpy(byName.data() + E::kOffIndexName, missing.data(), missing.size());
    Put64(byName, E::kOffExcludes, 0x5151);
    EXPECT_NE(Act(347, byName), 0u);
    EXPECT_EQ(Get64(byName, E::kOffExcludes), 0x5151u);
    std::vector<uint8_t> shortRecord(E::kSize - 1, 0);
    EXPECT_EQ(Act(347, shortRecord), 0x10093u);
}

// Blocks of act 320 are known by the table; 321 and a stale value of 320
// release only those, and any other value is refused untouched.
TEST_F(ArcHandles, ReadWriteBlocksComeBackOnlyFromTheTable) {
    FakeArc* a = Listed();
    const size_t before = ArcBlockTableCount();
    std::vector<uint8_t> r(16, 0);
    Put64(r, 0, a->GetHandle());
    ASSERT_EQ(Act(320, r), 0u);
    const uint64_t first = Get64(r, 8);
    ASSERT_TRUE(ArcBlockTableHas(first));
    m_lastBlock = first;
    // The block the plain export hands out is this value as a device.
    EXPECT_EQ(first, reinterpret_cast<uintptr_t>(static_cast<api::IDeviceRWBlock*>(
                         reinterpret_cast<CArcRWBlock*>(uintptr_t(first)))));

    // A stale block at +8 goes before the new one is made.
    ASSERT_EQ(Act(320, r), 0u);
    const uint64_t second = Get64(r, 8);
    EXPECT_TRUE(ArcBlockTableHas(second));
    EXPECT_EQ(ArcBlockTableCount(), before + 1);
    m_lastBlock = second;

    // Released, also when the handle proves invalid then.
    std::vector<uint8_t> bad(16, 0);
    Put64(bad, 8, second);
    EXPECT_EQ(Act(320, bad), 0x10025u);
    EXPECT_FALSE(ArcBlockTableHas(second));
    EXPECT_EQ(ArcBlockTableCount(), before);

    // Values the table never gave or no longer holds.
    for (uint64_t value : {second, uint64_t(0x4141414141414141ull), a->GetHandle()}) {
        std::vector<uint8_t> drop(16, 0);
        Put64(drop, 8, value);
        EXPECT_EQ(Act(321, drop), 0x10025u);
        EXPECT_EQ(Get64(drop, 8), value);
        std::vector<uint8_t> again(16, 0);
        Put64(again, 0, a->GetHandle());
        Put64(again, 8, value);
        EXPECT_EQ(Act(320, again), 0x10025u);
    }
    EXPECT_EQ(a->blocksMade, 2);

    Put64(r, 8, 0);
    ASSERT_EQ(Act(320, r), 0u);
    const uint64_t third = Get64(r, 8);
    m_lastBlock = third;
    std::vector<uint8_t> drop(16, 0);
    Put64(drop, 8, third);
    EXPECT_EQ(Act(321, drop), 0u);
    EXPECT_FALSE(ArcBlockTableHas(third));
    EXPECT_EQ(Get64(drop, 8), third) << "321 leaves the field as it was";
    std::vector<uint8_t> zero(16, 0);
    EXPECT_EQ(Act(321, zero), 0u);
}

// Act 294 by handle and by the record's reference: the intact archive
// passes, a flipped byte of its data fails with the signature code.
TEST_F(ArcHandles, IntegrityCheckFindsAFlippedByte) {
    using R = _RESTORE_INFO;
    const std::string path = m_dir / "signed.vbf";
    arcinfo::Spec spec;
    spec.options = IMGHDR::kOptSigned;
    arcinfo::MakeArchive(path, spec);
    auto byRef = [&](uint32_t options) {
        const std::vector<uint8_t> ref = arctest::MakeRef(path, 2300);
        std::vector<uint8_t> r(R::kOffArchiveRef + ref.size(), 0);
        Put32(r, 0, uint32_t(r.size()));
        Put32(r, R::kOffRestoreOptions, options);
        std::memcpy(r.data() + R::kOffArchiveRef, ref.data(), ref.size());
        return r;
    };
    std::vector<uint8_t> r = byRef(kArcCheckNow);
    EXPECT_EQ(Act(294, r), 0u);

    const uint64_t handle = Open(path);
    std::vector<uint8_t> h(R::kSize, 0);
    Put64(h, R::kOffArchive, handle);
    EXPECT_EQ(Act(294, h), 0u);
    EXPECT_EQ(Get32(h, R::kOffRestoreOptions), kArcCheckNow);

    const uint64_t header = 4096 + 16;
    const uint64_t blockBytes = imgblk_::kSize + 8 * arcinfo::kSpu * 512;
    Damage(path, header + blockBytes + imgblk_::kSize + 700);
    CStubMan::m_pArcList->CloseArcsList();
    EXPECT_EQ(Act(294, h), 0x210A7u);
    std::vector<uint8_t> again = byRef(kArcCheckNow);
    EXPECT_EQ(Act(294, again), 0x210A7u);
    // Without the option nothing is checked.
    std::vector<uint8_t> later = byRef(0);
    EXPECT_EQ(Act(294, later), 0u);

    // A reference whose own length runs past the record, a short record,
    // a disc that must be inserted again.
    std::vector<uint8_t> cut = byRef(kArcCheckNow);
    cut.resize(R::kOffArchiveRef + sizeof(imgref_) + 4);
    EXPECT_EQ(Act(294, cut), 0x10060u);
    std::vector<uint8_t> shortRecord(R::kSize - 1, 0);
    EXPECT_EQ(Act(294, shortRecord), 0x1101Au);
    std::vector<uint8_t> disc = byRef(kArcCheckNow);
    disc[R::kOffArchiveRef + offsetof(imgref_, media)] = kRefLocNoReopen;
    EXPECT_EQ(Act(294, disc), 0x12005u);
}

// A check queued by an engine caller names the archive by its reference in
// the stored copy, with no handle and no check asked of the replay.
TEST_F(ArcHandles, QueuedCheckNamesTheArchiveByReference) {
    using R = _RESTORE_INFO;
    const std::string path = m_dir / "q.vbf";
    arcinfo::MakeArchive(path, arcinfo::Spec{});
    const uint64_t handle = Open(path);
    std::vector<uint8_t> h(R::kSize, 0);
    Put32(h, 0, uint32_t(h.size()));
    Put64(h, R::kOffTargetHandle, 0x77);
    Put64(h, R::kOffArchive, handle);
    _STUBACTION queued;
    queued.params = new uint8_t[h.size()]();
    queued.paramsLength = h.size();
    ASSERT_EQ(Man().Vbf_ArcCheckIntegrity(h.data(), h.size(), &queued), 0u);
    ASSERT_GT(queued.paramsLength, R::kOffArchiveRef + sizeof(imgref_));
    std::vector<uint8_t> copy(queued.params, queued.params + queued.paramsLength);
    EXPECT_EQ(Get32(copy, 0), copy.size());
    EXPECT_EQ(Get64(copy, R::kOffTargetHandle), 0u);
    EXPECT_EQ(Get64(copy, R::kOffArchive), 0u);
    EXPECT_EQ(Get32(copy, R::kOffRestoreOptions), 0u);
    const auto* ref = reinterpret_cast<const imgref_*>(copy.data() + R::kOffArchiveRef);
    EXPECT_STREQ(imgRef_GetFileName(ref), path.c_str());
    delete[] queued.params;
}

// A disk archive is checked through its partition archives, in start
// order; the first failure stops the check.
TEST_F(ArcHandles, IntegrityOfAChainStopsAtTheFirstFailure) {
    using R = _RESTORE_INFO;
    int order = 0;
    class Part : public FakeArc {
    public:
        Part(CModelRoot* man, int* order) : FakeArc(man), m_order(order) {}
        uint32_t Open(int, uint32_t) override { return 0; }
        uint32_t Close(int) override { return 0; }
        uint32_t CheckIntegrity() override {
            checked = ++*m_order;
            return result;
        }
        uint32_t result = 0;
        int checked = 0;

    private:
        int* m_order;
    };
    FakeArc* disk = Listed(kArcTypeDisk);
    disk->ref = arctest::MakeRef(m_dir / "disk.vbf", 600);
    auto* late = new Part(m_man.get(), &order);
    auto* early = new Part(m_man.get(), &order);
    auto* bad = new Part(m_man.get(), &order);
    late->start = 300;
    early->start = 10;
    bad->start = 20;
    bad->result = 0x210A7;
    for (Part* p : {late, early, bad}) {
        p->SetArchiveType(kArcTypePartition);
        CStubMan::m_pArcList->Add(p);
        disk->children.push_back(p);
    }
    std::vector<uint8_t> h(R::kSize, 0);
    Put64(h, R::kOffArchive, disk->GetHandle());
    EXPECT_EQ(Act(294, h), 0x210A7u);
    EXPECT_EQ(early->checked, 1);
    EXPECT_EQ(bad->checked, 2);
    EXPECT_EQ(late->checked, 0);
    bad->result = 0;
    EXPECT_EQ(Act(294, h), 0u);
    EXPECT_GT(late->checked, 0);
}

// Act 283's list goes no further than the record, whatever room the
// caller claims.
TEST_F(ArcHandles, DriveListStaysInsideTheRecord) {
    const int32_t saved = g_enableCDBEmulator;
    g_enableCDBEmulator = 1;
    ASSERT_EQ(CDB_Init(nullptr, nullptr), 0u);
    uint8_t all = 255;
    uint8_t ids[256] = {};
    ASSERT_EQ(CDB_GetDrives(ids, &all), 0u);
    ASSERT_GT(all, 1u) << "the emulated burners";
    // Exactly the record's bytes on the heap: a write past them is caught.
    std::vector<uint8_t> r(_CDB_DRIVES_INFO::kSize, 0);
    r[_CDB_DRIVES_INFO::kOffCount] = 255;
    EXPECT_EQ(Act(283, r), 0x1001Au);
    EXPECT_EQ(r[_CDB_DRIVES_INFO::kOffCount], all);
    std::vector<uint8_t> roomy(_CDB_DRIVES_INFO::kOffDrives + all, 0);
    roomy[_CDB_DRIVES_INFO::kOffCount] = 255;
    EXPECT_EQ(Act(283, roomy), 0u);
    EXPECT_EQ(roomy[_CDB_DRIVES_INFO::kOffCount], all);
    EXPECT_EQ(std::memcmp(roomy.data() + _CDB_DRIVES_INFO::kOffDrives, ids, all), 0);
    // One burner's texts.
    _CDB_ENGINE_BURNER_INFO info{};
    info.id = ids[0];
    std::vector<uint8_t> b(sizeof info);
    std::memcpy(b.data(), &info, sizeof info);
    EXPECT_EQ(Act(292, b), 0u);
    std::vector<uint8_t> shortInfo(sizeof info - 1, 0);
    EXPECT_EQ(Act(292, shortInfo), 0x1001Au);
    CDB_Done();
    g_enableCDBEmulator = saved;
}

// Act 328 names a row object in the caller's memory: refused from the act
// entry, taken from engine code under its scope.
TEST_F(ArcHandles, DirectoryRowOnlyFromEngineCode) {
    using namespace ArchiveDirectory;
    FieldList row;
    ARC_GUID guid{};
    guid.low = 0x1234;
    guid.high = 0x5678;
    row.push_back(CTableField(ArchiveID, guid));
    row.push_back(CTableField(Location, "/archives/a.vbf"));
    EXPECT_EQ(Man().ActCodes(328, &row, sizeof row), 0x10093u);
    IArchiveTable* table = getArchiveTable();
    ASSERT_NE(table, nullptr);
    IsArcGUID byId(guid);
    PredicateList predicates;
    predicates.push_back(&byId);
    EXPECT_FALSE(table->exists_(predicates));
    {
        ArcInternalActScope scope;
        EXPECT_EQ(Man().ActCodes(328, &row, sizeof row), 0u);
        FieldList noId;
        noId.push_back(CTableField(Location, "/archives/b.vbf"));
        EXPECT_EQ(Man().ActCodes(328, &noId, sizeof noId), 0u);
        EXPECT_EQ(Man().ActCodes(328, &row, 7), 0x10093u);
        EXPECT_EQ(Man().ActCodes(328, nullptr, 8), 0x10093u);
    }
    EXPECT_TRUE(table->exists_(predicates));
    IsArcLocation b("/archives/b.vbf");
    PredicateList byB;
    byB.push_back(&b);
    EXPECT_FALSE(table->exists_(byB));
    doneArchiveTable();
}

}  // namespace
