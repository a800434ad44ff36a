// File records over an attribute list: a file fragmented by ntfs-3g until
// ntfsinfo shows $ATTRIBUTE_LIST reads as ntfscat prints it; the names are
// found; a list that lists itself is refused.
#include "vozd/src/ntfs/tests/read_kit.h"

namespace {

using namespace VOZD;
using namespace ntfs_read_kit;

constexpr size_t kFragSize = 201 * 2 * 4096;

// A file of random bytes whose $DATA spreads over extension records.
void MakeListedFile(const Image& img) {
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "frag", "x");
    // Every other cluster allocated on its own: one run per cluster.
    std::string cmd;
    for (uint64_t i = 0; i < kFragSize / 4096; i += 2)
        cmd += "ntfsfallocate -f -o " + std::to_string(i * 4096) + " -l 4096 " + Quote(img.path) +
               " /frag >/dev/null 2>&1; ";
    Tool(cmd + "true");
    PutFile(img, "frag", Pattern(kFragSize, 9, false));
}

// The fragmented image is made once for the suite; every test reads its
// own copy in memory.
class ListedFileTest : public NtfsReadTest {
protected:
    struct Shared {
        Image img;
        uint32_t frag = 0;
        std::string missing;
    };
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->missing = plat::testing::MissingTool(
            {"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsfallocate"});
        if (!shared_->missing.empty())
            return;
        MakeListedFile(shared_->img);
        shared_->frag = InodeOf(shared_->img.path, "frag");
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        if (!shared_->missing.empty())
            ORV_TOOL_MISSING(shared_->missing);
        m_frag = shared_->frag;
        ASSERT_NE(m_frag, 0u);
        std::string info;
        RunShellStdout("ntfsinfo -f -v -i " + std::to_string(m_frag) + " " +
                           Quote(shared_->img.path) + " 2>/dev/null",
                       &info);
        ASSERT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << "not fragmented enough";
        Load(shared_->img.path);
    }
    static inline Shared* shared_ = nullptr;
    const Image& m_img = shared_->img;
    uint32_t m_frag = 0;
};

TEST_F(ListedFileTest, DataOverSubRecordsEqualsNtfscat) {
    ExpectSameAsNtfscat(m_img.path, m_frag, "");
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(m_frag), 0);
    ASSERT_NE(rec->m_AttrList, nullptr);
    // Every $DATA segment is reached through the list, in VCN order.
    const AttributeListEntry* cursor = nullptr;
    uint32_t segments = 0;
    uint64_t nextVcn = 0;
    for (const Attribute* a =
             rec->FindAttributeEx(nullptr, &cursor, kAttrData, nullptr, 0, nullptr, nullptr);
         a != nullptr;
         a = rec->FindAttributeEx(a, &cursor, kAttrData, nullptr, 0, nullptr, nullptr)) {
        const Attribute& v = *a;
        EXPECT_EQ(v.LowestVcn(), nextVcn);
        nextVcn = v.HighestVcn() + 1;
        ++segments;
    }
    EXPECT_GE(segments, 2u);
    EXPECT_EQ(nextVcn, kFragSize / 4096);
    // The fragments: one per allocated cluster run.
    CAttribute* data = nullptr;
    ASSERT_EQ(rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0), 0);
    uint32_t stats[4] = {};
    ASSERT_EQ(data->EnumerateFragments(nullptr, stats), 0);
    EXPECT_EQ(stats[3], kFragSize / 4096);
    uint32_t last = 0;
    EXPECT_TRUE(data->GetLastLcn(&last));
}

TEST_F(ListedFileTest, NamesAreFoundThroughTheList) {
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(m_frag), 0);
    const std::vector<uint16_t> name = U16("frag");
    EXPECT_EQ(rec->CompareFileName(name.data(), 4), 0);
    const std::vector<uint16_t> upper = U16("FRAG");
    EXPECT_EQ(rec->CompareFileName(upper.data(), 4), 0);
    const std::vector<uint16_t> other = U16("frog");
    EXPECT_EQ(rec->CompareFileName(other.data(), 4), api::kErrInconsistent);
    EXPECT_EQ(rec->GetNamesCount(false), 1);
    const uint8_t* byPos = rec->GetNameByPos(0);
    ASSERT_NE(byPos, nullptr);
    EXPECT_EQ(base::LoadLe32(byPos), 5u);  // in the root
    EXPECT_EQ(rec->GetFileNameByParent(5, nullptr), byPos);
    EXPECT_EQ(rec->GetFileNameByName(name.data(), 4, byPos, nullptr), byPos);
    EXPECT_EQ(rec->GetFileNameByName(upper.data(), 4, nullptr, nullptr), nullptr);
    EXPECT_EQ(rec->GetNameByPos(1), nullptr);
}

