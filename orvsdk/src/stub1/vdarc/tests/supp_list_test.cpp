// The known-archive list over real index files and a fake job history:
// lookups served from memory, separate entries per index file, the
// descriptor kept at one address, the password proved per request, repair
// of a missing index file, deletes and clears.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "core/api/result_codes.h"
#include "crypto/api/crypt.h"
#include "stub1/testing/dedup_kit.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

using namespace VD_Arc;

namespace {

// The zeroed structure and the copy limit of one byte less than the field keep the path
// terminated, even when a long one is cut.
_STUB_FILE_INFO FileAt(const std::string& path) {
    _STUB_FILE_INFO f{};
    std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
    return f;
}

// Leaves the key and the history GUID at zero, so a lookup with this selector starts from the
// path. Tests that want the history to be asked fill in the GUID afterwards.
_VIRTUAL_DRIVES_ARCHIVE_SELECTOR SelectorAt(const std::string& path, const char* password = "") {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s{};
    s.location = FileAt(path);
    std::strncpy(s.password, password, sizeof s.password - 1);
    return s;
}

// Makes a base archive that stands alone: it is its own base, and the all-ones parent number says
// it has no parent. The caller owns the result until it hands it to the list.
VDArc* MakeArc(uint64_t guid, const std::string& path, uint16_t kind = 4) {
    VDArc* a = VD_Arc_AllocVDArc(sizeof(VDArc));
    a->version = kVDArcVersion;
    a->vdKind = kind;
    a->self.guid = guid;
    std::strncpy(a->self.indexPath, path.c_str(), sizeof a->self.indexPath - 1);
    a->base = a->self;
    a->parentChainNumber = 0xFFFFFFFF;
    std::strcpy(a->name, "Arc");
    return a;
}

// Writes the descriptor first and then the archive's reference into the same index file. The
// descriptor stays with the caller, who can free it straight away, as later lookups read the file.
void WriteIndex(VDArc* arc, const std::string& path) {
    const _STUB_FILE_INFO f = FileAt(path);
    ASSERT_EQ(VD_Arc_WriteVDArc(nullptr, arc, &f, nullptr), 0u);
    ASSERT_EQ(VD_Arc_CreateWriteVDArcRef(nullptr, arc, &f, false, nullptr), 0u);
}

// A job history with the entries a test puts in it.
class FakeHistory final : public IVDArcJobHistory {
public:
    // Hands out a copy, so the list can own what it gets while the map keeps the original. The
    // size 4242 is recognisable and lets a test see that an entry's size came from here and not
    // from a file.
    uint32_t ReadVDArc(const uint8_t* guid, VDArc** d, uint64_t* size) override {
        ++reads;
        auto it = arcs.find(Key(guid));
        if (it == arcs.end()) {
            return kJdbErrNotFound;
        }
        *d = VD_Arc_CopyVDArc(it->second);
        *size = 4242;
        return 0;
    }
    uint32_t ReadVDArcInfo(const uint8_t*, JobArchiveInfo*) override { return kJdbErrNotFound; }
    uint32_t ReadVDArcRefs(const uint8_t*, std::vector<VDArcRef>*,
                           std::vector<_STUB_JOB_HISTORY_ITEM>*) override {
        return api::kEngJdbNoArchive;
    }
    uint32_t ValidateVDArc(const uint8_t*, const _STUB_FILE_INFO*) override { return 0; }
    uint32_t GetJobUnc(const uint8_t*, char*, size_t, _NetCredentials*) override {
        return kJdbErrNotFound;
    }
    // The map owns its descriptors. A test that removes one early must free it itself before
    // erasing it, as the history test below does.
    ~FakeHistory() {
        for (auto& a : arcs) {
            VD_Arc_FreeVDArc(a.second);
        }
    }
    // The length is given explicitly because a GUID may contain zero bytes, at which a plain C
    // string would end.
    static std::string Key(const uint8_t* g) {
        return std::string(reinterpret_cast<const char*>(g), 16);
    }
    std::map<std::string, VDArc*> arcs;
    int reads = 0;
};

// A computer that deletes itself on release, so it must be created with new and must not be
// touched after Release. The counter belongs to the test and has to outlive the object.
class FakeComputer final : public IVDArcComputer {
public:
    FakeComputer(CModelRoot* owner, int* released) : m_owner(owner), m_released(released) {}
    CModelRoot* Owner() override { return m_owner; }
    void Release() override {
        ++*m_released;
        delete this;
    }

private:
    CModelRoot* m_owner;
    int* m_released;
};

// Registers a fake job history for each test. The list and the registration are both global, so
// TearDown clears them while m_history, a member of the fixture, still exists.
class VdArcList : public ::testing::Test {
protected:
    void SetUp() override { VD_Arc_SetJobHistory(&m_history); }
    void TearDown() override {
        VD_Arc_VDArcList_Clear(false, nullptr);
        VD_Arc_SetJobHistory(nullptr);
    }
    std::string Path(const std::string& name) { return m_env.dir / name; }
    // Names the switches the tests vary: refresh reads the source again, prove checks the password
    // and repair lets the caller be asked for a missing index file. The remaining arguments stay
    // fixed.
    VDArcListItem* Get(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR* s, uint32_t* r, bool* created,
                       bool refresh = false, bool prove = false, bool repair = false) {
        return VD_Arc_VDArcList_GetItem(nullptr, nullptr, s, r, created, false, refresh, prove,
                                        false, repair);
    }

