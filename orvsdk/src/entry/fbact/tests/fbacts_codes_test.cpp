// The file-level backup acts through stubAct on a started engine: the bag
// acts and their record checks, the empty information record and its
// release, the holder flags, and the bag readers of the script writer and
// of a stored step.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/fbact/fb_acts.h"
#include "entry/fbact/tests/fbacts_fixture.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "entry/stub_entry.h"
#include "fb/fb_bag.h"
#include "orv/acts.h"

namespace {

using FB::CSmartPtr;
using FB::IPropertyBag;
using FB::ISerial;

// Hands back the interface as a borrowed pointer: the reference QueryInterface added is dropped
// before returning, so a caller must not release the result nor use it once the bag is gone.
ISerial* SerialOf(IPropertyBag* bag) {
    ISerial* s = nullptr;
    EXPECT_EQ(bag->QueryInterface(FB::IID_ISerial, reinterpret_cast<void**>(&s)), 0u);
    s->Release();  // the bag keeps it alive
    return s;
}

// Copies the bag's serialised bytes into a vector, so the result can be compared after the bag has
// changed or been released. The raw buffer belongs to the serialiser and goes back through
// FreeStream, not through free or delete.
std::vector<uint8_t> StreamOf(IPropertyBag* bag) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(SerialOf(bag)->SaveToStream(&data, &length), 0u);
    std::vector<uint8_t> out(data, data + length);
    SerialOf(bag)->FreeStream(data);
    return out;
}

class FBActs : public fbacts_test::EngineTest {
protected:
    // The result code is returned unchecked, so each test can expect a refusal as easily as a
    // success.
    uint32_t Act(uint32_t code, void* record, size_t length) {
        return stubAct(0, code, record, length);
    }
    // Act 565 into a new bag (null on failure).
    CSmartPtr<IPropertyBag> BagFromText(const char* text, uint32_t flag = 0) {
        // The zeroed record leaves the bag field at 0 before the act fills it in.
        FB_BAG_FROM_TEXT r{};
        r.text = uint64_t(uintptr_t(text));
        r.findLatestIncrement = flag;
        CSmartPtr<IPropertyBag> bag;
        if (Act(565, &r, sizeof r) == 0) {
            // Attached on success only; a refused text leaves the pointer empty, which the tests
            // catch with ASSERT_TRUE before they use the bag.
            bag.Attach(r.Bag());
        }
        return bag;
    }
};

TEST_F(FBActs, CreateBagChecksItsRecord) {
    // Sixteen bytes would have room for the 8-byte pointer, yet the act refuses them: the length
    // has to match exactly, not merely suffice. The 0xEE fill would show a single byte written.
    std::vector<uint8_t> wide(16, 0xEE);
    EXPECT_EQ(Act(560, wide.data(), wide.size()), api::kEngBadParam);
    EXPECT_EQ(wide, std::vector<uint8_t>(16, 0xEE)) << "nothing created into the record";
    EXPECT_EQ(Act(560, nullptr, 8), api::kEngBadParam);
    uint64_t out = 0;
    ASSERT_EQ(Act(560, &out, sizeof out), 0u);
    auto* bag = reinterpret_cast<IPropertyBag*>(uintptr_t(out));
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(StreamOf(bag).size(), 28u) << "an empty bag's stream is its header";
    // The bag is gone after this call, so its stream has to be measured before it.
    EXPECT_TRUE(bag->Release()) << "the caller held the only reference";
}

TEST_F(FBActs, BagFromTextAndItsFlag) {
    const char* text =
        "FB_PROPERTY_ARCHIVE_PATH=/b/archive.vfi\r\nFB_PROPERTY_COMPRESS_LEVEL=6\r\n";
    CSmartPtr<IPropertyBag> plain = BagFromText(text);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->ReadString(FB::FB_PROPERTY_ARCHIVE_PATH), "/b/archive.vfi");
    EXPECT_EQ(plain->ReadUInt(FB::FB_PROPERTY_COMPRESS_LEVEL), 6u);
    FB::Variant v;
    // A flag of 0 leaves the property out of the bag altogether; it is not stored as 0.
    EXPECT_FALSE(plain->Read(FB::FB_PROPERTY_FIND_LATEST_INCREMENT, v));

    // The flag counts as a truth value: 7 goes in and the property reads back as 1.
    CSmartPtr<IPropertyBag> latest = BagFromText(text, 7);
    ASSERT_TRUE(latest);
    bool ok = false;
    EXPECT_EQ(latest->ReadUInt(FB::FB_PROPERTY_FIND_LATEST_INCREMENT, &ok), 1u);
    EXPECT_TRUE(ok);

    // The text is still 0 here, and 0x1234 is a marker in the output field: a refused call must
    // leave the field alone.
    FB_BAG_FROM_TEXT r{};
    r.bag = 0x1234;
    EXPECT_EQ(Act(565, &r, sizeof r), api::kEngBadParam) << "no text";
    EXPECT_EQ(r.bag, 0x1234u);
    r.text = uint64_t(uintptr_t(text));
    // The text is valid by now, so the missing byte is the only reason left for the refusal.
    EXPECT_EQ(Act(565, &r, sizeof r - 1), api::kEngBadParam);
    EXPECT_EQ(Act(565, nullptr, sizeof r), api::kEngBadParam);
    // A text the bag refuses: its code, and nothing handed out.
    const char* bad = "FB_PROPERTY_COMPRESS_LEVEL=abc\r\n";
    r.text = uint64_t(uintptr_t(bad));
    // Cleared because the marker would otherwise survive the refusal and hide whether a bag was
    // handed out.
    r.bag = 0;
    EXPECT_EQ(Act(565, &r, sizeof r), api::kFbUnexpected);
    EXPECT_EQ(r.bag, 0u);
}

