// The engine's archive list: archives named again are the same object,
// found by name (any letter case), index name or GUID; every request proves
// its password and credentials; deletion and the order by start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/testing/arc_kit.h"
#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// References come from CreateEmptyRef and CreateEmptyRef3 as raw pointers, and this deleter hands
// them back with free, not delete. Held in a RefPtr, they are released even when a fatal assertion
// leaves the test early.
struct FreeRef {
    void operator()(imgref_* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, FreeRef>;

// A one-volume archive at `path`, enciphered under `password` when given.
void Write(const std::string& path, const char* password) {
    // The object a both writes the archive and serves as the context of insertDiskCallback, so it
    // has to live until the writing below is done. The helper returns void because gtest's ASSERT
    // macros do not compile in a function that returns a value.
    CNewArchive a;
    RefPtr ref(CreateEmptyRef(path.c_str()));
    ASSERT_EQ(a.Create(nullptr, ref.get(), password, nullptr), 0u);
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = archprms_::kNoPartLimit;
    p.callback = &insertDiskCallback;
    p.callbackContext = &a;
    if (password != nullptr) {
        // At most 13 characters go into the key. A shorter password is followed by zeros, so
        // "right-one" takes 9 bytes and zeros follow; one of 13 or more gets no terminator from
        // strncpy.
        std::strncpy(reinterpret_cast<char*>(p.key), password, 13);
    }
    // The vector owns the header bytes that h points into, so it must stay alive and unresized
    // until CreateArchive has run.
    std::vector<uint8_t> header = arckit::Header();
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    CHDArchive* handle = nullptr;
    ASSERT_EQ(a.CreateArchive(&p, h, nullptr, nullptr, &handle), 0u);
    std::vector<uint8_t> data = arckit::Bytes(65536, 9);
    imgblk_ b = arckit::Block(0, 16);
    uint32_t units = 0;
    ASSERT_EQ(a.SequenceWriteBlock(&b, data.data(), nullptr, nullptr, &units), 0u);
    // The file has to be finished before a test opens it by path. Both the result of Close and the
    // close error read after it must be zero.
    ASSERT_EQ(a.Close(0), 0u);
    ASSERT_EQ(a.GetCloseError(), 0u);
}

// The flag is added with |= so that the bits CreateEmptyRef set in kind are kept. The file need
// not exist: several tests use names that were never written.
RefPtr ByName(const std::string& name) {
    RefPtr r(CreateEmptyRef(name.c_str()));
    r->kind |= kRefFindByName;
    return r;
}

// The number is copied byte for byte into an ARCHIV_GUID, which must therefore be no larger than
// eight bytes. kRefFindByName is not added here, since these references are meant to match by
// GUID.
RefPtr ByGuid(const std::string& name, uint64_t guid) {
    ARCHIV_GUID g;
    std::memcpy(&g, &guid, sizeof g);
    return RefPtr(CreateEmptyRef3("", name.c_str(), g, 0, nullptr));
}

// No archive file is written in this test. The handles come from the references alone, and what
// makes two references equal is decided without opening anything.
TEST(ArcList, TheSameReferenceGivesTheSameObject) {
    TempDir dir;
    CArcList list(nullptr);
    RefPtr ref = ByName(dir / "a.vbf");
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(list.GetCount(), 1u);
    EXPECT_TRUE(list.Present(a));
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0), a);
    // Letter case does not matter for names.
    RefPtr upper = ByName(dir / "A.VBF");
    EXPECT_EQ(list.GetArcHandle(nullptr, upper.get(), nullptr, nullptr, 0, 0), a);
    EXPECT_EQ(list.GetCount(), 1u);
    // Another location kind is another archive.
    RefPtr media = ByName(dir / "a.vbf");
    media->media = kRefLocCd;
    CArchive* b = list.GetArcHandle(nullptr, media.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(list.GetCount(), 2u);
    // Newest first.
    EXPECT_EQ(list.At(0), b);
    EXPECT_EQ(list.At(1), a);
    // A reference that is not opened again always makes a new object.
    RefPtr noReopen = ByName(dir / "a.vbf");
    noReopen->media = kRefLocNoReopen;
    CArchive* c = list.GetArcHandle(nullptr, noReopen.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    // A null reference yields no object and a parameter error. GetLastError belongs to the latest
    // request, so it is read before the list is used again.
    EXPECT_EQ(list.GetArcHandle(nullptr, nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.GetLastError(), api::kEngBadParam);
}

// The GUID outranks the names. Folder and file name both differ for the second request, yet 0x1234
// finds the first object, while the very same name with 0x9999 makes a second one, hence the count
// of 2.
TEST(ArcList, GuidMatchesWhateverTheNames) {
    CArcList list(nullptr);
    RefPtr first = ByGuid("/one/a.vbf", 0x1234);
    CArchive* a = list.GetArcHandle(nullptr, first.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    RefPtr moved = ByGuid("/two/b.vbf", 0x1234);
    EXPECT_EQ(list.GetArcHandle(nullptr, moved.get(), nullptr, nullptr, 0, 0), a);
    RefPtr other = ByGuid("/one/a.vbf", 0x9999);
    EXPECT_NE(list.GetArcHandle(nullptr, other.get(), nullptr, nullptr, 0, 0), a);
    EXPECT_EQ(list.GetCount(), 2u);
}

TEST(ArcList, EveryRequestProvesItsPassword) {
    TempDir dir;
    const std::string path = dir / "secret.vbf";
    Write(path, "right-one");
    CArcList list(nullptr);
    RefPtr ref = ByName(path);
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), "right-one", nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    // The password given with the first request is proven by this open. The cases below are then
    // judged against an archive that is open and deciphered.
    ASSERT_EQ(a->Open(1, 1), 0u);
    // The open, deciphered archive is handed out only for its exact
    // password: not for none, an empty one, another or a longer one.
    struct Case {
        const char* password;
        bool same;
    };
    // "Right-one" differs in letter case, "right" is a prefix, and "right-one-and-more" begins
    // with the whole password. The last has 18 characters, over the limit of 13, but for this
    // listed archive it is reported as a wrong password, not as a bad parameter.
    for (const Case& c :
         {Case{"right-one", true}, Case{nullptr, false}, Case{"", false}, Case{"Right-one", false},
          Case{"right-one-and-more", false}, Case{"right", false}}) {
        SCOPED_TRACE(c.password != nullptr ? c.password : "(null)");
        CArchive* got = list.GetArcHandle(nullptr, ref.get(), c.password, nullptr, 0, 0);
        if (c.same) {
            EXPECT_EQ(got, a);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(list.GetLastError(), kArcErrWrongPassword);
        }
    }
    // Refused requests must not leave extra objects behind.
    EXPECT_EQ(list.GetCount(), 1u);
    a->Close(1);
}

// One object goes through the states that decide how a password is treated. The request with "bad"
// still gets an object, because nothing has been read from the file to compare it with, and the
// mistake shows at Open.
TEST(ArcList, AClosedArchiveTakesTheRightPasswordAfterAWrongOne) {
    TempDir dir;
    const std::string path = dir / "s.vbf";
    Write(path, "good");
    CArcList list(nullptr);
    RefPtr ref = ByName(path);
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), "bad", nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Open(1, 1), kArcErrWrongPassword);
    // Never opened: the next request's password is taken and proven by
    // the open.
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), "good", nullptr, 0, 0), a);
    ASSERT_EQ(a->Open(1, 1), 0u);
    a->Close(1);
    // Closed again, with a header: a password must prove itself against
    // the key blob before it is taken.
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), "bad", nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.GetLastError(), kArcErrWrongPassword);
    // The refused request must not overwrite the kept password, or the next open would fail for
    // the caller who gave the right one.
    EXPECT_STREQ(a->GetArcPassword(), "good");
    // A request without a password for an archive that had none takes one.
    const std::string plainPath = dir / "p.vbf";
    Write(plainPath, nullptr);
    RefPtr plain = ByName(plainPath);
    CArchive* p = list.GetArcHandle(nullptr, plain.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(list.GetArcHandle(nullptr, plain.get(), "", nullptr, 0, 0), p);
    // Over thirteen characters never reaches the key.
    RefPtr fresh = ByName(dir / "n.vbf");
    // The text is 14 characters long, one over the limit. The error is a bad parameter and not a
    // wrong password, because the request is turned down for its length before a file is needed;
    // n.vbf does not exist.
    EXPECT_EQ(list.GetArcHandle(nullptr, fresh.get(), "fourteen-chars", nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.GetLastError(), api::kEngBadParam);
}

TEST(ArcList, NetworkArchivesCheckCredentialsExactly) {
    CArcList list(nullptr);
    _NetCredentials c{};
    c.kind = kNetCredentialsSmb;
    std::snprintf(c.smb.smbUser, sizeof c.smb.smbUser, "dave");
    std::snprintf(c.smb.smbPassword, sizeof c.smb.smbPassword, "pw");
    // Without the escapes the name is the UNC path \\srv\share\a.vbf. The archive is not opened in
    // this test, so later requests are measured against the credentials that came with the first
    // one.
    RefPtr ref = ByName("\\\\srv\\share\\a.vbf");
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), nullptr, &c, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), nullptr, &c, 0, 0), a);
    // The copy differs from the accepted credentials in the password alone. A blank password is a
    // mismatch, not a wish to skip the check, and the null credentials below are refused in the
    // same way.
    _NetCredentials empty = c;
    empty.smb.smbPassword[0] = '\0';
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), nullptr, &empty, 0, 0), nullptr);
    EXPECT_EQ(list.GetLastError(), kArcErrLogonFailure);
    EXPECT_EQ(list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(list.GetLastError(), kArcErrLogonFailure);
}