    dedup_test::Env m_env;
    FakeHistory m_history;
};

TEST_F(VdArcList, KnownArchiveIsServedFromMemoryUntilRefresh) {
    const std::string path = Path("A.vfi");
    VDArc* arc = MakeArc(0x1111, path);
    WriteIndex(arc, path);
    VD_Arc_FreeVDArc(arc);

    auto s = SelectorAt(path);
    uint32_t r = 0;
    bool created = false;
    // No refresh is asked for, but the archive is not known yet, so the index file is read and an
    // entry made.
    VDArcListItem* item = Get(&s, &r, &created);
    ASSERT_NE(item, nullptr) << std::hex << r;
    EXPECT_TRUE(created);
    EXPECT_EQ(uint64_t(s.imageId), 0x1111u) << "the caller's selector gets the key";
    EXPECT_EQ(uint64_t(item->descriptor->self.guid), 0x1111u);
    EXPECT_GT(item->size, 0u) << "the index file's size";
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 1u);

    ASSERT_EQ(unlink(path.c_str()), 0);
    const uint64_t key = 0x1111;
    r = 0x5A5A;
    // With the file gone, a lookup by key alone must still return the same entry. The odd starting
    // value of r shows that a successful lookup does not write it.
    EXPECT_EQ(VD_Arc_VDArcList_GetItem(nullptr, &key, nullptr, &r, &created, false, false, false,
                                       false, false),
              item);
    EXPECT_FALSE(created);
    EXPECT_EQ(r, 0x5A5Au) << "a successful lookup leaves the result alone";
    // A refresh reads the file again, which is gone.
    auto again = SelectorAt(path);
    EXPECT_EQ(Get(&again, &r, &created, true), nullptr);
    EXPECT_EQ(r, kArcErrPathNotAvailable) << std::hex << r;
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 1u) << "a failed lookup changes nothing";

    // Neither key nor selector, or a key nothing leads to.
    EXPECT_EQ(VD_Arc_VDArcList_GetItem(nullptr, nullptr, nullptr, &r, nullptr, false, false, false,
                                       false, false),
              nullptr);
    EXPECT_EQ(r, api::kEngBadParam);
    // This key is in no entry and comes without a selector that could lead to a file. That gives
    // the not-found code, distinct from the bad-parameter code for a request with neither.
    const uint64_t unknown = 0x9999;
    EXPECT_EQ(VD_Arc_VDArcList_GetItem(nullptr, &unknown, nullptr, &r, nullptr, false, false, false,
                                       false, false),
              nullptr);
    EXPECT_EQ(r, api::kEngArchiveNotFound);
}

// Two copies of one archive share a GUID, so the GUID alone cannot identify an entry. The index
// file's path keeps them apart.
TEST_F(VdArcList, SameGuidInTwoIndexFilesMakesTwoEntries) {
    const std::string a = Path("A.vfi");
    const std::string b = Path("B.vfi");
    for (const std::string& p : {a, b}) {
        VDArc* arc = MakeArc(0x2222, p);
        WriteIndex(arc, p);
        VD_Arc_FreeVDArc(arc);
    }
    uint32_t r = 0;
    auto sa = SelectorAt(a);
    auto sb = SelectorAt(b);
    VDArcListItem* ia = Get(&sa, &r, nullptr, true);
    VDArcListItem* ib = Get(&sb, &r, nullptr, true);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 2u);
    EXPECT_STREQ(ia->selector.location.path, a.c_str());
    EXPECT_STREQ(ib->selector.location.path, b.c_str());
    // Deleting by VD GUID takes the first of them.
    EXPECT_TRUE(VD_Arc_VDArcList_DeleteItemBy_VDGuid(0x2222));
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 1u);
    EXPECT_FALSE(VD_Arc_VDArcList_DeleteItemBy_VDGuid(0));
}