TEST_F(FBActs, EmptyInformationAndItsRelease) {
    FB::FB_ARCH_INFOHOLDER h{};
    h.flags = FB::kFBHolderEmpty;
    h.path = 0x10;  // never read for an empty record
    ASSERT_EQ(Act(563, &h, sizeof h), 0u);
    auto* info = static_cast<FB::FB_ARCH_INFO*>(h.Result());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->compressionLevel, -1);
    EXPECT_EQ(info->totalSize + info->archiveId + info->volumeCount + info->workingSetCount, 0u);
    EXPECT_TRUE(info->location.empty());
    EXPECT_EQ(h.flags, FB::kFBHolderEmpty);

    // The copy points at the same record as h. Refusing the unknown flag must not free that
    // record, because h still releases it further down.
    FB::FB_ARCH_INFOHOLDER odd = h;
    odd.flags = 8;
    EXPECT_EQ(Act(564, &odd, sizeof odd), api::kEngBadParam);
    EXPECT_EQ(odd.Result(), info) << "left as it was";
    // Also a refusal that must leave h intact; the full-length call after it does the one real
    // release.
    EXPECT_EQ(Act(564, &h, sizeof h - 1), api::kEngBadParam);

    ASSERT_EQ(Act(564, &h, sizeof h), 0u);  // the sanitizer sees the record freed
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.Result(), nullptr);

    FB::FB_ARCH_INFOHOLDER none{};
    // Two checks answer with different codes: a record of the right size without flags gets
    // kFbInvalidArg, while a wrong length or a null record gets kEngBadParam.
    EXPECT_EQ(Act(563, &none, sizeof none), api::kFbInvalidArg) << "no flags";
    EXPECT_EQ(Act(563, &none, 8), api::kEngBadParam);
    EXPECT_EQ(Act(563, nullptr, sizeof none), api::kEngBadParam);
}

// The deletion of a stored backup takes the record with length 8 only,
// and the information act a path to open.
TEST_F(FBActs, DeletionAndInformationRefuseBadRecords) {
    FB::FB_ARCH_INFO info;
    info.location = "/nowhere/FL000000000000000000/archive.vfi";
    // The manager exists because the fixture has started the engine. Its methods are called
    // directly here, so the codes are their own and not those of the act's record check.
    CStubMan* man = CStubMan::m_pMan;
    ASSERT_NE(man, nullptr);
    EXPECT_EQ(man->DoFileDelete(nullptr, 8), api::kFbInvalidArg);
    // 7 and 9 sit on either side of the accepted length 8, so neither a minimum nor a maximum
    // check alone would pass.
    for (uint32_t length : {0u, 7u, 9u, 20u}) {
        EXPECT_EQ(man->DoFileDelete(&info, length), api::kFbInvalidArg) << length;
    }
    FB::FB_ARCH_INFOHOLDER h{};
    h.flags = FB::kFBHolderInfo;
    EXPECT_EQ(man->GetFBInfo(&h), api::kFbInvalidArg) << "no path";
    // One fault at a time: the call before had a known flag and no path, this one has a path and
    // an unknown flag.
    h.flags = 8;
    h.path = uint64_t(uintptr_t("/nowhere/archive.vfi"));
    EXPECT_EQ(man->GetFBInfo(&h), api::kFbInvalidArg) << "no flag it knows";
    EXPECT_EQ(h.Result(), nullptr);
    // Starts as a non-null marker, so the null found afterwards proves that the failing call
    // cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_NE(man->GetFBInfo("/nowhere/archive.vfi", nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(man->GetFBInfo(nullptr, nullptr, &out), api::kFbInvalidArg);
}

