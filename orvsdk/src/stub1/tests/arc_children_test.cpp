// An archive of several objects as a tree: children by reference and by
// descriptor, the extended container, kept only when asked to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/testing/arc_info_kit.h"
#include "stub1/tests/backup_index_kit.h"
#include "testing/tools.h"

namespace {

using arcinfo::ArchiveOf;
using arcinfo::MakeArchive;
using arcinfo::RefTo;
using arcinfo::Spec;
using plat::testing::TempDir;
namespace fs = std::filesystem;

// Reference kind of a partition child.
constexpr uint8_t kRefPartition = 6;

class ChildrenTest : public ::testing::Test {
protected:
    // A partition archive beside the parent; its GUID.
    ARCHIV_GUID Child(const std::string& name) { return MakeArchive(m_tmp / name, Spec{}).guid; }
    std::vector<ARCHIV_GUID> Guids(CArchive** children, uint32_t n) {
        std::vector<ARCHIV_GUID> out;
        for (uint32_t i = 0; i < n; ++i) {
            out.push_back(children[i]->GetImageGUID());
        }
        return out;
    }

    TempDir m_tmp;
    CArcList m_list{nullptr};
};

TEST_F(ChildrenTest, ComplexArchiveListsItsReferencesBackwards) {
    const ARCHIV_GUID a = Child("a.vbf");
    const ARCHIV_GUID b = Child("b.vbf");
    const ARCHIV_GUID c = Child("c.vbf");
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    // Named where they were made: the parent finds them in its own folder.
    for (const char* n : {"a.vbf", "b.vbf", "c.vbf"}) {
        spec.refs.push_back(RefTo(std::string("/elsewhere/") + n, kRefPartition));
    }
    MakeArchive(m_tmp / "all.vbf", spec);
    auto parent = ArchiveOf(m_tmp / "all.vbf");
    CArchive** children = nullptr;
    uint32_t n = 0;
    arcinfo::Answers answers(0);
    ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
    EXPECT_TRUE(arcinfo::Answers::Asked().empty());
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(Guids(children, n), (std::vector<ARCHIV_GUID>{c, b, a}));
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(children[i]->GetParent(), parent.get());
    }
    delete[] children;
    EXPECT_EQ(parent->GetOpenCount(), 0u);
    uint32_t count = 0;
    EXPECT_EQ(parent->GetChildrenNum(&count), 0u);
    EXPECT_EQ(count, 3u);
}

TEST_F(ChildrenTest, KeptOnlyWhenTheModeAsks) {
    Child("a.vbf");
    Child("b.vbf");
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    spec.refs = {RefTo(m_tmp / "a.vbf", kRefPartition), RefTo(m_tmp / "b.vbf", kRefPartition)};
    MakeArchive(m_tmp / "all.vbf", spec);
    auto unkept = ArchiveOf(m_tmp / "all.vbf");
    auto kept = ArchiveOf(m_tmp / "all.vbf");
    uint32_t n = 0;
    ASSERT_EQ(unkept->GetChildren(nullptr, &n, 0), 0u);
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(kept->GetChildren(nullptr, &n, 1), 0u);
    EXPECT_EQ(n, 2u);
    // One child closed and gone: mode 0 works the tree out again, the kept
    // list is copied. (The last reference's open is the walk's result: the
    // first one goes.)
    m_list.CloseArcsList();
    fs::remove(m_tmp / "a.vbf");
    ASSERT_EQ(unkept->GetChildren(nullptr, &n, 0), 0u);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(kept->GetChildren(nullptr, &n, 1), 0u);
    EXPECT_EQ(n, 2u);
}

// A partition descriptor of the large form with its kind flags.
std::vector<uint8_t> PartDesc(uint64_t flags) {
    std::vector<uint8_t> d(kLargePartDescSize, 0);
    for (int i = 0; i < 8; ++i) {
        d[1088 + i] = uint8_t(flags >> (8 * i));
    }
    return d;
}

// A disk archive whose descriptors are a disk's and one partition's of
// each of `flags`.
Spec DiskSpec(std::initializer_list<uint64_t> flags) {
    Spec spec;
    spec.kind = 3;
    spec.var.assign(kLargeDiskDescSize, 0);
    for (uint64_t f : flags) {
        const std::vector<uint8_t> d = PartDesc(f);
        spec.var.insert(spec.var.end(), d.begin(), d.end());
    }
    return spec;
}