TEST_F(VdArcList, StoredDescriptorStaysAtOneAddress) {
    VDArc* first = MakeArc(0x3333, "/x/A.vfi");
    VDArcListItem* item = VD_Arc_VDArcList_AddUpdateItem(nullptr, false, first, nullptr, 7);
    ASSERT_NE(item, nullptr);
    // The list takes the buffer itself and does not copy it, so from here on the test must not
    // free `first`.
    ASSERT_EQ(item->descriptor, first);
    EXPECT_EQ(item->size, 7u);

    // Same length, other contents: copied in place, the new buffer freed.
    VDArc* same = MakeArc(0x3333, "/x/A.vfi");
    std::strcpy(same->label, "new label");
    EXPECT_EQ(VD_Arc_VDArcList_AddUpdateItem(nullptr, false, same, nullptr, 0), item);
    EXPECT_EQ(item->descriptor, first);
    EXPECT_STREQ(item->descriptor->label, "new label");
    EXPECT_EQ(item->size, 7u) << "size 0 keeps the stored one";

    // Another length is not taken.
    VDArc* longer = VD_Arc_AllocVDArc(sizeof(VDArc) + 512);
    std::memcpy(longer, first, sizeof(VDArc));
    // The copy above also brought over the length of `first`, so the larger length has to be set
    // again afterwards. Without this line the update would look like one of equal length and be
    // taken.
    longer->length = sizeof(VDArc) + 512;
    std::strcpy(longer->label, "other");
    EXPECT_EQ(VD_Arc_VDArcList_AddUpdateItem(nullptr, false, longer, nullptr, 0), item);
    EXPECT_EQ(item->descriptor, first);
    EXPECT_STREQ(item->descriptor->label, "new label");

    // Update only: nothing new is made, and the caller keeps its buffer.
    VDArc* stranger = MakeArc(0x4444, "/x/B.vfi");
    // The second argument forbids making a new entry. The null result means the buffer was not
    // taken, so the test still has to free it.
    EXPECT_EQ(VD_Arc_VDArcList_AddUpdateItem(nullptr, true, stranger, nullptr, 0), nullptr);
    VD_Arc_FreeVDArc(stranger);
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 1u);
}

// An entry need not have a descriptor. Such a one can be found and deleted through its history
// GUID, while deletion by VD GUID does not reach it.
TEST_F(VdArcList, EntryOfSelectorAloneIsFoundByJobHistoryGuid) {
    auto s = SelectorAt("/x/J.vfi");
    std::memset(s.jobGuid1, 0x5C, 16);
    VDArcListItem* item = VD_Arc_VDArcList_AddUpdateItem(nullptr, false, nullptr, &s, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->descriptor, nullptr);
    EXPECT_EQ(VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(s.jobGuid1), item);
    const uint8_t empty[16] = {};
    EXPECT_EQ(VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(empty), nullptr);
    EXPECT_FALSE(VD_Arc_VDArcList_DeleteItemBy_VDGuid(0x5C5C));
    EXPECT_TRUE(VD_Arc_VDArcList_DeleteItemBy_JobHistoryGuid(s.jobGuid1));
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 0u);
}

TEST_F(VdArcList, JobHistoryGivesDescriptorAndGoneEntryIsDropped) {
    const std::string path = Path("H.vfi");
    uint8_t guid[16];
    std::memset(guid, 0x77, sizeof guid);
    m_history.arcs[FakeHistory::Key(guid)] = MakeArc(0x5555, path);

    auto s = SelectorAt("");
    std::memcpy(s.jobGuid1, guid, 16);
    uint32_t r = 0;
    bool created = false;
    // No index file exists at this point, so descriptor, size and location can come from nowhere
    // but the history.
    VDArcListItem* item = Get(&s, &r, &created);
    ASSERT_NE(item, nullptr) << std::hex << r;
    EXPECT_TRUE(created);
    EXPECT_EQ(item->size, 4242u) << "the history's size";
    EXPECT_STREQ(item->selector.location.path, path.c_str()) << "the descriptor's own identity";
    EXPECT_EQ(std::memcmp(item->selector.jobGuid1, guid, 16), 0);

    // The history forgets it: the entry of that GUID goes, and a lookup
    // with the file alone reads the index file.
    VD_Arc_FreeVDArc(m_history.arcs.begin()->second);
    m_history.arcs.clear();
    VDArc* arc = MakeArc(0x5555, path);
    WriteIndex(arc, path);
    VD_Arc_FreeVDArc(arc);
    auto again = SelectorAt(path);
    std::memcpy(again.jobGuid1, guid, 16);
    // The selector names both the history GUID and the file. The history no longer knows the GUID,
    // so the old entry is dropped and the index file read, which makes a new entry with no history
    // GUID.
    item = Get(&again, &r, &created, true);
    ASSERT_NE(item, nullptr) << std::hex << r;
    EXPECT_TRUE(created) << "the stale entry was deleted first";
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 1u);
    EXPECT_EQ(VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(guid), nullptr);
}

