// The attribute list in memory: entries in list order, look-ups, reference
// changes and the sort that repairs order and duplicates.
#include "vozd/src/ntfs/tests/read_kit.h"

namespace {

using namespace VOZD;
using namespace ntfs_read_kit;

// A non-resident header of `type` and `name` starting at `vcn`.
std::vector<uint8_t> Header(uint32_t type, const std::string& name, uint32_t vcn,
                            uint16_t instance) {
    // The buffer holds 64 fixed bytes, the name at 64 and the run pairs at 72. A name of up to
    // four characters fits before the pairs; one longer than eight would be written past the
    // vector's end.
    std::vector<uint8_t> a(80, 0);
    base::StoreLe32(a.data(), type);
    base::StoreLe32(a.data() + 4, 80);
    // Marks the header non-resident, which is what makes the fields from offset 16 on VCNs and a
    // pairs offset rather than a value's length and place.
    a[8] = 1;
    a[9] = static_cast<uint8_t>(name.size());
    base::StoreLe16(a.data() + 10, 64);
    base::StoreLe16(a.data() + 14, instance);
    base::StoreLe64(a.data() + 16, vcn);
    // Each header spans ten clusters: one at VCN 0 ends at 9, so the tests' next piece at VCN 10
    // continues it without a gap.
    base::StoreLe64(a.data() + 24, vcn + 9);
    base::StoreLe16(a.data() + 32, 72);
    for (size_t i = 0; i < name.size(); ++i)
        base::StoreLe16(a.data() + 64 + 2 * i, static_cast<uint8_t>(name[i]));
    return a;
}

class AttrListTest : public ::testing::Test {
protected:
    // The volume is set up by hand, with no image behind it: a record size, a pair buffer and an
    // upcase table are filled in before the list is built on it.
    void SetUp() override {
        m_vol = new (m_svc.mm) TestVolume(m_svc.mm, m_svc.log);
        m_vol->m_RecordSize = 1024;
        m_vol->m_PairBuffer = m_pair;
        uint32_t entries = 0;
        m_vol->m_Upcase = GetUpcaseTable(UPCASE_WIN7, &entries);
        m_list = new (m_svc.mm) CAttributeList(m_svc.mm, m_vol);
    }
    // The list goes before the volume it was built with. The pair buffer is a member of the
    // fixture, so its pointer is taken back before the volume is deleted.
    void TearDown() override {
        delete m_list;
        m_vol->m_PairBuffer = nullptr;
        delete m_vol;
    }
    // A failed assertion here ends Add but not the test that called it; the Dump comparisons after
    // it then show the missing entry.
    void Add(uint32_t type, const std::string& name, uint32_t vcn, uint32_t record,
             uint16_t instance = 0) {
        // The header dies when Add returns, so what Dump reads later has to be held by the list
        // itself.
        const std::vector<uint8_t> h = Header(type, name, vcn, instance);
        ASSERT_EQ(m_list->AddListEntry(reinterpret_cast<const Attribute*>(h.data()),
                                       MFTReference{record, 0, 1}),
                  0);
    }
    // "type:name@vcn>record" for every entry, in order.
    std::string Dump() const {
        // Types print in decimal and each entry ends in a space: type 0x80, name "A", VCN 0,
        // record 20 gives "128:A@0>20 ". Names are cut to their low bytes, which is enough for
        // ASCII.
        std::string out;
        for (auto* e = m_list->EnumListEntries(nullptr); e != nullptr;
             e = m_list->EnumListEntries(e)) {
            const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
            out += std::to_string(v.Type()) + ":";
            for (uint32_t i = 0; i < v.NameLength(); ++i)
                out += static_cast<char>(
                    base::LoadLe16(reinterpret_cast<const uint8_t*>(e) + v.NameOffset() + 2 * i));
            out +=
                "@" + std::to_string(v.LowestVcn()) + ">" + std::to_string(v.RecordNumber()) + " ";
        }
        return out;
    }