TEST(ArcList, FindByIndexNameAndByHeaderGuid) {
    TempDir dir;
    const std::string path = dir / "g.vbf";
    Write(path, nullptr);
    CArcList list(nullptr);
    ARCHIV_GUID none{};
    // The reference carries two names, the index g.vfi and the archive itself. The index file is
    // not created, so the lookup by filename works on the name kept in the reference.
    RefPtr ref(CreateEmptyRef3((dir / "g.vfi").c_str(), path.c_str(), none, 1, nullptr));
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(list.GetArcHandleByFilename((dir / "g.vfi").c_str()), a);
    // Exact comparison: letter case counts here.
    EXPECT_EQ(list.GetArcHandleByFilename((dir / "G.vfi").c_str()), nullptr);
    EXPECT_EQ(list.GetArcHandleByFilename(""), nullptr);
    EXPECT_EQ(list.GetArcHandleByFilename(nullptr), nullptr);
    // The GUID is the header's: known once the archive was opened.
    EXPECT_EQ(list.GetArcHandleByGUID(0), nullptr);
    ASSERT_EQ(a->Open(1, 1), 0u);
    const uint64_t guid = a->GetImageGUID();
    // The lookups below mean something only for a GUID other than zero, as zero finds nothing.
    ASSERT_NE(guid, 0u);
    EXPECT_EQ(list.GetArcHandleByGUID(guid), a);
    a->Close(1);
    // The GUID stays known after the close, so a closed archive can still be found by it.
    EXPECT_EQ(list.GetArcHandleByGUID(guid), a);
    // Flipping the lowest bit gives a near miss: 0x1234 would become 0x1235. One differing bit
    // must be enough for no match.
    EXPECT_EQ(list.GetArcHandleByGUID(guid ^ 1), nullptr);
}