TEST_F(VdArcList, PasswordIsProvedPerRequestAndNeverKept) {
    // A verifier made by cipher variant 2 for "secret".
    api::ICrypt* crypt = nullptr;
    ASSERT_EQ(m_env.crypt->CreateProvider(api::kCryptAes128, &crypt), api::kOk);
    // 6 is the length of "secret". The blob made from this key serves as the stored verifier that
    // a password is checked against.
    ASSERT_EQ(crypt->GenKey("secret", 6, 100, 0), api::kOk);
    uint8_t blob[100];
    uint32_t blobLength = 0;
    ASSERT_EQ(crypt->GetBlobKey(blob, sizeof blob, &blobLength), api::kOk);
    ASSERT_EQ(blobLength, 100u);
    crypt->Destroy();

    const std::string path = Path("P.vfi");
    VDArc* arc = MakeArc(0x6666, path, 7);
    // Just the password bit is set, with no cipher variant. The variant 2 expected further down
    // must therefore have been found while the password was proved.
    arc->vdOptions = kVDOptPassword;
    std::memcpy(arc->passwordVerifier, blob, sizeof blob);
    WriteIndex(arc, path);
    VD_Arc_FreeVDArc(arc);

    uint32_t r = 0;
    auto wrong = SelectorAt(path, "guess");
    // A failed proof must not leave an entry behind, which is why the count is checked to be 0
    // afterwards.
    EXPECT_EQ(Get(&wrong, &r, nullptr, true, true), nullptr);
    EXPECT_EQ(r, kArcErrWrongPassword);
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 0u);

    auto right = SelectorAt(path, "secret");
    VDArcListItem* item = Get(&right, &r, nullptr, true, true);
    ASSERT_NE(item, nullptr) << std::hex << r;
    // Masking isolates the cipher field within the options, and the shift brings it down to a
    // plain number.
    EXPECT_EQ((item->descriptor->vdOptions & kVDOptCipherMask) >> kVDOptCipherShift, 2u);
    EXPECT_STREQ(right.password, "secret") << "the caller's selector carries the proved one";
    EXPECT_EQ(item->selector.password[0], '\0') << "the entry keeps no password";

    // A later request without a password is not served with the earlier one.
    auto none = SelectorAt(path);
    // The archive is already known and was opened with the right password. Proof is asked for
    // again, and nothing kept from the earlier request may satisfy it.
    EXPECT_EQ(Get(&none, &r, nullptr, true, true), nullptr);
    EXPECT_EQ(r, kArcErrWrongPassword);
    EXPECT_EQ(none.password[0], '\0');
    // Without the proof asked for, the known entry is served as it is.
    EXPECT_EQ(Get(&none, &r, nullptr, true, false), item);

    // No cipher provider: 0x11001.
    VDArc* copy = VD_Arc_CopyVDArc(item->descriptor);
    // Taking the cipher factory out of the registry leaves nothing to check the password with. It
    // is put back directly afterwards, because the proofs that follow need it.
    m_env.services.registry->SaveInterface(api::kSvcCryptFactory, nullptr);
    EXPECT_EQ(VD_Arc_VDArcList_ProvePassword(copy, "secret"), api::kEngNotInitialised);
    m_env.services.registry->SaveInterface(api::kSvcCryptFactory, m_env.crypt);
    EXPECT_EQ(VD_Arc_VDArcList_ProvePassword(copy, "secret"), 0u);
    EXPECT_EQ(VD_Arc_VDArcList_ProvePassword(copy, ""), kArcErrWrongPassword);
    VD_Arc_FreeVDArc(copy);

    // A vvhd archive without its password bit needs none.
    const std::string open = Path("O.vfi");
    VDArc* plain = MakeArc(0x7777, open, 7);
    WriteIndex(plain, open);
    VD_Arc_FreeVDArc(plain);
    auto s = SelectorAt(open);
    EXPECT_NE(Get(&s, &r, nullptr, true, true), nullptr);
}