    testing_services::EngineServices m_svc;
    uint8_t m_pair[2048] = {};
    TestVolume* m_vol = nullptr;
    CAttributeList* m_list = nullptr;
};

TEST_F(AttrListTest, EntriesGoInListOrder) {
    Add(0x80, "A", 0, 20);
    Add(0x80, "", 10, 21);
    Add(0x80, "", 0, 20);
    Add(0x10, "", 0, 20);
    Add(0x80, "b", 0, 22);
    // The order is by type, then name with the unnamed stream first, then lowest VCN. The entry
    // for VCN 0 therefore lands before the one for VCN 10 although it was added later.
    EXPECT_EQ(Dump(), "16:@0>20 128:@0>20 128:@10>21 128:A@0>20 128:b@0>22 ");
    // Entries written here are 26 bytes plus the name, rounded up to 8.
    EXPECT_EQ(m_list->Length(), 5u * 32);
    EXPECT_TRUE(m_list->IsDirty());
    const std::vector<uint16_t> a = U16("A");
    const uint32_t ten = 10;
    EXPECT_NE(m_list->FindListEntryEx(nullptr, 0x80, nullptr, 0, &ten, nullptr), nullptr);
    EXPECT_NE(m_list->FindListEntryEx(nullptr, 0x80, a.data(), 1, nullptr, nullptr), nullptr);
    // The look-up minds case: the list has "A", and asking for "a" finds nothing even though the
    // volume has an upcase table.
    const std::vector<uint16_t> lower = U16("a");
    EXPECT_EQ(m_list->FindListEntryEx(nullptr, 0x80, lower.data(), 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(m_list->FindListEntryEx(nullptr, 0x40, nullptr, 0, nullptr, nullptr), nullptr);
}

TEST_F(AttrListTest, ReferencesAndTagsChangeInPlace) {
    Add(0x80, "", 0, 20, 3);
    Add(0x80, "", 10, 21, 4);
    // With true as the last argument the call reports that record 21 is referenced but changes
    // nothing, as the dump shows; with false it rewrites the reference.
    EXPECT_TRUE(m_list->ChangeRecordReference(21, 30, true));
    EXPECT_EQ(Dump(), "128:@0>20 128:@10>21 ");
    EXPECT_TRUE(m_list->ChangeRecordReference(21, 30, false));
    EXPECT_EQ(Dump(), "128:@0>20 128:@10>30 ");
    // No entry names record 21 any more, so there is nothing to change and the answer is false.
    EXPECT_FALSE(m_list->ChangeRecordReference(21, 31, false));
    const std::vector<uint8_t> h = Header(0x80, "", 10, 4);
    const auto* attr = reinterpret_cast<const Attribute*>(h.data());
    // The entry must match by header and by reference. It moved from record 21 to 30 above, so the
    // old reference fails and the new one sets the tag.
    EXPECT_FALSE(m_list->ModifyInstanceTag(attr, MFTReference{21, 0, 1}, 9));
    EXPECT_TRUE(m_list->ModifyInstanceTag(attr, MFTReference{30, 0, 1}, 9));
    // The tags were 3 and 4 when added, so a hit on 9 proves the change reached the entry.
    const uint16_t nine = 9;
    EXPECT_NE(m_list->FindListEntryEx(nullptr, 0x80, nullptr, 0, nullptr, &nine), nullptr);
}

TEST_F(AttrListTest, SortRestoresOrderAndDropsDuplicates) {
    Add(0x30, "", 0, 20);
    Add(0x80, "", 0, 20);
    Add(0x80, "", 10, 21);
    // The adds left the list dirty; clearing the flag lets the next lines show that sorting an
    // ordered list reports no change and does not set it.
    m_list->ClearDirty();
    EXPECT_FALSE(m_list->Sort(nullptr));
    EXPECT_FALSE(m_list->IsDirty());
    // Out of order after swaps: the sort puts them back.
    ASSERT_TRUE(m_list->SwapEntries(m_list->EnumListEntries(nullptr)));
    // SwapEntries exchanges an entry with the one after it. The first swap made 128@0, 48, 128@10;
    // this one takes the second entry and moves 48 to the end.
    ASSERT_TRUE(m_list->SwapEntries(m_list->EnumListEntries(m_list->EnumListEntries(nullptr))));
    EXPECT_EQ(Dump(), "128:@0>20 128:@10>21 48:@0>20 ");
    EXPECT_TRUE(m_list->Sort(nullptr));
    EXPECT_EQ(Dump(), "48:@0>20 128:@0>20 128:@10>21 ");
    // Two identical entries leave one.
    Add(0x80, "", 10, 21);
    // Adding does not look for duplicates: the list grows to four entries, and it is Sort that
    // drops the extra one and returns true for it.
    EXPECT_EQ(m_list->Length(), 4u * 32);
    EXPECT_TRUE(m_list->Sort(nullptr));
    EXPECT_EQ(Dump(), "48:@0>20 128:@0>20 128:@10>21 ");
    EXPECT_TRUE(m_list->DeleteListEntry(m_list->EnumListEntries(nullptr)));
    EXPECT_EQ(Dump(), "128:@0>20 128:@10>21 ");
    EXPECT_FALSE(m_list->DeleteListEntry(nullptr));
}

}  // namespace