TEST_F(FBActs, ReservedActAnswersNotImplemented) {
    // The answer is the same with a record and without one, so it does not depend on the
    // arguments.
    uint8_t any[4] = {};
    EXPECT_EQ(Act(566, any, sizeof any), api::kFbNotImplemented);
    EXPECT_EQ(Act(566, nullptr, 0), api::kFbNotImplemented);
}

TEST_F(FBActs, ScriptTextOfARecord) {
    CSmartPtr<IPropertyBag> bag = BagFromText(
        "FB_PROPERTY_ARCHIVE_PATH=/b/archive.vfi\r\nFB_PROPERTY_ARCHIVE_PASSWORD=pw 12345\r\n");
    ASSERT_TRUE(bag);
    const std::vector<uint8_t> stream = StreamOf(bag);
    char* text = nullptr;
    ASSERT_EQ(CStubMan::GetFBParamsForScript(stream.data(), stream.size(), &text), 0u);
    ASSERT_NE(text, nullptr);
    // The text is copied first because the caller owns the C buffer and must release it with
    // std::free.
    const std::string got = text;
    std::free(text);
    EXPECT_NE(got.find("FB_PROPERTY_ARCHIVE_PATH=/b/archive.vfi\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("pw 12345"), std::string::npos) << "the password only enciphered";

    EXPECT_EQ(CStubMan::GetFBParamsForScript(stream.data(), stream.size(), nullptr),
              api::kEngBadParam);
    // Another non-null marker: unlike act 565 refusing a record, a failed conversion has to reset
    // its output to null.
    text = reinterpret_cast<char*>(0x1);
    // An empty bag's stream is already 28 bytes of header, so 20 bytes end inside the header.
    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + 20);
    EXPECT_NE(CStubMan::GetFBParamsForScript(cut.data(), cut.size(), &text), 0u);
    EXPECT_EQ(text, nullptr);

    CSmartPtr<IPropertyBag> back;
    ASSERT_EQ(CStubMan::GetPropertyBagFromStream(stream.data(), stream.size(), &back), 0u);
    EXPECT_EQ(back->ReadString(FB::FB_PROPERTY_ARCHIVE_PATH), "/b/archive.vfi");
    // The pointer still holds the bag from the successful read; it must come out empty, so that a
    // failure cannot pass for that earlier bag.
    EXPECT_NE(CStubMan::GetPropertyBagFromStream(cut.data(), cut.size(), &back), 0u);
    EXPECT_FALSE(back);
    EXPECT_EQ(CStubMan::GetPropertyBagFromStream(stream.data(), stream.size(), nullptr),
              api::kFbInvalidPointer);
}

// A step keeps act 561 with a bag pointer; the store turns it into the
// bag's stream, which outlives the bag.
TEST_F(FBActs, StoredStepHoldsTheStream) {
    CSmartPtr<IPropertyBag> bag = BagFromText("FB_PROPERTY_ARCHIVE_PATH=/b/archive.vfi\r\n");
    ASSERT_TRUE(bag);
    const std::vector<uint8_t> stream = StreamOf(bag);
    _STUBACTION a;
    a.actCode = 561;
    // Allocated with new[] because the step owns its parameters: the store puts the stream in
    // their place, and DeleteStubAct frees whatever the step holds at the end.
    a.params = new uint8_t[8];
    a.paramsLength = 8;
    const uint64_t p = uint64_t(uintptr_t(bag.get()));
    // The 8-byte record is the pointer value itself, copied bytewise into the untyped buffer.
    std::memcpy(a.params, &p, 8);
    ASSERT_EQ(CStubMan::SerializeFBInfo(&a), 0u);
    ASSERT_EQ(a.paramsLength, stream.size());
    EXPECT_EQ(std::vector<uint8_t>(a.params, a.params + a.paramsLength), stream);
    // Leaves a.params dangling until the next block is assigned to it below.
    CStubMan::DeleteStubAct(a.actCode, a.params);

    const uint64_t zero = 0;
    // The address is kept in a second variable so that the test can tell a kept block from one
    // replaced by equal bytes.
    uint8_t* held = new uint8_t[8];
    std::memcpy(held, &zero, 8);
    a.params = held;
    a.paramsLength = 8;
    EXPECT_EQ(CStubMan::SerializeFBInfo(&a), api::kEngBadParam) << "null object";
    a.paramsLength = 7;
    EXPECT_EQ(CStubMan::SerializeFBInfo(&a), api::kEngBadParam) << "not 8 bytes";
    EXPECT_EQ(a.params, held) << "a refused store keeps its copy";
    // Both refusals left the block with the step, so it is freed once, here.
    CStubMan::DeleteStubAct(a.actCode, a.params);
    EXPECT_EQ(CStubMan::SerializeFBInfo(nullptr), api::kEngBadParam);
}

}  // namespace