TEST_F(VdArcList, MissingIndexIsFoundBesideOrWhereTheCallerSays) {
    const std::string vfi = Path("R.vfi");
    VDArc* arc = MakeArc(0x8888, vfi);
    WriteIndex(arc, vfi);
    VD_Arc_FreeVDArc(arc);
    // The image exists but is not an index file, so a lookup naming it can succeed just by finding
    // R.vfi beside it.
    ASSERT_TRUE(plat::testing::WriteFile(Path("R.vhd"), "not an index file"));

    // The image's name with ".vfi" is tried first.
    uint32_t r = 0;
    auto s = SelectorAt(Path("R.vhd"));
    VDArcListItem* item = Get(&s, &r, nullptr, true);
    ASSERT_NE(item, nullptr) << std::hex << r;
    EXPECT_STREQ(item->selector.location.path, vfi.c_str());
    EXPECT_STREQ(s.location.path, vfi.c_str()) << "the caller's selector names it too";
    // Empties the list so that the next lookups cannot be answered by the entry just made.
    VD_Arc_VDArcList_Clear(false, nullptr);

    // Elsewhere: without repair the lookup fails; with it the caller is
    // asked (question 285) and its answer read.
    const std::string moved = Path("moved.vfi");
    ASSERT_EQ(rename(vfi.c_str(), moved.c_str()), 0);
    auto lost = SelectorAt(Path("R.vhd"));
    EXPECT_EQ(Get(&lost, &r, nullptr, true, false, false), nullptr);
    // R.vhd is there but cannot be read as an index, hence this code. The first test, where the
    // file itself was gone, gets kArcErrPathNotAvailable instead.
    EXPECT_EQ(r, kArcErrNotArchive);
    EXPECT_TRUE(m_env.questions.asked.empty());
    m_env.questions.selectPath = moved;
    m_env.questions.answerSelect = 1;
    // The same selector is used again with repair on. The prepared answer names the moved file,
    // and the entry must carry that path and not the one asked for.
    item = Get(&lost, &r, nullptr, true, false, true);
    ASSERT_NE(item, nullptr) << std::hex << r;
    EXPECT_EQ(m_env.questions.asked, std::vector<int32_t>{285});
    EXPECT_STREQ(item->selector.location.path, moved.c_str());
    VD_Arc_VDArcList_Clear(false, nullptr);

    // A refused question ends the lookup.
    m_env.questions.asked.clear();
    // The record of questions was emptied just before, so the last check shows that a refusal
    // leads to exactly one question and no second attempt.
    m_env.questions.answerSelect = 0;
    auto refused = SelectorAt(Path("R.vhd"));
    EXPECT_EQ(Get(&refused, &r, nullptr, true, false, true), nullptr);
    EXPECT_EQ(r, kArcErrNotArchive);
    EXPECT_EQ(m_env.questions.asked, std::vector<int32_t>{285});
}

TEST_F(VdArcList, ClearDropsComputersOfOneEngineOrEverything) {
    int released = 0;
    // These engine addresses are plain numbers that must not be dereferenced. The fake computer
    // just hands them back, so they can be compared as owners.
    auto* mine = reinterpret_cast<CModelRoot*>(uintptr_t(0x1000));
    auto* other = reinterpret_cast<CModelRoot*>(uintptr_t(0x2000));
    VDArcListItem* a = VD_Arc_VDArcList_AddUpdateItem(nullptr, false, MakeArc(1, "/a"), nullptr, 0);
    VDArcListItem* b = VD_Arc_VDArcList_AddUpdateItem(nullptr, false, MakeArc(2, "/b"), nullptr, 0);
    a->computer = new FakeComputer(mine, &released);
    a->useCount = 2;
    b->computer = new FakeComputer(other, &released);
    // With the first argument set, the entries stay and just the computers of the given engine are
    // released. a loses its computer and its use count of 2, while b, owned by the other engine,
    // keeps its own.
    VD_Arc_VDArcList_Clear(true, mine);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(a->computer, nullptr);
    EXPECT_EQ(a->useCount, 0u);
    EXPECT_NE(b->computer, nullptr);
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 2u);

    b->refsCached = true;
    b->refs.resize(2);
    // Switching the cache on leaves references that are already there untouched. Switching it off
    // clears both the mark and the references of the entry.
    VD_Arc_VDArcList_SetItemRefsCache(true);
    EXPECT_TRUE(VD_Arc_VDArcList_IsItemRefsCacheEnable());
    EXPECT_TRUE(b->refsCached);
    VD_Arc_VDArcList_SetItemRefsCache(false);
    EXPECT_FALSE(b->refsCached);
    EXPECT_TRUE(b->refs.empty());

    // A full clear also releases the computers still attached. b's is the second one, which brings
    // the counter to 2.
    VD_Arc_VDArcList_Clear(false, nullptr);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(VD_Arc_VDArcList_GetCount(), 0u);
}

}  // namespace