TEST(ArcList, DeletingAndFreeing) {
    TempDir dir;
    const std::string path = dir / "d.vbf";
    Write(path, nullptr);
    CArcList list(nullptr);
    RefPtr ref = ByName(path);
    CArchive* a = list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Open(1, 1), 0u);
    // The handle is taken before the deletion because the pointer a must not be used afterwards.
    // The number can still be looked up to show that the object is gone both from the list and
    // from CBaseObj's own lookup.
    const uint64_t handle = a->GetHandle();
    EXPECT_EQ(list.Find(handle), a);
    EXPECT_EQ(list.DelArcFromList(a), 0u);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.Find(handle), nullptr);
    EXPECT_EQ(CBaseObj::FromHandle(handle), nullptr);
    // Not in the list: nothing happens.
    CNewArchive outside;
    // This archive lives on the stack, so the list must not delete what it does not hold. The call
    // still reports success.
    EXPECT_EQ(list.DelArcFromList(&outside), 0u);

    CArchive* b = list.GetArcHandle(nullptr, ref.get(), nullptr, nullptr, 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list.DeleteArcHandle(b), 0u);
    EXPECT_EQ(list.GetCount(), 0u);
    for (int i = 0; i < 3; ++i) {
        RefPtr r = ByName(dir / ("x" + std::to_string(i) + ".vbf"));
        ASSERT_NE(list.GetArcHandle(nullptr, r.get(), nullptr, nullptr, 0, 0), nullptr);
    }
    EXPECT_EQ(list.GetCount(), 3u);
    // Closing keeps the objects listed, and freeing is the separate step that empties the list.
    // Ordering the empty list afterwards succeeds.
    list.CloseArcsList();
    EXPECT_EQ(list.GetCount(), 3u);
    list.FreeArcsList();
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.SortPartitionsByStart(), 0u);
}