TEST_F(ChildrenTest, DiskArchiveGroupsLogicalPartitionsInTheExtendedContainer) {
    const ARCHIV_GUID p = Child("p.vbf");
    const ARCHIV_GUID l1 = Child("l1.vbf");
    const ARCHIV_GUID l2 = Child("l2.vbf");
    Spec spec = DiskSpec({1, 2, 0, 0});
    spec.refs = {RefTo(m_tmp / "p.vbf", kRefPartition), RefTo(m_tmp / "l1.vbf", kRefPartition),
                 RefTo(m_tmp / "l2.vbf", kRefPartition)};
    MakeArchive(m_tmp / "disk.vbf", spec);
    auto disk = ArchiveOf(m_tmp / "disk.vbf");
    CArchive** children = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(disk->GetChildren(&children, &n, 1), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(children[0]->GetImageGUID(), p);
    EXPECT_EQ(children[0]->GetArchiveType(), kArcTypePartition);
    CArchive* container = children[1];
    delete[] children;
    EXPECT_EQ(container->GetArchiveType(), kArcTypeExtended);
    EXPECT_TRUE(container->IsVirtual());
    EXPECT_EQ(container->GetParent(), disk.get());
    // The container's information is its parent's, as an extended partition.
    _GET_ARCHIVE_INFO own;
    _GET_ARCHIVE_INFO parentInfo;
    ASSERT_EQ(container->GetInfo2(&own), 0u);
    ASSERT_EQ(disk->GetInfo(&parentInfo, 0), 0u);
    EXPECT_EQ(own.u32(_GET_ARCHIVE_INFO::kOffArchiveType), 2u);
    EXPECT_EQ(own.u32(_GET_ARCHIVE_INFO::kOffVersion),
              parentInfo.u32(_GET_ARCHIVE_INFO::kOffVersion));
    EXPECT_EQ(own.u64(_GET_ARCHIVE_INFO::kOffCreationTime), 1700000000u);
    EXPECT_EQ(own.u64(_GET_ARCHIVE_INFO::kOffObject), reinterpret_cast<uintptr_t>(container));
    ASSERT_EQ(container->GetChildren(&children, &n, 1), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Guids(children, n), (std::vector<ARCHIV_GUID>{l1, l2}));
    EXPECT_EQ(children[0]->GetParent(), container);
    delete[] children;
}

TEST_F(ChildrenTest, PartitionArchiveHasNoChildren) {
    Child("a.vbf");
    auto a = ArchiveOf(m_tmp / "a.vbf");
    uint32_t n = 7;
    CArchive** children = reinterpret_cast<CArchive**>(1);
    EXPECT_EQ(a->GetChildren(&children, &n, 1), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(children, nullptr);
}

TEST_F(ChildrenTest, ReferenceWithoutAnyNameIsRefused) {
    Child("a.vbf");
    auto a = ArchiveOf(m_tmp / "a.vbf");
    auto empty = arctest::MakeRef("");
    CArchive* out = reinterpret_cast<CArchive*>(1);
    EXPECT_EQ(a->GetChildArchHandle(reinterpret_cast<imgref_*>(empty.data()), &out, 0), 0x12004u);
    EXPECT_EQ(out, nullptr);
}

// A GPT disk archive of partitions described by their records.
struct GptPart {
    const char* name;
    const uint8_t* type;  // 16 bytes
    uint32_t windows;     // Windows-installation flags
    uint64_t start;
};

constexpr uint8_t kEfi[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                              0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kMsr[16] = {0x16, 0xe3, 0xc9, 0xe3, 0x5c, 0x0b, 0xb8, 0x4d,
                              0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae};
constexpr uint8_t kBasicData[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                    0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

class DependencesTest : public ChildrenTest {
protected:
    // The disk archive's children; the Windows partition is the first.
    void MakeDisk(const std::vector<GptPart>& parts) {
        Spec spec;
        spec.kind = 3;
        spec.var.assign(kLargeDiskDescSize, 0);
        _DISK_INFO disk;
        disk.set_u32(_DISK_INFO::kOffDiskFlags, 4);  // GPT
        ASSERT_EQ(FillDiskHandleFromInfo(spec.var.data(), spec.var.size(), &disk), 0u);
        for (const GptPart& p : parts) {
            _PARTITION_INFO info;
            std::memcpy(info.raw + _PARTITION_INFO::kOffPartTypeGuid, p.type, 16);
            info.set_u32(_PARTITION_INFO::kOffWinVersionFlags, p.windows);
            info.set_u64(_PARTITION_INFO::kOffNewStart, p.start);
            info.set_u64(_PARTITION_INFO::kOffPartFlags, 1);
            std::vector<uint8_t> d(kLargePartDescSize, 0);
            ASSERT_EQ(FillPartHandleFromInfo(d.data(), d.size(), &info), 0u);
            d[1088] |= 1;  // primary
            spec.var.insert(spec.var.end(), d.begin(), d.end());
            // The partition archive describes its partition the same way.
            Spec own;
            own.var = d;
            MakeArchive(m_tmp / p.name, own);
            spec.refs.push_back(RefTo(m_tmp / p.name, kRefPartition));
        }
        MakeArchive(m_tmp / "disk.vbf", spec);
        m_disk = ArchiveOf(m_tmp / "disk.vbf");
        CArchive** children = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(m_disk->GetChildren(&children, &n, 1), 0u);
        ASSERT_EQ(n, parts.size());
        m_children.assign(children, children + n);
        delete[] children;
    }

    // (archive, kind) pairs of the Windows partition's list.
    std::vector<std::pair<CArchive*, int>> Dependences() {
        std::vector<std::pair<CArchive*, int>> out;
        auto* windows = static_cast<CNewArchive*>(m_children[0]);
        uint8_t* list = windows->GetArcPartDependences();
        for (uint8_t* e = list; e != nullptr; e += 9) {
            uint64_t at = 0;
            std::memcpy(&at, e, 8);
            if (at == 0 && e[8] == 0) {
                break;
            }
            out.emplace_back(reinterpret_cast<CArchive*>(uintptr_t(at)), e[8]);
        }
        std::free(list);
        return out;
    }

    std::unique_ptr<CNewArchive> m_disk;
    std::vector<CArchive*> m_children;
};

TEST_F(DependencesTest, WindowsOnGptNeedsItsSystemAndReservedPartitions) {
    MakeDisk({{"win.vbf", kBasicData, 10 | 0x100, 1000000},
              {"efi.vbf", kEfi, 0x100, 2048},
              {"msr.vbf", kMsr, 0, 600000},
              {"data.vbf", kBasicData, 0, 3000000}});
    using P = std::pair<CArchive*, int>;
    EXPECT_EQ(Dependences(), (std::vector<P>{{m_children[1], 4}, {m_children[2], 4}}));
}

TEST_F(DependencesTest, OlderWindowsHasNone) {
    MakeDisk({{"win.vbf", kBasicData, 6 | 0x100, 1000000},
              {"efi.vbf", kEfi, 0x100, 2048},
              {"msr.vbf", kMsr, 0, 600000}});
    EXPECT_TRUE(Dependences().empty());
}

TEST_F(ChildrenTest, ReopenedThroughTheParentOrSkippedWhenTheCallerSaysSo) {
    Child("a.vbf");
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    spec.refs = {RefTo(m_tmp / "a.vbf", kRefPartition)};
    MakeArchive(m_tmp / "all.vbf", spec);
    auto parent = ArchiveOf(m_tmp / "all.vbf");
    CArchive** children = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
    ASSERT_EQ(n, 1u);
    CArchive* child = children[0];
    delete[] children;

    CArchive* out = nullptr;
    ASSERT_EQ(parent->ReloadArchive(child, &out, 0), 0u);
    EXPECT_EQ(out, child);
    child->Close(1);
    ASSERT_EQ(parent->LoadArchive(child, &out, 0), 0u);
    EXPECT_EQ(out, child);
    child->Close(1);

    // Gone: the caller is asked whether to go on without it.
    fs::remove(m_tmp / "a.vbf");
    for (int32_t answer : {1, 0}) {
        SCOPED_TRACE(answer);
        arcinfo::Answers answers(answer);
        out = child;
        const uint32_t rc = parent->LoadArchive(child, &out, 0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(rc, answer != 0 ? 0u : 0x10091u);
        EXPECT_EQ(arcinfo::Answers::Asked().back(), 265);
    }
}

TEST_F(ChildrenTest, PartitionArchiveOpenedForUseOnlyWhenAsked) {
    Child("a.vbf");
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    spec.refs = {RefTo(m_tmp / "a.vbf", kRefPartition)};
    MakeArchive(m_tmp / "all.vbf", spec);
    auto parent = ArchiveOf(m_tmp / "all.vbf");
    CArchive** children = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
    ASSERT_EQ(n, 1u);
    CArchive* child = children[0];
    delete[] children;
    child->Close(1);

    // A child with mode 0 is left as it is.
    CArchive* use = child;
    ASSERT_EQ(parent->ArcOpenPartitionArchive(&use, 0, 1), 0u);
    EXPECT_EQ(use, child);
    EXPECT_EQ(child->GetOpenCount(), 0u);
    // With a mode it is opened for the caller (the first open stays
    // counted too).
    ASSERT_EQ(parent->ArcOpenPartitionArchive(&use, 1, 1), 0u);
    EXPECT_EQ(use, child);
    EXPECT_EQ(child->GetOpenCount(), 2u);
    child->Close(1);

    // Without a parent it is opened whatever the mode.
    auto alone = ArchiveOf(m_tmp / "a.vbf");
    CArchive* a = alone.get();
    ASSERT_EQ(alone->ArcOpenPartitionArchive(&a, 0, 1), 0u);
    EXPECT_EQ(alone->GetOpenCount(), 1u);
}

// An archive of several objects whose index file lists its parts: merge
// entries (archive, base) and an information block for each archive.
class IndexedChildrenTest : public ChildrenTest {
protected:
    struct Member {
        std::string name;  // file beside the index; empty: none
        ARCHIV_GUID guid;
        ARCHIV_GUID base;
        uint32_t type;
    };

    void WriteIndex(const std::vector<Member>& members) {
        const std::string path = m_tmp / "all.vfi";
        fs::remove(path);
        bkit::RawIndex raw(path, ICopyIndexFiles::kWrite);
        ASSERT_NE(raw.index, nullptr);
        StubBackupInfoIndex::CBackupIndexBlock b(raw.index);
        ASSERT_EQ(b.WriteBackupUUID(), 0u);
        ASSERT_EQ(b.CreateMergeBlock(uint32_t(members.size())), 0u);
        for (const Member& m : members) {
            ASSERT_EQ(b.AddMergedArchiveEx((m_tmp / m.name).c_str(), m.guid, m.base, 0), 0u);
        }
        ASSERT_EQ(b.WriteMergeBlock(), 0u);
        for (const Member& m : members) {
            auto info = bkit::ChainBlock(m.guid, 0, "", {});
            info->SetArchivePath((m_tmp / m.name).c_str());
            info->SetArcType(m.type);
            ASSERT_TRUE(raw.Append(*info));
        }
    }

    // The parent opened as the engine opens it: by its index file alone.
    CArchive* OpenParent() {
        imgref_* ref =
            CreateEmptyRef3((m_tmp / "all.vfi").c_str(), nullptr, ARCHIV_GUID{}, 0, nullptr);
        EXPECT_NE(ref, nullptr);
        CArchive* a = m_list.GetArcHandle(nullptr, ref, nullptr, nullptr, 1, 0);
        std::free(ref);
        EXPECT_NE(a, nullptr) << std::hex << m_list.GetLastError();
        return a;
    }
};

TEST_F(IndexedChildrenTest, MergedArchivesBasedOnTheParentAreItsChildren) {
    const ARCHIV_GUID a = Child("a.vbf");
    const ARCHIV_GUID b = Child("b.vbf");
    const ARCHIV_GUID c = Child("c.vbf");
    const ARCHIV_GUID x = Child("x.vbf");
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    const ARCHIV_GUID all = MakeArchive(m_tmp / "all.vbf", spec).guid;
    // b's file is gone; x belongs to another backup.
    fs::remove(m_tmp / "b.vbf");
    WriteIndex({{"a.vbf", a, all, 1},
                {"b.vbf", b, all, 1},
                {"x.vbf", x, x + 1, 1},
                {"c.vbf", c, all, 1},
                {"all.vbf", all, 0, 4}});
    CArchive* parent = OpenParent();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetImageGUID(), all);
    CArchive** children = nullptr;
    uint32_t n = 0;
    arcinfo::Answers answers(0);
    // A part that does not open is asked for once, then left out; the
    // others are the answer.
    ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
    EXPECT_EQ(arcinfo::Answers::Asked(), std::vector<int32_t>{257});
    // Walked from the last entry back, each put in front: entry order.
    EXPECT_EQ(Guids(children, n), (std::vector<ARCHIV_GUID>{a, c}));
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(children[i]->GetParent(), parent);
        EXPECT_NE(children[i], parent);
    }
    delete[] children;
}

TEST_F(IndexedChildrenTest, DiskArchiveTakesItsPartitionsFromTheMergeEntries) {
    const ARCHIV_GUID p = Child("p.vbf");
    const ARCHIV_GUID l1 = Child("l1.vbf");
    const ARCHIV_GUID l2 = Child("l2.vbf");
    Spec spec = DiskSpec({1, 2, 0, 0});
    // The header's references are not what an indexed archive goes by.
    spec.refs = {RefTo(m_tmp / "l2.vbf", kRefPartition)};
    const ARCHIV_GUID disk = MakeArchive(m_tmp / "all.vbf", spec).guid;
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<ARCHIV_GUID> primary;
        std::vector<ARCHIV_GUID> logical;
    } cases[] = {
        {"every partition",
         {{"p.vbf", p, disk, 1},
          {"l1.vbf", l1, disk, 1},
          {"l2.vbf", l2, disk, 1},
          {"all.vbf", disk, 0, 4}},
         {p},
         {l1, l2}},
        // Fewer entries than descriptors end the walk without error.
        {"entries run out",
         {{"p.vbf", p, disk, 1}, {"l1.vbf", l1, disk, 1}, {"all.vbf", disk, 0, 4}},
         {p},
         {l1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_list.FreeArcsList();
        WriteIndex(c.members);
        CArchive* parent = OpenParent();
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(parent->GetArchiveType(), kArcTypeDisk);
        CArchive** children = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(Guids(children, 1), c.primary);
        CArchive* container = children[1];
        delete[] children;
        ASSERT_EQ(container->GetArchiveType(), kArcTypeExtended);
        ASSERT_EQ(container->GetChildren(&children, &n, 1), 0u);
        EXPECT_EQ(Guids(children, n), c.logical);
        delete[] children;
    }
}

TEST_F(IndexedChildrenTest, AnIndexListingOnlyTheParentFallsBackToTheHeader) {
    const ARCHIV_GUID p = Child("p.vbf");
    Spec spec = DiskSpec({1});
    spec.refs = {RefTo(m_tmp / "p.vbf", kRefPartition)};
    const ARCHIV_GUID disk = MakeArchive(m_tmp / "all.vbf", spec).guid;
    const ARCHIV_GUID x = Child("x.vbf");
    const struct Case {
        const char* name;
        std::vector<Member> members;
    } cases[] = {
        // Taken as a child, the disk archive would be opened again below
        // itself without end.
        {"the disk archive alone", {{"all.vbf", disk, 0, 4}}},
        {"another backup's archives", {{"x.vbf", x, x + 1, 1}, {"all.vbf", disk, 0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_list.FreeArcsList();
        WriteIndex(c.members);
        CArchive* parent = OpenParent();
        ASSERT_NE(parent, nullptr);
        CArchive** children = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
        EXPECT_EQ(Guids(children, n), std::vector<ARCHIV_GUID>{p});
        delete[] children;
    }
}

TEST_F(IndexedChildrenTest, ArchivesThatNameThemselvesEndTheirWalk) {
    // A merge entry of the parent based on itself.
    Spec spec;
    spec.kind = IMGHDR::kKindComplex;
    const ARCHIV_GUID all = MakeArchive(m_tmp / "all.vbf", spec).guid;
    const ARCHIV_GUID a = Child("a.vbf");
    WriteIndex({{"all.vbf", all, all, 4}, {"a.vbf", a, all, 1}, {"all.vbf", all, 0, 4}});
    CArchive* parent = OpenParent();
    ASSERT_NE(parent, nullptr);
    CArchive** children = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(parent->GetChildren(&children, &n, 1), 0u);
    EXPECT_EQ(Guids(children, n), std::vector<ARCHIV_GUID>{a});
    delete[] children;

    // A complex archive whose header refers to its own file: the walk
    // ends, however deep, with no archive as its own child.
    Spec loop;
    loop.kind = IMGHDR::kKindComplex;
    loop.refs = {RefTo(m_tmp / "loop.vbf", kRefPartition)};
    MakeArchive(m_tmp / "loop.vbf", loop);
    auto self = ArchiveOf(m_tmp / "loop.vbf");
    arcinfo::Answers answers(0);
    self->GetChildren(&children, &n, 1);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_NE(children[i], self.get());
    }
    delete[] children;
}

}  // namespace