TEST_F(ListedFileTest, AListThatListsItselfIsRefused) {
    uint32_t listLcn = 0;
    {
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
        CAutoFileMFTRecord hold(rec);
        ASSERT_EQ(rec->Init(m_frag), 0);
        ASSERT_TRUE(rec->m_AttrList->Attr().GetFirstLcn(&listLcn));
    }
    // ntfs-3g keeps this list in clusters: the first entry becomes an
    // entry for the list itself.
    uint8_t* entry = m_dev->bytes.data() + (uint64_t{listLcn} << m_vol->m_ClusterBits);
    ASSERT_EQ(base::LoadLe32(entry), 0x10u);
    base::StoreLe32(entry, 0x20);
    const uint64_t writes = m_dev->writes;
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
    CAutoFileMFTRecord hold(rec);
    EXPECT_EQ(rec->Init(m_frag), api::kErrInconsistent);
    EXPECT_EQ(m_dev->writes, writes);
}

TEST_F(ListedFileTest, EntriesCutInsideTheListEndTheWalk) {
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
    CAutoFileMFTRecord hold(rec);
    ASSERT_EQ(rec->Init(m_frag), 0);
    CAttributeList* list = rec->m_AttrList;
    uint32_t count = 0;
    for (auto* e = list->EnumListEntries(nullptr); e != nullptr; e = list->EnumListEntries(e))
        ++count;
    ASSERT_GE(count, 4u);
    // An entry whose length runs past the list is not handed out.
    uint8_t* second = const_cast<uint8_t*>(list->Entries()) + base::LoadLe16(list->Entries() + 4);
    base::StoreLe16(second + 4, 0x7FF8);
    EXPECT_EQ(list->EnumListEntries(list->EnumListEntries(nullptr)), nullptr);
    EXPECT_TRUE(m_svc.Logged("Invalid attribute list"));
    // A name reaching past its entry is not valid either.
    base::StoreLe16(second + 4, 32);
    second[6] = 40;
    EXPECT_EQ(list->EnumListEntries(list->EnumListEntries(nullptr)), nullptr);
}

TEST_F(ListedFileTest, AnExtensionRecordIsNotAFile) {
    uint32_t sub = 0;
    {
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_frag);
        CAutoFileMFTRecord hold(rec);
        ASSERT_EQ(rec->Init(m_frag), 0);
        for (auto* e = rec->m_AttrList->EnumListEntries(nullptr); e != nullptr && sub == 0;
             e = rec->m_AttrList->EnumListEntries(e)) {
            const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
            if (v.RecordNumber() != m_frag)
                sub = v.RecordNumber();
        }
        ASSERT_NE(sub, 0u);
        ASSERT_EQ(rec->LoadAllSubRecords(), 0);
        EXPECT_NE(rec->LoadedRecord(sub), nullptr);
        EXPECT_EQ(rec->LookForEmptySubRecord(), nullptr);
        EXPECT_FALSE(rec->IsDirtyEx());
    }
    CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(sub);
    CAutoFileMFTRecord hold(rec);
    EXPECT_EQ(rec->Init(sub), api::kErrInconsistent);
}

TEST_F(NtfsReadTest, AStreamReplacesTheOtherSlotAndAMissEmptiesIt) {
    const std::string missing = plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfsls"});
    if (!missing.empty())
        ORV_TOOL_MISSING(missing);
    Image img;
    MakeImage(img.path, "64M", "-c 4096");
    PutFile(img, "f", Pattern(5000, 1, false));
    PutFile(img, "f", Pattern(3000, 2, false), "one");
    PutFile(img, "f", Pattern(2000, 3, false), "two");
    Load(img.path);
    {
        const uint32_t n = InodeOf(img.path, "f");
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(n);
        CAutoFileMFTRecord hold(rec);
        ASSERT_EQ(rec->Init(n), 0);
        const std::vector<uint16_t> one = U16("one"), two = U16("two"), none = U16("none");
        CAttribute* data = nullptr;
        CAttribute* a = nullptr;
        ASSERT_EQ(rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0), 0);
        ASSERT_EQ(rec->LoadAttributeEx(&a, kAttrData, one.data(), 3, nullptr, false, 0, 0), 0);
        EXPECT_EQ(a->GetDataSize(), 3000u);
        CAttribute* b = nullptr;
        ASSERT_EQ(rec->LoadAttributeEx(&b, kAttrData, two.data(), 3, nullptr, false, 0, 0), 0);
        EXPECT_EQ(b, rec->m_OtherAttr);
        EXPECT_EQ(b->GetDataSize(), 2000u);
        EXPECT_EQ(rec->m_DataAttr, data);
        EXPECT_EQ(rec->LoadAttributeEx(&b, kAttrData, none.data(), 4, nullptr, false, 0, 0),
                  api::kErrNotFound);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(rec->m_OtherAttr, nullptr);
        uint64_t size = 0, valid = 0, alloc = 0;
        ASSERT_EQ(rec->GetSizeEx(kAttrData, nullptr, 0, &size, &valid, &alloc), 0);
        EXPECT_EQ(size, 5000u);
        EXPECT_EQ(alloc, 8192u);
    }
}

}  // namespace