// A listed child whose parent was an archive of the caller's own.
TEST(ArcList, ListedChildrenForgetAParentThatWentAway) {
    // The engine's list is the one through which a dying parent reaches its children, so one must
    // exist. If there is none, the list made here takes that place, as the check below confirms.
    CArcList* engine = CArcList::Engine();
    std::unique_ptr<CArcList> own;
    if (engine == nullptr) {
        own = std::make_unique<CArcList>(nullptr);
        engine = own.get();
    }
    ASSERT_EQ(CArcList::Engine(), engine);
    // The child is made with new and passes to the list. DelArcFromList at the end disposes of it,
    // so the test itself has no delete.
    auto* child = new CNewArchive;
    ASSERT_EQ(engine->AddArcHandle(child), 0u);
    {
        // The inner scope ends the parent's life while the child is still listed. The child must
        // then hold a null parent, not a pointer to a destroyed object.
        CNewArchive parent;
        child->SetParent(&parent);
        EXPECT_EQ(child->GetParent(), &parent);
    }
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(child->GetParentRef(), nullptr);
    EXPECT_EQ(engine->DelArcFromList(child), 0u);
}

TEST(ArcList, AddOnceAndTheEngineList) {
    CArcList* engine = CArcList::Engine();
    {
        CArcList list(nullptr);
        // A new list becomes the engine's list when there is none yet; an existing one keeps its
        // place. That is why Engine() is read before the list is made and compared again after it
        // is gone.
        if (engine == nullptr) {
            EXPECT_EQ(CArcList::Engine(), &list);
        }
        auto* a = new CNewArchive;
        EXPECT_EQ(list.AddArcHandle(a), 0u);
        // Adding the same object twice succeeds but lists it once. Two entries would make the list
        // dispose of one object twice.
        EXPECT_EQ(list.AddArcHandle(a), 0u);
        EXPECT_EQ(list.GetCount(), 1u);
        EXPECT_EQ(list.Add(nullptr), 0u);
        // One archive: nothing to order.
        EXPECT_EQ(list.SortPartitionsByStart(), 0u);
    }
    EXPECT_EQ(CArcList::Engine(), engine);
}

}  // namespace
