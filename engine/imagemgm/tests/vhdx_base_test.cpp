/*
 * Tests the VHDX building blocks one layer at a time: checksum, file identifier, headers, region
 * tables, allocators, metadata and parent locator. Structures are planted or written in a
 * temporary image, read back through the managers, and compared with exact offsets, bytes and
 * result codes. The file fixture owns the open image and wraps it in a pass-through whose write
 * budget can run out, so a test can stop an update halfway and look at what is left. The last
 * tests trade images with qemu and libvhdi tools: theirs are read here, and images rewritten or
 * built here are handed to them. A manager borrows the open file, so it has to be finished with
 * before the fixture closes or reopens that file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/vhdx/vhdx_base.h"
#include "testing/tools.h"

namespace {

using imagemgm::GUID;
using imagemgm::IMultiPartFile;
using imagemgm::kErrDamaged;
using namespace imagemgm::VHDX;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// Forwards to a real file; after `writesLeft` writes every further write
// fails, as a device that went away would.
class CutFile final : public IMultiPartFile {
public:
    // The inner file is borrowed. The wrapper never closes or deletes it, so whoever opened the
    // inner file has to keep it open for as long as the wrapper is used.
    explicit CutFile(IMultiPartFile* inner) : m_pInner(inner) {}
    ~CutFile() override = default;

    // Sets how many more writes may pass. With 1, the first write goes through and drops the
    // budget to 0, and the second returns kErrWrite. A negative value never reaches 0, because the
    // countdown runs only while the budget is above 0; -1 therefore lifts the limit again.
    void CutAfter(int writes) { m_writesLeft = writes; }
    int Writes() const { return m_writes; }

    // Reports success without closing the inner file. The fixture holds that pointer itself and
    // closes it, so forwarding the call would close the file twice.
    api::Result Close() override { return api::kOk; }
    api::Result GetSize(uint64_t* size) override { return m_pInner->GetSize(size); }
    api::Result SetSize(const uint64_t& size) override {
        // A spent budget also refuses size changes, but a size change that passes costs nothing:
        // the budget counts WriteBytes calls alone.
        if (m_writesLeft == 0) {
            return api::kErrWrite;
        }
        return m_pInner->SetSize(size);
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override {
        return m_pInner->ReadBytes(offset, buffer, length, done, flags);
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        // The test for 0 has to come before the countdown. The write that brings the budget from 1
        // to 0 is still forwarded, and the next one fails without touching the file.
        if (m_writesLeft == 0) {
            return api::kErrWrite;
        }
        if (m_writesLeft > 0) {
            --m_writesLeft;
        }
        // Counts writes handed to the inner file, whatever their result. Refused writes are left
        // out, so the difference between two readings is the number of writes that were let
        // through.
        ++m_writes;
        return m_pInner->WriteBytes(offset, data, length, done, flags);
    }
    api::Result Flush(uint32_t flags) override { return m_pInner->Flush(flags); }
    api::Result GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        return m_pInner->GetTimes(c, m, a);
    }
    api::Result GetFileInfo(api::FileInfo* info) override { return m_pInner->GetFileInfo(info); }
    api::Result OpenParts(imagemgm::PartNameFn naming, uint32_t* count) override {
        return m_pInner->OpenParts(naming, count);
    }
    api::Result DestroyParts(uint32_t n) override { return m_pInner->DestroyParts(n); }
    uint32_t GetNumberOfParts() override { return m_pInner->GetNumberOfParts(); }
    const char* GetPartPath(uint32_t i) override { return m_pInner->GetPartPath(i); }
    api::Result GetPartInfo(uint32_t i, imagemgm::ImageFileInfo* info) override {
        return m_pInner->GetPartInfo(i, info);
    }
    uint64_t GetMaxPartSize() override { return m_pInner->GetMaxPartSize(); }
    void SetMaxPartSize(uint64_t size) override { m_pInner->SetMaxPartSize(size); }
    void SetHelper(imagemgm::PartNameFn naming) override { m_pInner->SetHelper(naming); }
    uint32_t GetMode() override { return m_pInner->GetMode(); }
    void SetDeleteOnExit(bool remove) override { m_pInner->SetDeleteOnExit(remove); }
    void TraceInfo() override { m_pInner->TraceInfo(); }

private:
    IMultiPartFile* m_pInner;
    int m_writesLeft = -1;
    int m_writes = 0;
};

// Makes GUIDs that differ for different n. The first field carries n whole, the second its low 16
// bits and the last byte its low 8 bits. G(2) prints as 00000002-0002-1234-0102-030405060702, the
// text the vhdiinfo test looks for.
GUID G(uint32_t n) {
    return GUID{
        n, static_cast<uint16_t>(n), 0x1234, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n)}};
}

// Gives UTF-16LE for plain ASCII by putting a zero byte after each character, so "A" becomes 41
// 00. No terminator is added, because locator keys and values are stored by length. Text outside
// ASCII would come out wrong; the test with an accented letter builds its expected bytes by hand.
std::string Utf16(const std::string& ascii) {
    std::string s;
    for (char c : ascii) {
        s += c;
        s += '\0';
    }
    return s;
}

// A view into the string, not a copy. The string must outlive the view, and after a resize the
// view has to be taken again because both pointer and length may be stale.
OpaqueData Opaque(std::string& s) {
    return {s.data(), s.size()};
}

// Gives each test its own temporary directory with one image file in it. Tests plant bytes through
// the raw file and run the code under test on either the raw file or the cut wrapper.
class VhdxFile : public ::testing::Test {
protected:
    void SetUp() override { Reopen(m_path); }
    // The destructor body runs before the members are destroyed, so the file is closed while the
    // engine services and the temporary directory still exist. A test that has already called
    // Close() leaves the pointer null and is skipped here.
    ~VhdxFile() override {
        if (m_pFile != nullptr) {
            m_pFile->Close();
        }
    }

    // Replaces the open file, either by creating a new one or by opening an existing one for
    // reading and writing. The old pointer is closed and set to null first; should the new open
    // fail, the destructor then has no stale pointer to close a second time. Managers initialised
    // on the earlier file must not be used after this.
    void Reopen(const std::string& path, bool create = true) {
        if (m_pFile != nullptr) {
            m_pFile->Close();
            m_pFile = nullptr;
        }
        api::Result r =
            create ? imagemgm::CreateImageFileEx(m_env.mm, m_env.log, &m_env.files, path.c_str(), 0,
                                                 &m_pFile)
                   : imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, path.c_str(),
                                               api::kFileRead | api::kFileWrite, &m_pFile);
        ASSERT_EQ(r, api::kOk);
        // Each opening gets a fresh wrapper with no limit and a write count of 0. Earlier wrappers
        // stay in the vector but point at a closed file, which is why Cut() hands out the last
        // one.
        m_cut.emplace_back(new CutFile(m_pFile));
    }
    void Close() {
        m_pFile->Close();
        m_pFile = nullptr;
    }
    // Returns what was really read: the string is cut to the reported byte count. A comparison
    // with an expected string therefore fails if the file ends too early, instead of matching
    // padding.
    std::string Get(uint64_t offset, size_t length) {
        std::string s(length, '\0');
        size_t done = 0;
        EXPECT_EQ(m_pFile->ReadBytes(offset, s.data(), length, &done, 0), api::kOk);
        s.resize(done);
        return s;
    }
    void Put(uint64_t offset, const void* data, size_t length) {
        size_t done = 0;
        ASSERT_EQ(m_pFile->WriteBytes(offset, data, length, &done, 0), api::kOk);
    }
    template <class T>
    void PutRecord(uint64_t offset, T record) {
        CorrectEndianes(record);
        Put(offset, &record, sizeof(record));
    }
    CutFile* Cut() { return m_cut.back().get(); }

    TempDir m_dir;
    EngineServices m_env;
    // Built from m_dir, so m_dir has to stay declared above it; members are initialised in the
    // order of their declaration.
    std::string m_path = m_dir / "t.vhdx";
    IMultiPartFile* m_pFile = nullptr;
    std::vector<std::unique_ptr<CutFile>> m_cut;
};

// ---- CRC-32C ---------------------------------------------------------------------

TEST(VhdxCrc32c, KnownVectorsAndSkipRange) {
    // The digits 1 to 9 are the customary check input for CRCs, and 0xE3069283 is the published
    // CRC-32C result for them. It is reused below for the empty skip range and for the checksum
    // taken in two parts.
    const char* text = "123456789";
    EXPECT_EQ(CalulateCrc32cCheckSumm(text, 9, nullptr, 0, 0), 0xE3069283u);
    // The iSCSI vectors: 32 bytes of zeros and of 0xFF.
    std::string zeros(32, '\0');
    std::string ones(32, '\xff');
    EXPECT_EQ(CalulateCrc32cCheckSumm(zeros.data(), 32, nullptr, 0, 0), 0x8A9136AAu);
    EXPECT_EQ(CalulateCrc32cCheckSumm(ones.data(), 32, nullptr, 0, 0), 0x62A8AB43u);
    // A skipped range counts as zeros wherever it lies, also where it runs
    // past the end.
    for (size_t at : {size_t{0}, size_t{5}, size_t{28}, size_t{30}}) {
        // The expected value comes from a copy in which the skipped bytes are really zero. At 28
        // the range 28..31 just fits and four bytes are cleared. At 30 it would reach 34, so only
        // the two bytes up to 32 are cleared, and the checksum must not look beyond the buffer.
        std::string expect = ones;
        std::memset(expect.data() + at, 0, at + 4 <= 32 ? 4 : 32 - at);
        EXPECT_EQ(CalulateCrc32cCheckSumm(ones.data(), 32, ones.data() + at, 4, 0),
                  CalulateCrc32cCheckSumm(expect.data(), 32, nullptr, 0, 0))
            << at;
    }
    // A skip length of 0 skips nothing, even with a pointer that lies inside the data.
    EXPECT_EQ(CalulateCrc32cCheckSumm(text, 9, text, 0, 0), 0xE3069283u);
    // The last argument continues an earlier checksum. The result for "1234" passed in with
    // "56789" equals the checksum of all nine digits, so data can be fed in pieces.
    uint32_t part = CalulateCrc32cCheckSumm(text, 4, nullptr, 0, 0);
    EXPECT_EQ(CalulateCrc32cCheckSumm(text + 4, 5, nullptr, 0, part), 0xE3069283u);
}

// ---- file identifier --------------------------------------------------------------

TEST_F(VhdxFile, FileIdentifierRoundTripAndForeignFile) {
    FileIdentifierManager ids(m_env.mm, m_env.log);
    FileIdentifier id;
    // Before Init there is no file to read from, and that is reported as a bad call, unlike the
    // "not a VHDX file" answer given once a file is attached.
    EXPECT_EQ(ids.Read(id), api::kErrInvalid);
    ASSERT_EQ(ids.Init(m_pFile), api::kOk);
    // An empty file and one with another signature are not VHDX files.
    EXPECT_EQ(ids.Read(id), api::kErrNotImplemented);
    // Differs from the real signature in the last byte alone, so a comparison of fewer than eight
    // bytes would let it through. The 600 bytes of padding that follow make the file longer than
    // the 520-byte record, so the refusal comes from the signature and not from a short read.
    Put(0, "vhdxfilX", 8);
    std::string pad(600, 'x');
    Put(8, pad.data(), pad.size());
    EXPECT_EQ(ids.Read(id), api::kErrNotImplemented);

    // Clears the record as a whole so that the byte comparison further down has defined contents
    // everywhere, including the unused tail of the creator text. The cleared record has no
    // signature, and Write refuses it.
    std::memset(&id, 0, sizeof(id));
    EXPECT_EQ(ids.Write(id), api::kErrInvalid);
    std::memcpy(id.signature, "vhdxfile", 8);
    const char16_t creator[] = u"orv test";
    for (size_t i = 0; creator[i] != 0; ++i) {
        id.creator[i] = creator[i];
    }
    ASSERT_EQ(ids.Write(id), api::kOk);
    FileIdentifier back;
    ASSERT_EQ(ids.Read(back), api::kOk);
    EXPECT_EQ(std::memcmp(&id, &back, sizeof(id)), 0);
    // The creator text starts right after the 8 signature bytes and is stored as UTF-16LE. The
    // explicit length 4 is needed because the expected string contains zero bytes.
    EXPECT_EQ(Get(8, 4), std::string("o\0r\0", 4));
    // Bytes after the 520 are left alone.
    EXPECT_EQ(Get(520, 4), "xxxx");
    EXPECT_EQ(ids.TraceInfo(), api::kOk);
}

// ---- headers ----------------------------------------------------------------------

struct SlotState {
    bool present;  // false: the slot holds a damaged copy
    uint64_t sequence;
};

// Writes a header to one slot directly, valid or with a broken checksum.
void PlantHeader(VhdxFile* t, IMultiPartFile* file, HeaderManager::HeaderId id, SlotState s,
                 uint32_t marker) {
    Header h = {};
    h.sequenceNumber = s.sequence;
    // logLength serves as a label here. It has no influence on which copy is chosen, so a test can
    // plant 0 in one slot and 1 in the other and tell from the header it gets back which slot it
    // came from.
    h.logLength = marker;
    // This manager is never given a file; it is used just to fill in the header fields and the
    // checksum.
    HeaderManager hm(nullptr, nullptr);
    hm.CorrectHeader(&h);
    if (!s.present) {
        // Flipping one bit after the checksum was computed spoils the checksum and leaves
        // everything else as in a good header. The sequence number stays readable, which lets
        // tests show that a high number in a damaged copy is ignored.
        h.checksum ^= 1;
    }
    CorrectEndianes(h);
    size_t done = 0;
    ASSERT_EQ(
        file->WriteBytes(HeaderManager::m_sHeadersAllocationInfo[id], &h, sizeof(h), &done, 0),
        api::kOk);
    (void)t;
}

TEST_F(VhdxFile, ActiveHeaderIsTheNewestValidCopy) {
    struct Case {
        SlotState h0, h1;
        api::Result result;
        uint32_t picked;  // marker of the copy returned
    };
    // The higher sequence number wins, but only among valid copies: with a damaged 99 in slot 0
    // and a valid 3 in slot 1, slot 1 is returned. Equal numbers go to slot 1. When neither copy
    // is valid the result is kErrDamaged, and the picked column is not looked at.
    const Case cases[] = {
        {{true, 7}, {true, 9}, api::kOk, 1},      {{true, 9}, {true, 7}, api::kOk, 0},
        {{true, 5}, {true, 5}, api::kOk, 1},  // equal: header 1
        {{false, 99}, {true, 3}, api::kOk, 1},    {{true, 3}, {false, 99}, api::kOk, 0},
        {{false, 1}, {false, 2}, kErrDamaged, 0},
    };
    HeaderManager hm(m_env.mm, m_env.log);
    ASSERT_EQ(hm.Init(m_pFile), api::kOk);
    for (const Case& c : cases) {
        PlantHeader(this, m_pFile, HeaderManager::kHeader0, c.h0, 0);
        PlantHeader(this, m_pFile, HeaderManager::kHeader1, c.h1, 1);
        Header out = {};
        EXPECT_EQ(hm.ReadActiveHeader(&out), c.result) << c.h0.sequence << "/" << c.h1.sequence;
        if (c.result == api::kOk) {
            EXPECT_EQ(out.logLength, c.picked) << c.h0.sequence << "/" << c.h1.sequence;
        }
    }
}

TEST_F(VhdxFile, HeaderValidityIgnoresLogVersionOnly) {
    HeaderManager hm(m_env.mm, m_env.log);
    ASSERT_EQ(hm.Init(m_pFile), api::kOk);
    struct Case {
        const char* what;
        void (*spoil)(Header&);
        bool valid;
    };
    const Case cases[] = {
        {"log version 5", [](Header& h) { h.logVersion = 5; }, true},
        {"version 2", [](Header& h) { h.version = 2; }, false},
        {"signature", [](Header& h) { h.signature = 0x64616569; }, false},
        {"reserved byte", [](Header& h) { h.reserved[4000] = 1; }, false},  // checksum
    };
    for (const Case& c : cases) {
        Header h = {};
        h.sequenceNumber = 4;
        hm.CorrectHeader(&h);
        c.spoil(h);
        if (c.valid) {
            // Recomputed over the spoiled fields, as a writer would have.
            Header disk = h;
            // The checksum is defined over the header with its own field set to zero, so the field
            // is cleared in a copy before computing. Without this recomputation the changed log
            // version would be refused for its checksum, and the case would say nothing about the
            // version.
            disk.checksum = 0;
            h.checksum = CalulateCrc32cCheckSumm(&disk, sizeof(disk), nullptr, 0, 0);
        }
        CorrectEndianes(h);
        // 0x20000 is the place of header 1, the slot read back below.
        Put(0x20000, &h, sizeof(h));
        Header out;
        // Starts out as the opposite of the expected answer, so a call that forgets to set it is
        // noticed.
        bool valid = !c.valid;
        // A damaged header is not an error of this call. It returns kOk and puts its verdict in
        // the flag, while an error code is kept for bad arguments such as the slot id 2 or the
        // null output tried after the loop.
        ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader1, &out, valid), api::kOk);
        EXPECT_EQ(valid, c.valid) << c.what;
    }
    Header out;
    bool valid = false;
    EXPECT_EQ(hm.ReadSpecifiedHeader(static_cast<HeaderManager::HeaderId>(2), &out, valid),
              api::kErrInvalid);
    EXPECT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader0, nullptr, valid), api::kErrInvalid);
    EXPECT_EQ(hm.TryToRestore(), api::kErrNotSupported);
}

TEST_F(VhdxFile, WriteHeaderSequenceRule) {
    struct Case {
        const char* what;
        SlotState h0, h1;
        bool create;
        api::Result result;
        uint64_t after0, after1;        // sequence numbers afterwards
        HeaderManager::HeaderId first;  // the slot written first
    };
    // An update writes the slot that is not active first, with the active number plus 1, and then
    // the active slot with plus 2. For 7/9 slot 1 is active, so slot 0 becomes 10 and slot 1
    // becomes 11. For 4/4 slot 1 counts as active, giving 5 and 6. A damaged 50 is ignored, so
    // 50/9 also ends as 10/11. With create set, two invalid slots are acceptable and numbering
    // starts at 1; without it they are refused.
    const Case cases[] = {
        {"7/9", {true, 7}, {true, 9}, false, api::kOk, 10, 11, HeaderManager::kHeader0},
        {"9/7", {true, 9}, {true, 7}, false, api::kOk, 11, 10, HeaderManager::kHeader1},
        {"equal", {true, 4}, {true, 4}, false, api::kOk, 5, 6, HeaderManager::kHeader0},
        {"new file", {false, 0}, {false, 0}, true, api::kOk, 1, 2, HeaderManager::kHeader0},
        {"0 damaged", {false, 50}, {true, 9}, false, api::kOk, 10, 11, HeaderManager::kHeader0},
        {"1 damaged", {true, 9}, {false, 50}, false, api::kOk, 11, 10, HeaderManager::kHeader1},
        {"both damaged", {false, 3}, {false, 4}, false, kErrDamaged, 0, 0, HeaderManager::kHeader0},
    };
    for (const Case& c : cases) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (cut ? " cut" : ""));
            PlantHeader(this, m_pFile, HeaderManager::kHeader0, c.h0, 0);
            PlantHeader(this, m_pFile, HeaderManager::kHeader1, c.h1, 0);
            // 0x11000 bytes from 0x10000 span both slots: header 0 at the start and the 4 KiB of
            // header 1 at 0x20000. A refused update must leave this whole range as it was.
            const std::string before = Get(0x10000, 0x11000);
            HeaderManager hm(m_env.mm, m_env.log);
            ASSERT_EQ(hm.Init(Cut()), api::kOk);
            // A budget of one write lets the first slot land and stops the second, as a crash
            // between the two would. The slots were planted through the raw file, so planting does
            // not use up the budget.
            Cut()->CutAfter(cut ? 1 : -1);
            Header h = {};
            h.logGuid = G(7);
            h.logOffset = 0x100000;
            h.logLength = 0x100000;
            api::Result r = hm.WriteHeader(&h, c.create);
            // The limit is lifted at once, before any branch can leave this round, so that the
            // next round starts without one.
            Cut()->CutAfter(-1);
            if (c.result != api::kOk) {
                // The refusal is expected in the cut round too. It is made before anything is
                // written, so the budget plays no part.
                EXPECT_EQ(r, c.result);
                EXPECT_TRUE(Get(0x10000, 0x11000) == before);
                continue;
            }
            EXPECT_EQ(r, cut ? api::kErrWrite : api::kOk);
            Header s[2];
            bool valid[2];
            ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader0, &s[0], valid[0]), api::kOk);
            ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader1, &s[1], valid[1]), api::kOk);
            const int first = c.first;
            const int other = 1 - first;
            ASSERT_TRUE(valid[first]);
            // In the cut round this is the single slot that changed. For 7/9 it is slot 0, now 10,
            // and slot 1 still holds a valid 9.
            EXPECT_EQ(s[first].sequenceNumber, first == 0 ? c.after0 : c.after1);
            EXPECT_TRUE(GuidEqual(s[first].logGuid, G(7)));
            if (cut) {
                // The other slot is as it was, and a valid header is still
                // there to open with.
                const SlotState& was = other == 0 ? c.h0 : c.h1;
                // A new file had no valid slot before, so after the cut the other slot is still
                // invalid and the header just written is the one to open with. In the other cases
                // the untouched slot keeps the state it was planted with.
                EXPECT_EQ(valid[other], was.present);
                Header active;
                EXPECT_EQ(hm.ReadActiveHeader(&active), api::kOk);
            } else {
                ASSERT_TRUE(valid[other]);
                EXPECT_EQ(s[other].sequenceNumber, other == 0 ? c.after0 : c.after1);
                // The caller's header comes back holding the copy written last, the one with the
                // higher number. It can therefore be changed and passed in again without reading
                // the file first, and it matches the active header on disk byte for byte.
                EXPECT_EQ(h.sequenceNumber, std::max(c.after0, c.after1));
                Header active;
                ASSERT_EQ(hm.ReadActiveHeader(&active), api::kOk);
                EXPECT_EQ(std::memcmp(&active, &h, sizeof(h)), 0);
                EXPECT_EQ(active.logLength, 0x100000u);
            }
        }
    }
}

TEST_F(VhdxFile, WriteSpecifiedHeaderNeedsAValidHeader) {
    HeaderManager hm(m_env.mm, m_env.log);
    ASSERT_EQ(hm.Init(m_pFile), api::kOk);
    Header h = {};
    h.sequenceNumber = 3;
    // A sequence number alone does not make a header. This call does not repair what it is given,
    // so CorrectHeader has to run first; it fills in what is missing and returns the checksum it
    // stored.
    EXPECT_EQ(hm.WriteSpecifiedHeader(HeaderManager::kHeader0, &h), api::kErrInvalid);
    uint32_t crc = hm.CorrectHeader(&h);
    EXPECT_EQ(crc, h.checksum);
    EXPECT_TRUE(HeaderManager::IsValid(h));
    ASSERT_EQ(hm.WriteSpecifiedHeader(HeaderManager::kHeader1, &h), api::kOk);
    Header out;
    bool valid = false;
    ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader1, &out, valid), api::kOk);
    EXPECT_TRUE(valid);
    EXPECT_EQ(out.sequenceNumber, 3u);
    EXPECT_EQ(Get(0x20000, 4), "head");
    EXPECT_EQ(hm.TraceInfo(), api::kOk);
}

// ---- region tables -------------------------------------------------------------------

RegionTableEntry Region(const GUID& g, uint64_t offset, uint32_t length, uint32_t flags = 1) {
    // The default flag value 1 is the required bit, the one flag that survives being stored.
    return {g, offset, length, flags};
}

TEST_F(VhdxFile, RegionTablesRoundTripInReverseOrder) {
    {
        // Starts with empty tables, so the empty file is not read. Nothing reaches the file until
        // Flush, which writes both copies. The block ends this object before the tables are
        // checked on disk.
        RegionTableComposite rt(m_env.mm, m_env.log);
        ASSERT_EQ(rt.Init(m_pFile, true), api::kOk);
        ASSERT_EQ(rt.SetRegionLocation(REGION_TBL_ENTRY_GUID_BAT,
                                       Region(REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, kMiB)),
                  api::kOk);
        ASSERT_EQ(rt.SetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA,
                                       Region(REGION_TBL_ENTRY_GUID_METADATA, 3 * kMiB, kMiB)),
                  api::kOk);
        // Only the required bit of the flags is kept.
        ASSERT_EQ(rt.SetRegionLocation(REGION_TBL_ENTRY_GUID_BAT,
                                       Region(G(1), 4 * kMiB, 2 * kMiB, 0xFFFFFFFF)),
                  api::kOk);
        // 0x180000 is 1.5 MiB, and regions have to start on a whole MiB. The refused entry leaves
        // no trace: the tables below hold two entries, not three.
        EXPECT_EQ(rt.SetRegionLocation(G(2), Region(G(2), 0x180000, kMiB)), api::kErrInvalid);
        ASSERT_EQ(rt.Flush(), api::kOk);
    }
    // Looks at each copy on its own with the low-level reader, so a fault in one copy cannot hide
    // behind the other.
    for (uint64_t table : {kRegionTable1Offset, kRegionTable2Offset}) {
        RegionTableManager m(m_env.mm, m_env.log);
        ASSERT_EQ(m.Init(m_pFile, table), api::kOk);
        RegionTableHeader h;
        ASSERT_EQ(m.ReadRegionTableHeader(h), api::kOk);
        EXPECT_EQ(h.entryCount, 2u);
        uint32_t crc = 0;
        ASSERT_EQ(m.CalculateChecksummOverWholeTable(crc), api::kOk);
        EXPECT_EQ(crc, h.checksum);
        RegionTableEntry e;
        ASSERT_EQ(m.ReadRegionTableEntry(0, e), api::kOk);  // the last one added
        EXPECT_TRUE(GuidEqual(e.guid, REGION_TBL_ENTRY_GUID_METADATA));
        ASSERT_EQ(m.ReadRegionTableEntry(1, e), api::kOk);
        // The second BAT call replaced the first entry, keeping its place in the table. The entry
        // passed in carried G(1), yet the stored GUID is that of the BAT: the first argument
        // decides the name, the entry supplies offset, length and flags.
        EXPECT_TRUE(GuidEqual(e.guid, REGION_TBL_ENTRY_GUID_BAT));
        EXPECT_EQ(e.fileOffset, 4 * kMiB);
        EXPECT_EQ(e.length, 2 * kMiB);
        EXPECT_EQ(e.flags, 1u);
        uint32_t index = 9;
        ASSERT_EQ(m.LookupEntry(REGION_TBL_ENTRY_GUID_BAT, index), api::kOk);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(m.LookupEntry(G(3), index), api::kErrNothing);
        // A table holds at most 2047 entries, so 2046 is the last usable index and 2047 is refused
        // for reading and writing alike. The same limit makes a header with a count of 2048
        // invalid below.
        EXPECT_EQ(m.ReadRegionTableEntry(2047, e), api::kErrInvalid);
        EXPECT_EQ(m.WriteRegionTableEntry(2047, e), api::kErrInvalid);
        EXPECT_EQ(m.WriteRegionTableHeader({0, 0, 1, 0}), api::kErrInvalid);
        EXPECT_EQ(m.WriteRegionTableHeader({kRegionTableSignature, 0, 2048, 0}), api::kErrInvalid);
    }
    RegionTableManager bad(m_env.mm, m_env.log);
    // One byte off the aligned table offset is refused; the second call shows the same for a
    // missing file.
    EXPECT_EQ(bad.Init(m_pFile, 0x30001), api::kErrInvalid);
    EXPECT_EQ(bad.Init(nullptr, 0x30000), api::kErrInvalid);

    RegionTableComposite rt(m_env.mm, m_env.log);
    ASSERT_EQ(rt.Init(m_pFile, false), api::kOk);
    RegionTableEntry e;
    ASSERT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA, e), api::kOk);
    EXPECT_EQ(e.fileOffset, 3 * kMiB);
    EXPECT_EQ(rt.GetRegionLocation(G(5), e), api::kErrNothing);
    GUID types[4];
    uint32_t count = 0;
    ASSERT_EQ(rt.GetExistedRegionsTypes(types, 4, count), api::kOk);
    ASSERT_EQ(count, 2u);
    // Read back, the list is the reverse of the file.
    EXPECT_TRUE(GuidEqual(types[0], REGION_TBL_ENTRY_GUID_BAT));
    EXPECT_TRUE(GuidEqual(types[1], REGION_TBL_ENTRY_GUID_METADATA));
    // With no array and a capacity of 0 the call just reports how many regions there are, which
    // lets a caller size its array first.
    ASSERT_EQ(rt.GetExistedRegionsTypes(nullptr, 0, count), api::kOk);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(rt.TraceInfo(), api::kOk);
}

// A table of `entries` at `offset` with a correct checksum over 64 KiB.
void PlantRegionTable(VhdxFile* t, IMultiPartFile* file, uint64_t offset,
                      const std::vector<RegionTableEntry>& entries, uint32_t count) {
    std::string table(kRegionTableSize, '\0');
    // The count is given separately from the entries, so a table can claim more entries than it
    // holds or leave some beyond its count. The checksum is correct either way, so a refusal
    // cannot be blamed on it.
    RegionTableHeader h = {kRegionTableSignature, 0, count, 0};
    CorrectEndianes(h);
    std::memcpy(table.data(), &h, sizeof(h));
    for (size_t i = 0; i < entries.size(); ++i) {
        RegionTableEntry e = entries[i];
        CorrectEndianes(e);
        // The header takes 16 bytes and each entry 32, so entry 0 lies at 16 and entry 1 at 48.
        std::memcpy(table.data() + 16 + 32 * i, &e, sizeof(e));
    }
    // Computed while the checksum field at offset 4 is still zero, as the format requires, and
    // stored afterwards. The bytes are laid out by hand, lowest first, so the table is right on
    // any host.
    uint32_t crc = CalulateCrc32cCheckSumm(table.data(), table.size(), nullptr, 0, 0);
    uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                     static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    std::memcpy(table.data() + 4, le, 4);
    size_t done = 0;
    ASSERT_EQ(file->WriteBytes(offset, table.data(), table.size(), &done, 0), api::kOk);
    (void)t;
}

TEST_F(VhdxFile, RegionTableReadRefusesBadTables) {
    const RegionTableEntry bat = Region(REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, kMiB);
    const RegionTableEntry meta = Region(REGION_TBL_ENTRY_GUID_METADATA, 3 * kMiB, kMiB);
    struct Case {
        const char* what;
        std::vector<RegionTableEntry> entries;
        uint32_t count;
        api::Result result;
    };
    // Each case breaks one rule. 0x180000 and 0x280000 are 1.5 and 2.5 MiB, not whole MiB. The
    // offset at the top is 2^64 minus 1 MiB: it is aligned, but adding its length of 1 MiB wraps
    // to 0, so a plain end check would accept it. In the last case both entries are good by
    // themselves and the repeated GUID is the fault.
    const Case cases[] = {
        {"good", {bat, meta}, 2, api::kOk},
        {"length 1.5 MiB", {bat, Region(G(1), 3 * kMiB, 0x180000)}, 2, kErrDamaged},
        {"length 0", {bat, Region(G(1), 3 * kMiB, 0)}, 2, kErrDamaged},
        {"offset 0", {Region(G(1), 0, kMiB), meta}, 2, kErrDamaged},
        {"offset not MiB", {Region(G(1), 0x280000, kMiB), meta}, 2, kErrDamaged},
        {"offset at the top", {Region(G(1), ~uint64_t{0} - kMiB + 1, kMiB)}, 1, kErrDamaged},
        // Entries beyond the count are not read.
        {"garbage past count", {bat, Region(G(1), 0, 0)}, 1, api::kOk},
        {"count 2048", {bat}, 2048, kErrDamaged},
        {"bat twice", {bat, Region(REGION_TBL_ENTRY_GUID_BAT, 4 * kMiB, kMiB)}, 2, kErrDamaged},
    };
    for (const Case& c : cases) {
        // Both copies get the same contents, so the result depends on the table itself and not on
        // a difference between copies.
        PlantRegionTable(this, m_pFile, kRegionTable1Offset, c.entries, c.count);
        PlantRegionTable(this, m_pFile, kRegionTable2Offset, c.entries, c.count);
        RegionTableComposite rt(m_env.mm, m_env.log);
        EXPECT_EQ(rt.Init(m_pFile, false), c.result) << c.what;
        uint32_t count = 7;
        if (c.result != api::kOk) {
            // A failed read leaves the copy empty.
            RegionTableEntry e;
            EXPECT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_BAT, e), api::kErrNothing);
        } else {
            ASSERT_EQ(rt.GetExistedRegionsTypes(nullptr, 0, count), api::kOk);
            EXPECT_EQ(count, c.count) << c.what;
        }
    }
    // The checksum covers the whole 64 KiB: a byte beyond the last entry counts.
    PlantRegionTable(this, m_pFile, kRegionTable1Offset, {bat, meta}, 2);
    PlantRegionTable(this, m_pFile, kRegionTable2Offset, {bat, meta}, 2);
    // Two entries end at byte 80, so the last byte of the table belongs to no entry. Changing it
    // in the first copy still breaks the checksum, and one bad copy is enough to make Init fail
    // although the second is good.
    Put(kRegionTable1Offset + kRegionTableSize - 1, "\x01", 1);
    RegionTableComposite rt(m_env.mm, m_env.log);
    EXPECT_EQ(rt.Init(m_pFile, false), kErrDamaged);
    Put(kRegionTable1Offset + kRegionTableSize - 1, "\x00", 1);
    // The same object can be initialised again after a failure, once the byte is put back.
    EXPECT_EQ(rt.Init(m_pFile, false), api::kOk);
    Put(kRegionTable1Offset, "regj", 4);
    EXPECT_EQ(rt.Init(m_pFile, false), kErrDamaged);
}

TEST_F(VhdxFile, RegionTableCopiesMustAgree) {
    const RegionTableEntry bat = Region(REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, kMiB);
    const RegionTableEntry meta = Region(REGION_TBL_ENTRY_GUID_METADATA, 3 * kMiB, kMiB);
    struct Case {
        const char* what;
        std::vector<RegionTableEntry> second;
        api::Result batResult, typesResult;
    };
    // Init checks each copy by itself and accepts two that differ; the comparison is made when
    // something is asked for. A lookup compares the entries found under the GUID, so order does
    // not matter, but a moved offset or another flag does. The list of types is compared position
    // by position, so swapped entries break it while a moved BAT does not. An entry missing from
    // one copy is reported as absent by the lookup.
    const Case cases[] = {
        {"same", {bat, meta}, api::kOk, api::kOk},
        {"order differs", {meta, bat}, api::kOk, kErrDamaged},
        {"bat moved",
         {Region(REGION_TBL_ENTRY_GUID_BAT, 5 * kMiB, kMiB), meta},
         kErrDamaged,
         api::kOk},
        {"flags differ",
         {Region(REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, kMiB, 0), meta},
         kErrDamaged,
         api::kOk},
        {"bat missing", {meta}, api::kErrNothing, kErrDamaged},
    };
    for (const Case& c : cases) {
        PlantRegionTable(this, m_pFile, kRegionTable1Offset, {bat, meta}, 2);
        PlantRegionTable(this, m_pFile, kRegionTable2Offset, c.second,
                         static_cast<uint32_t>(c.second.size()));
        RegionTableComposite rt(m_env.mm, m_env.log);
        ASSERT_EQ(rt.Init(m_pFile, false), api::kOk) << c.what;
        RegionTableEntry e;
        EXPECT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_BAT, e), c.batResult) << c.what;
        GUID types[4];
        uint32_t count = 0;
        EXPECT_EQ(rt.GetExistedRegionsTypes(types, 4, count), c.typesResult) << c.what;
    }
}

// ---- allocators ----------------------------------------------------------------------

TEST(VhdxAllocator, MutualOrientationIsSymmetric) {
    struct Case {
        uint64_t sa, la, sb, lb;
        uint32_t expect;
    };
    // The result places B relative to A: 0 means they overlap, 1 that B lies after A, 2 that B
    // lies before A, and 3 that one of them is empty. Ranges exclude their end, so 90+10 against
    // 100+10 merely touches and gives 2, while 91+10 reaches byte 100 and gives 0. The rows near
    // the top of the 64-bit range make sure that no sum wraps.
    const Case cases[] = {
        {100, 10, 50, 0, 3},
        {100, 0, 50, 10, 3},
        {100, 10, 50, 10, 2},
        {100, 10, 90, 10, 2},  // B ends exactly where A starts
        {100, 10, 110, 5, 1},  // B starts exactly where A ends
        {100, 10, 91, 10, 0},
        {100, 10, 109, 10, 0},
        {100, 10, 0, 1000, 0},
        {0, ~uint64_t{0}, 5, 5, 0},
        {~uint64_t{0} - 10, 10, 0, ~uint64_t{0} - 10, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AbstractAllocator::CalculateMutualOrientation(c.sa, c.la, c.sb, c.lb), c.expect)
            << c.sa << "+" << c.la << " vs " << c.sb << "+" << c.lb;
    }
}

TEST(VhdxAllocator, ReserveAllocateFree) {
    EngineServices env;
    AbstractAllocator a(env.mm, env.log);
    uint64_t at = 0;
    EXPECT_EQ(a.Init(0, 0), api::kErrInvalid);
    // The area is [1000, 2000), given as base and length.
    ASSERT_EQ(a.Init(1000, 1000), api::kOk);
    // The first allocation in an empty area goes to its base.
    ASSERT_EQ(a.Allocate(100, at, false), api::kOk);
    EXPECT_EQ(at, 1000u);
    // Drops the allocations but keeps the area; the reservations below work without another Init.
    a.Clear();
    struct Reserve {
        uint64_t start, length;
        api::Result result;
    };
    // The order of the rows matters, since each successful reservation stays in force for the ones
    // after it. 1599+2 covers bytes 1599 and 1600 and so hits two neighbouring ranges, and the
    // last row would end at 4 after wrapping around.
    const Reserve reserves[] = {
        {1500, 100, api::kOk},         {1400, 100, api::kOk},        // ends where the first begins
        {1600, 50, api::kOk},                                        // starts where the first ends
        {1450, 100, api::kErrInvalid},                               // overlaps
        {1599, 2, api::kErrInvalid},   {999, 10, api::kErrInvalid},  // before the area
        {1950, 51, api::kErrInvalid},                                // past its end
        {1950, 50, api::kOk},                                        // up to its end
        {1700, 0, api::kErrInvalid},   {~uint64_t{0} - 5, 10, api::kErrInvalid},
    };
    for (const Reserve& r : reserves) {
        EXPECT_EQ(a.ReserveSubarea(r.start, r.length), r.result) << r.start << "+" << r.length;
    }
    // Used: [1400,1650) and [1950,2000). The gap before 1400 is not used;
    // first fit after the first range.
    ASSERT_EQ(a.Allocate(300, at, false), api::kOk);
    // The gap [1650, 1950) is exactly 300 long and is filled completely.
    EXPECT_EQ(at, 1650u);
    // Nothing is free from 1400 to the end now. [1000, 1400) is unused, but the search never looks
    // below the first range, so even one byte is refused.
    EXPECT_EQ(a.Allocate(1, at, false), api::kErrInvalid);
    // A range is found by its start. 1651 lies inside the range that begins at 1650, but no range
    // starts there.
    EXPECT_EQ(a.Free(1651, 1), api::kErrInvalid);
    // A length of 0 releases the whole range that starts here. The allocation after it shows this
    // by getting all 100 bytes at 1500 back.
    ASSERT_EQ(a.Free(1500, 0), api::kOk);
    ASSERT_EQ(a.Allocate(100, at, false), api::kOk);
    EXPECT_EQ(at, 1500u);
}

TEST_F(VhdxFile, FileAllocatorGrowsTheFileInWholeMiB) {
    FileAllocator fa(m_env.mm, m_env.log);
    uint64_t at = 0;
    EXPECT_EQ(fa.Allocate(kMiB, at, false), api::kErrInvalid);
    EXPECT_EQ(fa.Free(0, kMiB), api::kErrInvalid);
    EXPECT_EQ(fa.Init(nullptr), api::kErrInvalid);
    ASSERT_EQ(fa.Init(m_pFile), api::kOk);
    EXPECT_EQ(fa.Allocate(0x180000, at, false), api::kErrInvalid);
    EXPECT_EQ(fa.Allocate(0, at, false), api::kErrInvalid);
    // 0x100200 is 1 MiB plus 512 bytes. New space is taken at the end of the file, and an end that
    // is not on a whole MiB would give unaligned blocks, so the file is treated as damaged.
    ASSERT_EQ(m_pFile->SetSize(0x100200), api::kOk);
    EXPECT_EQ(fa.Allocate(kMiB, at, false), kErrDamaged);
    ASSERT_EQ(m_pFile->SetSize(kMiB), api::kOk);
    // The file is 1 MiB long, so the block starts there and the file grows to 3 MiB. The last
    // argument asks for the new space to be filled with zeros.
    ASSERT_EQ(fa.Allocate(2 * kMiB, at, true), api::kOk);
    EXPECT_EQ(at, kMiB);
    uint64_t size = 0;
    ASSERT_EQ(m_pFile->GetSize(&size), api::kOk);
    EXPECT_EQ(size, 3 * kMiB);
    EXPECT_TRUE(Get(kMiB, 2 * kMiB) == std::string(2 * kMiB, '\0'));
    EXPECT_EQ(fa.Free(at, kMiB), api::kOk);
    // A second file can be the one that grows; the zeros go through the first.
    TempDir other;
    IMultiPartFile* sizeFile = nullptr;
    ASSERT_EQ(imagemgm::CreateImageFileEx(m_env.mm, m_env.log, &m_env.files, (other / "s").c_str(),
                                          0, &sizeFile),
              api::kOk);
    FileAllocator two(m_env.mm, m_env.log);
    ASSERT_EQ(two.Init(Cut(), sizeFile), api::kOk);
    // The wrapper's count may already be above 0, so the count before the call is subtracted.
    const int writes = Cut()->Writes();
    ASSERT_EQ(two.Allocate(kMiB, at, true), api::kOk);
    // The place comes from the second file, which is empty, and not from the 3 MiB image.
    EXPECT_EQ(at, 0u);
    // The zeros are written in pieces of 8 KiB, so 1 MiB takes 128 writes.
    EXPECT_EQ(Cut()->Writes() - writes, static_cast<int>(kMiB / 8192));
    ASSERT_EQ(sizeFile->GetSize(&size), api::kOk);
    EXPECT_EQ(size, kMiB);
    // This file is not a member of the fixture, so it has to be closed here, before its directory
    // goes away at the end of the test.
    sizeFile->Close();
}

// ---- metadata ------------------------------------------------------------------------

constexpr uint64_t kRegion = kMiB;

MetadataTableEntry Item(const GUID& g, uint32_t offset, uint32_t length, uint32_t flags) {
    return {g, offset, length, flags, 0};
}

void PlantMetadataTable(VhdxFile* t, IMultiPartFile* file,
                        const std::vector<MetadataTableEntry>& entries, uint16_t count) {
    std::string table(kMetadataTableSize, '\0');
    MetadataTableHeader h = {};
    std::memcpy(h.signature, "metadata", 8);
    h.entryCount = count;
    CorrectEndianes(h);
    std::memcpy(table.data(), &h, sizeof(h));
    for (size_t i = 0; i < entries.size(); ++i) {
        MetadataTableEntry e = entries[i];
        CorrectEndianes(e);
        // Header and entries are 32 bytes each, so entry 0 lies at 32 and entry 1 at 64. Unlike
        // the region table, this table has no checksum to fill in.
        std::memcpy(table.data() + 32 + 32 * i, &e, sizeof(e));
    }
    size_t done = 0;
    ASSERT_EQ(file->WriteBytes(kRegion, table.data(), table.size(), &done, 0), api::kOk);
    (void)t;
}

TEST_F(VhdxFile, MetadataPlacementInPlaceAndMoves) {
    ASSERT_EQ(m_pFile->SetSize(2 * kMiB), api::kOk);
    MetadataManager mm(m_env.mm, m_env.log);
    // The metadata region has to start on a whole MiB, and 0x80000 is half of one.
    EXPECT_EQ(mm.Init(m_pFile, 0x80000, true), api::kErrInvalid);
    ASSERT_EQ(mm.Init(m_pFile, kRegion, true), api::kOk);
    uint16_t count = 9;
    ASSERT_EQ(mm.GetTableCapacity(count), api::kOk);
    // Reports the entries in use, not the room for more, so a new table gives 0. The 9 set
    // beforehand shows that the call really writes its result.
    EXPECT_EQ(count, 0u);

    MetadataItemFileParametres params = {32 * kMiB, 0};
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, 8), api::kOk);
    MetadataItemDiskSize size = {64 * kMiB};
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &size, 8), api::kOk);
    MetadataTableEntry e;
    ASSERT_EQ(mm.ReadTableEntry(0, e), api::kOk);
    // Item offsets count from the start of the region. The table takes the first 64 KiB, so the
    // first item goes to 0x10000 and the next 8-byte item to 0x10008, without gaps between them.
    EXPECT_EQ(e.offset, 0x10000u);
    // The caller passes no flags; they follow from the item's GUID. The disk size below also gets
    // the virtual-disk bit, which the file parameters must not have.
    EXPECT_EQ(e.flags, kMetadataFlagRequired);
    ASSERT_EQ(mm.ReadTableEntry(1, e), api::kOk);
    EXPECT_EQ(e.offset, 0x10008u);
    EXPECT_EQ(e.flags, kMetadataFlagRequired | kMetadataFlagVirtualDisk);
    // In the file the item is found at the region start plus the item offset. 64 MiB is 0x4000000,
    // stored lowest byte first, which puts the 4 in the fourth byte.
    EXPECT_EQ(Get(kRegion + 0x10008, 8), std::string("\0\0\0\x04\0\0\0\0", 8));

    // The same length: in place.
    params.blockSize = kMiB;
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, 8), api::kOk);
    ASSERT_EQ(mm.ReadTableEntry(0, e), api::kOk);
    EXPECT_EQ(e.offset, 0x10000u);
    // Longer: to the first gap that holds it (the 8 bytes it leaves do not).
    const std::string sixteen = "0123456789abcdef";
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, sixteen.data(), 16), api::kOk);
    ASSERT_EQ(mm.ReadTableEntry(0, e), api::kOk);
    EXPECT_EQ(e.offset, 0x10010u);
    EXPECT_EQ(e.length, 16u);
    char buffer[32];
    uint32_t length = 0;
    // A buffer one byte short of the 16-byte item is refused.
    EXPECT_EQ(mm.ReadMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, buffer, 15, length),
              api::kErrInvalid);
    ASSERT_EQ(mm.ReadMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, buffer, 32, length), api::kOk);
    EXPECT_EQ(std::string(buffer, length), sixteen);
    // A new 8-byte item now fits the gap the old one left.
    MetadataItemVdLogicalSectorSize logical = {512};
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, &logical, 4), api::kOk);
    ASSERT_EQ(mm.ReadTableEntry(2, e), api::kOk);
    // Items go to the lowest gap that holds them. These 4 bytes fit in [0x10000, 0x10008), so the
    // newest entry has the lowest offset: table order and offset order are independent.
    EXPECT_EQ(e.offset, 0x10000u);

    // Unknown items are not added, and nothing changes.
    const std::string before = Get(kRegion, kMiB);
    EXPECT_EQ(mm.WriteMetadata(G(9), "x", 1), api::kErrInvalid);
    EXPECT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, nullptr, 16), api::kErrInvalid);
    EXPECT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, "x", 0), api::kErrInvalid);
    // No room in the region.
    std::string huge(kMiB, 'h');
    // The region is 1 MiB long and its first 64 KiB belong to the table, so an item of a full MiB
    // can never fit.
    EXPECT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, huge.data(), huge.size()),
              api::kErrInvalid);
    EXPECT_TRUE(Get(kRegion, kMiB) == before);
    EXPECT_EQ(mm.ReadMetadata(G(9), buffer, 32, length), api::kErrNothing);
    EXPECT_EQ(mm.GetMetadataLength(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, length), api::kErrNothing);

    // Remove: later entries move down, the range is free again.
    bool removed = true;
    ASSERT_EQ(mm.RemoveMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, removed), api::kOk);
    EXPECT_FALSE(removed);
    ASSERT_EQ(mm.RemoveMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, removed), api::kOk);
    EXPECT_TRUE(removed);
    ASSERT_EQ(mm.GetTableCapacity(count), api::kOk);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(mm.ReadTableEntry(0, e), api::kOk);
    EXPECT_TRUE(GuidEqual(e.itemId, METADATA_TBL_ENTRY_GUID_VDISK_SIZE));
    EXPECT_EQ(mm.ReadTableEntry(2, e), api::kErrInvalid);
    MetadataItemPage83Data page = {G(4)};
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, 16), api::kOk);
    ASSERT_EQ(mm.ReadTableEntry(2, e), api::kOk);
    // The 16 bytes freed by the removal are the first gap large enough. The logical sector size
    // still covers the first 4 bytes at 0x10000, and the 4 after it are too few.
    EXPECT_EQ(e.offset, 0x10010u);

    // A fresh manager sees the same table.
    MetadataManager again(m_env.mm, m_env.log);
    ASSERT_EQ(again.Init(m_pFile, kRegion, false), api::kOk);
    ASSERT_EQ(again.GetMetadataLength(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, length), api::kOk);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(again.TraceInfo(), api::kOk);
}

// A move that fails leaves the table naming the old range; that range must
// stay taken, or the next new item would be written over the old bytes.
TEST_F(VhdxFile, FailedMoveKeepsTheOldRange) {
    ASSERT_EQ(m_pFile->SetSize(2 * kMiB), api::kOk);
    // A move writes the data to its new place first and the table entry second. With 0 the data
    // fails; with 1 the data lands and the entry fails. In both rounds the table still points at
    // the old range.
    for (int cutAfter : {0, 1}) {
        SCOPED_TRACE(cutAfter);
        MetadataManager mm(m_env.mm, m_env.log);
        // Creating the table anew empties it, so the second round does not see the items of the
        // first.
        ASSERT_EQ(mm.Init(Cut(), kRegion, true), api::kOk);
        const std::string a = "AAAAAAAA";
        const std::string b = "BBBBBBBB";
        ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, a.data(), 8), api::kOk);
        ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, b.data(), 8), api::kOk);
        Cut()->CutAfter(cutAfter);  // the data, or the entry, does not land
        const std::string longer(16, 'L');
        EXPECT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, longer.data(), 16),
                  api::kErrWrite);
        Cut()->CutAfter(-1);
        const std::string c = "CCCCCCCC";
        // This is the item that would do the harm. Its 8 bytes fit exactly into the old range at
        // 0x10000, so if the failed move had released that range, the C bytes would replace the A
        // bytes that are read back next.
        ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, c.data(), 8), api::kOk);
        char buffer[16];
        uint32_t length = 0;
        ASSERT_EQ(mm.ReadMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, buffer, 16, length),
                  api::kOk);
        EXPECT_EQ(std::string(buffer, length), a);
        // And the file still opens: no two items share bytes.
        MetadataManager again(m_env.mm, m_env.log);
        // Opened through the raw file by a manager with no memory of the failed move, so the
        // result rests on the file alone.
        EXPECT_EQ(again.Init(m_pFile, kRegion, false), api::kOk);
    }
}

TEST_F(VhdxFile, MetadataTableReadRules) {
    const uint32_t vd = kMetadataFlagVirtualDisk | kMetadataFlagRequired;
    const MetadataTableEntry params =
        Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0x10000, 8, kMetadataFlagRequired);
    const MetadataTableEntry size = Item(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, 0x10008, 8, vd);
    struct Case {
        const char* what;
        std::vector<MetadataTableEntry> entries;
        api::Result init;
    };
    // The two error codes come from different checks. kErrDamaged means an entry breaks a rule by
    // itself: 0xFFFF0 plus 0x20 runs past 1 MiB, 0xFFFFFFF8 plus 0x10 wraps in 32 bits, or the
    // flags do not suit the GUID. kErrInvalid comes from entries that pass those checks but whose
    // ranges cannot be reserved, because they share bytes, as 0x10004+8 does with 0x10000+8, or
    // have no length. An unknown item is tolerated unless it is marked required.
    const Case cases[] = {
        {"in order", {params, size}, api::kOk},
        // The later-listed item ends exactly where the earlier one begins.
        {"out of order", {size, params}, api::kOk},
        {"overlap",
         {params, Item(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, 0x10004, 8, vd)},
         api::kErrInvalid},
        {"same range twice",
         {params, Item(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, 0x10000, 8, vd)},
         api::kErrInvalid},
        {"zero length",
         {params, Item(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, 0x20000, 0, vd)},
         api::kErrInvalid},
        {"inside the table",
         {Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0x8000, 8, 4)},
         kErrDamaged},
        {"too long",
         {Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0x10000, 0x100001, 4)},
         kErrDamaged},
        {"past the region",
         {Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0xFFFF0, 0x20, 4)},
         kErrDamaged},
        {"offset wraps",
         {Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0xFFFFFFF8, 0x10, 4)},
         kErrDamaged},
        {"wrong virtual-disk bit",
         {Item(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, 0x10000, 8, 4)},
         kErrDamaged},
        {"user bit on a system item",
         {Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0x10000, 8, 5)},
         kErrDamaged},
        {"unknown required", {params, Item(G(1), 0x20000, 8, kMetadataFlagRequired)}, kErrDamaged},
        {"unknown optional", {params, Item(G(1), 0x20000, 8, kMetadataFlagUser)}, api::kOk},
    };
    for (const Case& c : cases) {
        PlantMetadataTable(this, m_pFile, c.entries, static_cast<uint16_t>(c.entries.size()));
        MetadataManager mm(m_env.mm, m_env.log);
        EXPECT_EQ(mm.Init(m_pFile, kRegion, false), c.init) << c.what;
        uint16_t index = 0;
        bool found = false;
        // This GUID is in none of the tables, so the search has to go through the entries to the
        // end. It fails on a table with a damaged entry, and succeeds when just the ranges were at
        // fault.
        api::Result lookup = mm.LookupTableEntryByMetadataType(G(77), index, found);
        EXPECT_EQ(lookup, c.init == kErrDamaged ? kErrDamaged : api::kOk) << c.what;
    }
    // Each entry may be valid and the table still contradict itself.
    PlantMetadataTable(
        this, m_pFile,
        {params, Item(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, 0x20000, 8, kMetadataFlagRequired)}, 2);
    MetadataManager twice(m_env.mm, m_env.log);
    EXPECT_EQ(twice.Init(m_pFile, kRegion, false), kErrDamaged);

    // The unknown optional item's range is reserved: a new item goes past it.
    PlantMetadataTable(this, m_pFile, {params, Item(G(1), 0x10008, 8, 0)}, 2);
    MetadataManager mm(m_env.mm, m_env.log);
    ASSERT_EQ(mm.Init(m_pFile, kRegion, false), api::kOk);
    MetadataItemDiskSize disk = {kMiB};
    ASSERT_EQ(mm.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &disk, 8), api::kOk);
    MetadataTableEntry e;
    ASSERT_EQ(mm.ReadTableEntry(2, e), api::kOk);
    // The unknown item holds 0x10008 to 0x1000F. If its range had been left out of the
    // reservations, the disk size would have landed on it.
    EXPECT_EQ(e.offset, 0x10010u);

    // The table has 64 KiB, which is 2048 slots of 32 bytes. The header takes one, leaving 2047
    // entries, so a count of 2048 cannot be true. SetTableHeader keeps to the same limit at the
    // end of the test.
    PlantMetadataTable(this, m_pFile, {}, 2048);
    EXPECT_EQ(mm.Init(m_pFile, kRegion, false), kErrDamaged);
    Put(kRegion, "metadatx", 8);
    EXPECT_EQ(mm.Init(m_pFile, kRegion, false), kErrDamaged);
    MetadataTableHeader h = {};
    EXPECT_EQ(mm.SetTableHeader(h), api::kErrInvalid);
    std::memcpy(h.signature, "metadata", 8);
    h.entryCount = 2048;
    EXPECT_EQ(mm.SetTableHeader(h), api::kErrInvalid);
}

// ---- parent locator ----------------------------------------------------------------

TEST(VhdxLocator, ExportOrderAndRoundTrip) {
    EngineServices env;
    ParentLocatorCache cache(env.mm, env.log);
    cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID);
    std::string keys[3] = {Utf16("A"), Utf16("B"), Utf16("C")};
    std::string values[3] = {Utf16("aa"), Utf16("bbb"), Utf16("c")};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cache.SetLocatorEntryValue(Opaque(keys[i]), Opaque(values[i])), api::kOk);
    }
    size_t external = 0;
    ASSERT_EQ(cache.GetLengthOfExternalForm(external), api::kOk);
    // 20 bytes of header, three entries of 12, three keys of 2 bytes, and values of 4, 6 and 2
    // bytes: 74 in all.
    EXPECT_EQ(external, 20u + 36 + 6 + 12);
    std::string item(external, '\0');
    size_t written = 0;
    EXPECT_EQ(cache.Export(item.data(), external - 1, written), api::kErrInvalid);
    ASSERT_EQ(cache.Export(item.data(), external, written), api::kOk);
    ASSERT_EQ(written, external);
    // C first, its key right after the 56 bytes of header and entries.
    ParentLocatorEntry first;
    std::memcpy(&first, item.data() + 20, 12);
    CorrectEndianes(first);
    // Entries are exported in the reverse of the order they were set. The strings start after the
    // entries at 20 + 36 = 56, each key followed by its value: C at 56 with its value at 58, B at
    // 60 to 67, and A in the last 6 bytes.
    EXPECT_EQ(first.keyOffset, 56u);
    EXPECT_EQ(first.valueOffset, 58u);
    EXPECT_EQ(item.substr(56, 4), Utf16("Cc"));
    EXPECT_EQ(item.substr(60, 8), Utf16("Bbbb").substr(0, 2) + Utf16("bbb"));
    EXPECT_EQ(item.substr(item.size() - 6), Utf16("Aaa"));

    // Read back: the order turns round again, and a later duplicate wins.
    ParentLocatorCache back(env.mm, env.log);
    ASSERT_EQ(back.Init(item.data(), item.size()), api::kOk);
    EXPECT_TRUE(GuidEqual(back.GetLocatorType(), PARENT_LOCATOR_TYPE_VHDX_GUID));
    std::string out(8, '\0');
    OpaqueData o = Opaque(out);
    ASSERT_EQ(back.GetLocatorEntryValue(Opaque(keys[1]), o), api::kOk);
    EXPECT_EQ(out.substr(0, 6), values[1]);
    OpaqueData small = {out.data(), 5};
    // The stored value is 6 bytes long. A buffer of 5 is refused instead of receiving part of the
    // value.
    EXPECT_EQ(back.GetLocatorEntryValue(Opaque(keys[1]), small), api::kErrInvalid);
    std::string again(external, '\0');
    ASSERT_EQ(back.Export(again.data(), again.size(), written), api::kOk);
    // Reading keeps the entries in file order and exporting reverses them, so A comes first this
    // time. An exported item therefore differs from the one it was read from, although it holds
    // the same pairs.
    EXPECT_EQ(again.substr(56, 4), Utf16("Aa"));

    std::string key = Utf16("K");
    std::string one = Utf16("1");
    std::string two = Utf16("22");
    ASSERT_EQ(back.SetLocatorEntryValue(Opaque(key), Opaque(one)), api::kOk);
    // Setting a key that exists replaces its value. The length of 4 below is that of the second
    // value, and after one removal no older entry comes to light.
    ASSERT_EQ(back.SetLocatorEntryValue(Opaque(key), Opaque(two)), api::kOk);
    size_t length = 0;
    ASSERT_EQ(back.GetLocatorEntryValueLength(Opaque(key), length), api::kOk);
    EXPECT_EQ(length, 4u);
    ASSERT_EQ(back.RemoveLocatorEntry(Opaque(key)), api::kOk);
    EXPECT_EQ(back.RemoveLocatorEntry(Opaque(key)), api::kErrNothing);
    EXPECT_EQ(back.GetLocatorEntryValueLength(Opaque(key), length), api::kErrNothing);
    std::string empty;
    // An empty value is refused when it is set. Init likewise refuses an item with a pair whose
    // key or value has length 0.
    EXPECT_EQ(back.SetLocatorEntryValue(Opaque(key), OpaqueData{empty.data(), 0}),
              api::kErrInvalid);
    ASSERT_EQ(back.CleanupCache(), api::kOk);
    // Cleaning up also clears the locator type, so it has to be set again before the cache is used
    // for an adapter.
    EXPECT_TRUE(GuidIsZero(back.GetLocatorType()));
}

// An item of one pair whose entry fields are given.
std::string LocatorItem(uint16_t count, uint32_t keyOffset, uint32_t valueOffset,
                        uint16_t keyLength, uint16_t valueLength, size_t length) {
    std::string item(length, 'x');
    ParentLocatorHeader h = {PARENT_LOCATOR_TYPE_VHDX_GUID, 0, count};
    CorrectEndianes(h);
    // Copies no more than fits, so that an item shorter than the 20-byte header can be made. For
    // the same reason the entry is written only when its 12 bytes fit after the header.
    std::memcpy(item.data(), &h, std::min(item.size(), sizeof(h)));
    ParentLocatorEntry e = {keyOffset, valueOffset, keyLength, valueLength};
    CorrectEndianes(e);
    if (item.size() >= 32) {
        std::memcpy(item.data() + 20, &e, 12);
    }
    return item;
}

TEST(VhdxLocator, InitRefusesBadItems) {
    EngineServices env;
    struct Case {
        const char* what;
        std::string item;
        api::Result result;
    };
    // The good item is 36 bytes: header to 20, entry to 32, key at 32 and value at 34. Count 3
    // would need 20 + 36 = 56 bytes but there are 40. A 4-byte key at 34 would end at 38. The
    // offset 0xFFFFFFFF plus 2 wraps to 1 in 32 bits and must not pass for a place inside the
    // item.
    const Case cases[] = {
        {"good", LocatorItem(1, 32, 34, 2, 2, 36), api::kOk},
        {"short of the header", LocatorItem(0, 0, 0, 0, 0, 19), api::kErrInvalid},
        {"count 3 in 40 bytes", LocatorItem(3, 32, 34, 2, 2, 40), kErrDamaged},
        {"key past the end", LocatorItem(1, 34, 32, 4, 2, 36), kErrDamaged},
        {"value past the end", LocatorItem(1, 32, 34, 2, 4, 36), kErrDamaged},
        {"value offset wraps", LocatorItem(1, 32, 0xFFFFFFFF, 2, 2, 36), kErrDamaged},
        {"key length 0", LocatorItem(1, 32, 34, 0, 2, 36), api::kErrInvalid},
        {"value length 0", LocatorItem(1, 32, 34, 2, 0, 36), api::kErrInvalid},
        {"no pairs", LocatorItem(0, 0, 0, 0, 0, 20), api::kOk},
    };
    for (const Case& c : cases) {
        ParentLocatorCache cache(env.mm, env.log);
        EXPECT_EQ(cache.Init(c.item.data(), c.item.size()), c.result) << c.what;
    }
    ParentLocatorCache cache(env.mm, env.log);
    EXPECT_EQ(cache.Init(nullptr, 40), api::kErrInvalid);
}

class VhdxAdapter : public ::testing::Test {
protected:
    void SetUp() override { m_cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID); }
    // The value is taken as a copy because Opaque needs a string it may point into. That copy is
    // gone when this returns, so the tests that read the value later depend on the cache keeping
    // its own.
    void SetValue(ParentLocatorEntryType type, std::string value) {
        OpaqueData key;
        ASSERT_TRUE(ParentLocatorAdapter::GetEntryKeyByType(type, key));
        ASSERT_EQ(m_cache.SetLocatorEntryValue(key, Opaque(value)), api::kOk);
    }
    std::string Value(ParentLocatorEntryType type) {
        OpaqueData key;
        EXPECT_TRUE(ParentLocatorAdapter::GetEntryKeyByType(type, key));
        size_t length = 0;
        if (m_cache.GetLocatorEntryValueLength(key, length) != api::kOk) {
            // A missing entry gives a marker text, so a comparison fails with a readable message.
            return "<none>";
        }
        std::string s(length, '\0');
        OpaqueData out = Opaque(s);
        EXPECT_EQ(m_cache.GetLocatorEntryValue(key, out), api::kOk);
        return s;
    }
    api::Result ParentPath(ParentLocatorAdapter& a, std::string* path) {
        uint32_t needed = 0;
        bool tooSmall = false;
        // Goes through the sizing steps a caller uses. A null buffer gives the length without the
        // terminator and sets the flag while the call itself succeeds; a buffer of exactly that
        // length is still too small; one byte more is enough. Errors in the locator show up at
        // this first call and are returned as they are.
        api::Result r = a.GetParentPath(nullptr, 0, needed, tooSmall);
        if (r != api::kOk) {
            return r;
        }
        EXPECT_TRUE(tooSmall);
        std::string s(needed + 1, '\0');
        uint32_t again = 0;
        r = a.GetParentPath(s.data(), needed, again, tooSmall);  // no room for the terminator
        EXPECT_TRUE(tooSmall);
        r = a.GetParentPath(s.data(), needed + 1, again, tooSmall);
        EXPECT_FALSE(tooSmall);
        EXPECT_EQ(again, needed);
        // Drops the terminator, so the result can be compared with a plain string.
        s.resize(needed);
        *path = s;
        return r;
    }

    EngineServices m_env;
    ParentLocatorCache m_cache{m_env.mm, m_env.log};
};

TEST_F(VhdxAdapter, InitChecksTypeAndPath) {
    ParentLocatorAdapter a(m_env.mm, m_env.log);
    std::string path;
    EXPECT_EQ(ParentPath(a, &path), api::kErrInvalid);
    EXPECT_EQ(a.Init(&m_cache, ""), api::kErrInvalid);
    EXPECT_EQ(a.Init(nullptr, "/x"), api::kErrInvalid);
    // 1023 characters is the longest image path taken, as the last line of this test shows; one
    // more is refused.
    EXPECT_EQ(a.Init(&m_cache, std::string(1024, 'p').c_str()), api::kErrInvalid);
    ParentLocatorCache other(m_env.mm, m_env.log);
    other.SetLocatorType(G(1));
    EXPECT_EQ(a.Init(&other, "/x"), api::kErrInvalid);
    EXPECT_EQ(a.Init(&m_cache, std::string(1023, 'p').c_str()), api::kOk);
}

TEST_F(VhdxAdapter, ParentPathFromRelativePath) {
    struct Case {
        const char* image;
        const char* relative;  // nullptr: no "relative_path"
        api::Result result;
        const char* parent;
    };
    // A relative path is resolved against the directory of the image, with . and .. worked out:
    // /a/b with ..\x\p.vhdx gives /a/x/p.vhdx. The result uses the separator style of the image
    // path, so an image on C: keeps its backslashes. A path that is already absolute is taken as
    // it is.
    const Case cases[] = {
        {"/a/b/child.vhdx", ".\\p.vhdx", api::kOk, "/a/b/p.vhdx"},
        {"/a/b/child.vhdx", "p.vhdx", api::kOk, "/a/b/p.vhdx"},
        {"/a/b/child.vhdx", "..\\x\\p.vhdx", api::kOk, "/a/x/p.vhdx"},
        {"/a/b/child.vhdx", "/abs/p.vhdx", api::kOk, "/abs/p.vhdx"},
        {"C:\\vm\\child.vhdx", ".\\p.vhdx", api::kOk, "C:\\vm\\p.vhdx"},
        {"/a/child.vhdx", nullptr, api::kErrNothing, ""},
        {"/a/child.vhdx", "", kErrDamaged, ""},  // a single byte, below
    };
    for (const Case& c : cases) {
        // Values from the case before must not remain, above all for the case that has no relative
        // path. The type is lost as well and is set again before the adapter is initialised.
        m_cache.CleanupCache();
        m_cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID);
        // Present in each case but never chosen. Where the relative path is missing the result is
        // kErrNothing, so the absolute path does not step in for it.
        SetValue(kAbsoluteWin32Path, Utf16("C:\\elsewhere\\p.vhdx"));
        if (c.relative != nullptr) {
            std::string v = Utf16(c.relative);
            // The cache takes no empty value, so the empty case stores the single byte "a"
            // instead. One byte is half a UTF-16 unit and is refused as damaged.
            SetValue(kRelativePath, v.empty() ? std::string("a") : v);
        }
        ParentLocatorAdapter a(m_env.mm, m_env.log);
        ASSERT_EQ(a.Init(&m_cache, c.image), api::kOk);
        std::string path;
        EXPECT_EQ(ParentPath(a, &path), c.result) << c.image << " " << c.relative;
        if (c.result == api::kOk) {
            EXPECT_EQ(path, c.parent);
        }
    }
    // A zero unit inside the value or a broken surrogate is refused.
    for (const std::string& bad : {Utf16("a") + std::string(2, '\0') + Utf16("b"),
                                   std::string("\x00\xd8", 2) + Utf16("b")}) {
        SetValue(kRelativePath, bad);
        ParentLocatorAdapter a(m_env.mm, m_env.log);
        ASSERT_EQ(a.Init(&m_cache, "/a/child.vhdx"), api::kOk);
        std::string path;
        EXPECT_EQ(ParentPath(a, &path), kErrDamaged);
    }
}

TEST_F(VhdxAdapter, SetParentPathStoresRelativeUtf16) {
    ParentLocatorAdapter a(m_env.mm, m_env.log);
    ASSERT_EQ(a.Init(&m_cache, "/a/b/child.vhdx"), api::kOk);
    EXPECT_EQ(a.SetParentPath(nullptr), api::kErrInvalid);
    struct Case {
        const char* parent;
        const char* stored;
    };
    const Case cases[] = {
        {"/a/b/p.vhdx", ".\\p.vhdx"},
        {"/a/b/c/p.vhdx", ".\\c\\p.vhdx"},
        {"/a/x/p\xc3\xa9.vhdx", "..\\x\\p\xc3\xa9.vhdx"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(a.SetParentPath(c.parent), api::kOk);
        std::string v = Value(kRelativePath);
        std::string s(c.stored);
        // é is one UTF-16 unit: two bytes, no terminator.
        std::string expect;
        for (size_t i = 0; i < s.size(); ++i) {
            // The letter takes the two bytes C3 A9 in UTF-8 but a single UTF-16 unit, E9 00, so
            // the second input byte is stepped over.
            if (static_cast<uint8_t>(s[i]) == 0xC3) {
                expect += std::string("\xe9\x00", 2);
                ++i;
            } else {
                expect += s[i];
                expect += '\0';
            }
        }
        EXPECT_EQ(v, expect) << c.parent;
        std::string back;
        // Reading the path back gives the original text, so storing and resolving undo each other
        // for these paths.
        ASSERT_EQ(ParentPath(a, &back), api::kOk);
        EXPECT_EQ(back, c.parent);
    }
}

TEST_F(VhdxAdapter, WriteGuidAsBracedUtf16) {
    ParentLocatorAdapter a(m_env.mm, m_env.log);
    GUID g;
    EXPECT_EQ(a.GetWriteGuid(g), api::kErrInvalid);
    EXPECT_EQ(a.SetWriteGuid(G(1)), api::kErrInvalid);
    ASSERT_EQ(a.Init(&m_cache, "/a/child.vhdx"), api::kOk);
    EXPECT_EQ(a.GetWriteGuid(g), api::kErrNothing);
    const GUID id = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    ASSERT_EQ(a.SetWriteGuid(id), api::kOk);
    const std::string v = Value(kParentLinkage);
    // 32 hex digits, 4 dashes and 2 braces make 38 characters, or 76 bytes, with no terminator.
    EXPECT_EQ(v.size(), 76u);
    EXPECT_EQ(v, Utf16("{01234567-89ab-cdef-0123-456789abcdef}"));
    ASSERT_EQ(a.GetWriteGuid(g), api::kOk);
    EXPECT_TRUE(GuidEqual(g, id));

    struct Case {
        std::string value;
        api::Result result;
    };
    // The opening brace is required, but a missing closing brace is tolerated and upper-case
    // digits are read like lower-case ones. The value of one byte is too short for even one
    // character.
    const Case cases[] = {
        {Utf16("01234567-89ab-cdef-0123-456789abcdef}"), api::kErrInvalid},
        {Utf16("[01234567-89ab-cdef-0123-456789abcdef]"), api::kErrInvalid},
        {Utf16("{zz}"), api::kErrInvalid},
        {std::string("{", 1), api::kErrInvalid},  // one byte
        {Utf16("{01234567-89AB-CDEF-0123-456789ABCDEF"), api::kOk},
    };
    for (const Case& c : cases) {
        SetValue(kParentLinkage, c.value);
        EXPECT_EQ(a.GetWriteGuid(g), c.result) << c.value.size();
    }
    // Into a caller's buffer: it must hold 76 bytes.
    std::string buffer(75, '\0');
    OpaqueData out = Opaque(buffer);
    EXPECT_EQ(a.GuidToUtf16LeString(id, out), api::kErrInvalid);
    buffer.resize(76);
    // The view is taken again because the resize changed the length and may have moved the bytes.
    out = Opaque(buffer);
    ASSERT_EQ(a.GuidToUtf16LeString(id, out), api::kOk);
    EXPECT_EQ(buffer, v);

    ParentLocatorEntryType type;
    // Goes through the types from 0 to the last one and turns each into its key and back, so a key
    // placed under the wrong type would show.
    for (uint32_t t = 0; t <= kAbsoluteWin32Path; ++t) {
        OpaqueData key;
        ASSERT_TRUE(
            ParentLocatorAdapter::GetEntryKeyByType(static_cast<ParentLocatorEntryType>(t), key));
        ASSERT_TRUE(ParentLocatorAdapter::GetEntryTypeByKey(key, type));
        EXPECT_EQ(type, t);
    }
    // A real key without its last letter must not match, so keys are compared in full length and
    // not by prefix.
    std::string k = Utf16("relative_pat");
    EXPECT_FALSE(ParentLocatorAdapter::GetEntryTypeByKey(Opaque(k), type));
    EXPECT_EQ(ParentLocatorAdapter::s_cParentLocatorKeys[kAbsoluteWin32Path].length, 38u);
}

// ---- against qemu-img ----------------------------------------------------------------

// A whole reading of what qemu made, and the checks that qemu's own
// reading of the same file gives.
class VhdxQemu : public VhdxFile {
protected:
    // Replaces the base version so that no empty image is created: qemu-img makes the file in
    // MakeImage, and a test that builds its own image calls Reopen itself.
    void SetUp() override {}

    bool MakeImage(const std::string& options, const std::string& size) {
        const std::string cmd =
            "qemu-img create -q -f vhdx " + options + " " + Quote(m_path) + " " + size;
        if (RunShell(cmd) != 0) {
            ADD_FAILURE() << cmd;
            return false;
        }
        Reopen(m_path, false);
        return true;
    }
    // qemu-img check and info both open the file cleanly.
    void ExpectQemuAccepts() {
        // The file is closed while the tools look at it and opened again afterwards. Managers made
        // before this call would hold the closed file, so the tests keep them in blocks that end
        // first.
        Close();
        std::string out;
        EXPECT_EQ(RunShell("qemu-img check -f vhdx " + Quote(m_path), &out), 0) << out;
        EXPECT_EQ(RunShell("qemu-img info -f vhdx " + Quote(m_path), &out), 0) << out;
        Reopen(m_path, false);
    }
    // Takes the first place where the field name appears in the JSON and reads the number after
    // it. The 3 added to the name's length covers the two quotes and the colon; stoull skips the
    // space that follows.
    uint64_t QemuInfo(const std::string& field) {
        std::string out;
        EXPECT_EQ(RunShell("qemu-img info --output=json -f vhdx " + Quote(m_path), &out), 0);
        size_t at = out.find("\"" + field + "\":");
        if (at == std::string::npos) {
            ADD_FAILURE() << field << " not in " << out;
            return 0;
        }
        return std::stoull(out.substr(at + field.size() + 3));
    }
};

TEST_F(VhdxQemu, ReadsEverythingQemuWrites) {
    ORV_REQUIRE_TOOL("qemu-img");
    struct Case {
        const char* options;
        const char* size;
        uint64_t diskSize;
        uint32_t blockSize;  // 0: whatever qemu chose
        uint32_t logLength;  // 0: whatever qemu chose
    };
    const Case cases[] = {
        {"", "64M", 64 * kMiB, 0, 0},
        {"-o block_size=1M,log_size=4M", "100M", 100 * kMiB, kMiB, 4 * kMiB},
        {"-o subformat=fixed", "8M", 8 * kMiB, 0, 0},
        {"-o block_size=256M", "1G", 1024 * kMiB, 256 * kMiB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(MakeImage(c.options, c.size));
        // qemu reports the VHDX block size under this name. It is compared with the block size
        // read from the metadata, so cases that leave the choice to qemu are checked as well.
        const uint64_t qemuBlock = QemuInfo("cluster-size");

        FileIdentifierManager ids(m_env.mm, m_env.log);
        ASSERT_EQ(ids.Init(m_pFile), api::kOk);
        FileIdentifier id;
        ASSERT_EQ(ids.Read(id), api::kOk);
        EXPECT_EQ(id.creator[0], u'Q');  // "QEMU ..."

        HeaderManager hm(m_env.mm, m_env.log);
        ASSERT_EQ(hm.Init(m_pFile), api::kOk);
        Header h[2];
        bool valid[2];
        ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader0, &h[0], valid[0]), api::kOk);
        ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader1, &h[1], valid[1]), api::kOk);
        EXPECT_TRUE(valid[0] && valid[1]);
        Header active;
        ASSERT_EQ(hm.ReadActiveHeader(&active), api::kOk);
        EXPECT_EQ(active.sequenceNumber, std::max(h[0].sequenceNumber, h[1].sequenceNumber));
        EXPECT_EQ(active.logOffset % kMiB, 0u);
        if (c.logLength != 0) {
            EXPECT_EQ(active.logLength, c.logLength);
        }

        RegionTableComposite rt(m_env.mm, m_env.log);
        ASSERT_EQ(rt.Init(m_pFile, false), api::kOk);
        uint32_t count = 0;
        ASSERT_EQ(rt.GetExistedRegionsTypes(nullptr, 0, count), api::kOk);
        EXPECT_EQ(count, 2u);
        RegionTableEntry bat;
        RegionTableEntry meta;
        ASSERT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_BAT, bat), api::kOk);
        ASSERT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA, meta), api::kOk);
        uint64_t fileSize = 0;
        ASSERT_EQ(m_pFile->GetSize(&fileSize), api::kOk);
        // The region's end is compared with the real file size, since an entry can look right and
        // still point beyond the file.
        EXPECT_LE(meta.fileOffset + meta.length, fileSize);

        MetadataManager md(m_env.mm, m_env.log);
        ASSERT_EQ(md.Init(m_pFile, meta.fileOffset, false), api::kOk);
        MetadataItemFileParametres params;
        MetadataItemDiskSize size;
        MetadataItemVdLogicalSectorSize logical;
        MetadataItemVdPhysicalSectorSize physical;
        MetadataItemPage83Data page;
        uint32_t length = 0;
        ASSERT_EQ(md.ReadMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, 8, length),
                  api::kOk);
        // ReadMetadata hands out the item's bytes as they are in the file, so the fields are
        // converted to the host's byte order before use.
        CorrectEndianes(params);
        ASSERT_EQ(md.ReadMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &size, 8, length), api::kOk);
        CorrectEndianes(size);
        ASSERT_EQ(md.ReadMetadata(METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, &logical, 4, length),
                  api::kOk);
        ASSERT_EQ(md.ReadMetadata(METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, &physical, 4, length),
                  api::kOk);
        ASSERT_EQ(md.ReadMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, 16, length),
                  api::kOk);
        EXPECT_EQ(params.blockSize, qemuBlock);
        if (c.blockSize != 0) {
            EXPECT_EQ(params.blockSize, c.blockSize);
        }
        EXPECT_EQ(params.flags & kFileParamsHasParent, 0u);
        EXPECT_EQ(size.virtualDiskSize, c.diskSize);
        EXPECT_EQ(QemuInfo("virtual-size"), c.diskSize);
        EXPECT_EQ(logical.logicalSectorSize, 512u);
        EXPECT_TRUE(physical.physicalSectorSize == 512 || physical.physicalSectorSize == 4096);
        EXPECT_EQ(md.GetMetadataLength(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, length),
                  api::kErrNothing);
        // Emptied first, so the text searched below comes from these four traces alone.
        m_env.capture.lines.clear();
        EXPECT_EQ(ids.TraceInfo(), api::kOk);
        EXPECT_EQ(md.TraceInfo(), api::kOk);
        EXPECT_EQ(hm.TraceInfo(), api::kOk);
        EXPECT_EQ(rt.TraceInfo(), api::kOk);
        char line[80];
        std::snprintf(line, sizeof(line), "  blocksize:                  0x%08x", params.blockSize);
        const std::string& lines = m_env.capture.lines;
        EXPECT_NE(lines.find(line), std::string::npos) << lines;
        EXPECT_NE(lines.find("creator:                      QEMU"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Header[0x1] - VALID"), std::string::npos) << lines;
        // Requiring one header to be VALID says nothing about the other, so the opposite word must
        // not appear anywhere in the traces.
        EXPECT_EQ(lines.find("INVALID"), std::string::npos) << lines;
    }
}

TEST_F(VhdxQemu, QemuAcceptsWhatWeRewrite) {
    ORV_REQUIRE_TOOL("qemu-img");
    ASSERT_TRUE(MakeImage("-o block_size=1M", "32M"));
    // A header update: both slots rewritten, the current one last.
    {
        HeaderManager hm(m_env.mm, m_env.log);
        ASSERT_EQ(hm.Init(m_pFile), api::kOk);
        Header h;
        ASSERT_EQ(hm.ReadActiveHeader(&h), api::kOk);
        const uint64_t was = h.sequenceNumber;
        h.fileWriteGuid = G(42);
        ASSERT_EQ(hm.WriteHeader(&h, false), api::kOk);
        // One update uses up two numbers: the other slot gets the old number plus 1, and the slot
        // that was current gets plus 2 and stays the active one.
        EXPECT_EQ(h.sequenceNumber, was + 2);
    }
    ExpectQemuAccepts();
    // One damaged copy: we open with the other and the update mends it.
    {
        // Changes one byte inside header 0, so its checksum no longer matches and the active
        // header has to come from slot 1. The update writes both slots, which makes slot 0 valid
        // again.
        Put(0x10000 + 100, "\xAA", 1);
        HeaderManager hm(m_env.mm, m_env.log);
        ASSERT_EQ(hm.Init(m_pFile), api::kOk);
        Header h;
        ASSERT_EQ(hm.ReadActiveHeader(&h), api::kOk);
        ASSERT_EQ(hm.WriteHeader(&h, false), api::kOk);
        bool valid = false;
        Header h0;
        ASSERT_EQ(hm.ReadSpecifiedHeader(HeaderManager::kHeader0, &h0, valid), api::kOk);
        EXPECT_TRUE(valid);
    }
    ExpectQemuAccepts();
    // The region tables read and flushed again (their entries now reversed).
    {
        RegionTableComposite rt(m_env.mm, m_env.log);
        ASSERT_EQ(rt.Init(m_pFile, false), api::kOk);
        ASSERT_EQ(rt.Flush(), api::kOk);
    }
    ExpectQemuAccepts();
    // Metadata: one item in place, one removed and added again at a new place.
    {
        RegionTableComposite rt(m_env.mm, m_env.log);
        ASSERT_EQ(rt.Init(m_pFile, false), api::kOk);
        RegionTableEntry meta;
        ASSERT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA, meta), api::kOk);
        MetadataManager md(m_env.mm, m_env.log);
        ASSERT_EQ(md.Init(m_pFile, meta.fileOffset, false), api::kOk);
        // The size is the one the image already has. Its item keeps its length and is rewritten in
        // place, and qemu must still report 32 MiB afterwards.
        MetadataItemDiskSize size = {32 * kMiB};
        CorrectEndianes(size);
        ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &size, 8), api::kOk);
        MetadataItemPage83Data page = {G(9)};
        bool removed = false;
        ASSERT_EQ(md.RemoveMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, removed), api::kOk);
        ASSERT_TRUE(removed);
        ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, 16), api::kOk);
    }
    ExpectQemuAccepts();
    EXPECT_EQ(QemuInfo("virtual-size"), 32 * kMiB);
    EXPECT_EQ(QemuInfo("cluster-size"), kMiB);
}

// Builds an empty dynamic image from nothing with our classes alone:
// identifier, headers, both region tables and the metadata, a BAT of zeros
// and an empty log; a child of `parent` (its data write GUID `linkage`)
// when a parent path is given.
void BuildImage(VhdxFile* t, EngineServices& env, IMultiPartFile* file, const char* self,
                const char* parent, const GUID& linkage) {
    // The first MiB is set aside for the identifier, the headers and the region tables. The
    // allocator takes new space at the end of the file, so log, metadata and BAT come to lie at 1,
    // 2 and 3 MiB. Growing the file later, or changing the order of the calls, would move them.
    ASSERT_EQ(file->SetSize(kMiB), api::kOk);
    FileIdentifierManager ids(env.mm, env.log);
    FileIdentifier id = {};
    std::memcpy(id.signature, "vhdxfile", 8);
    ASSERT_EQ(ids.Init(file), api::kOk);
    ASSERT_EQ(ids.Write(id), api::kOk);
    FileAllocator files(env.mm, env.log);
    ASSERT_EQ(files.Init(file), api::kOk);
    uint64_t log = 0;
    uint64_t metadata = 0;
    uint64_t bat = 0;
    ASSERT_EQ(files.Allocate(kMiB, log, true), api::kOk);
    ASSERT_EQ(files.Allocate(kMiB, metadata, true), api::kOk);
    ASSERT_EQ(files.Allocate(kMiB, bat, true), api::kOk);
    EXPECT_EQ(bat, 3 * kMiB);
    HeaderManager hm(env.mm, env.log);
    ASSERT_EQ(hm.Init(file), api::kOk);
    // The log GUID stays zero, which in VHDX means that there is no log to replay. It agrees with
    // the zero-filled log block allocated above.
    Header h = {};
    h.fileWriteGuid = G(1);
    h.dataWriteGuid = G(2);
    h.logOffset = log;
    h.logLength = static_cast<uint32_t>(kMiB);
    // Neither slot holds a valid header yet, so without the create flag this call would be refused
    // as damaged.
    ASSERT_EQ(hm.WriteHeader(&h, true), api::kOk);
    RegionTableComposite rt(env.mm, env.log);
    ASSERT_EQ(rt.Init(file, true), api::kOk);
    ASSERT_EQ(rt.SetRegionLocation(REGION_TBL_ENTRY_GUID_BAT,
                                   Region(REGION_TBL_ENTRY_GUID_BAT, bat, kMiB)),
              api::kOk);
    ASSERT_EQ(rt.SetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA,
                                   Region(REGION_TBL_ENTRY_GUID_METADATA, metadata, kMiB)),
              api::kOk);
    ASSERT_EQ(rt.Flush(), api::kOk);
    MetadataManager md(env.mm, env.log);
    ASSERT_EQ(md.Init(file, metadata, true), api::kOk);
    MetadataItemFileParametres params = {static_cast<uint32_t>(2 * kMiB),
                                         parent != nullptr ? kFileParamsHasParent : 0u};
    MetadataItemDiskSize size = {48 * kMiB};
    MetadataItemVdLogicalSectorSize logical = {512};
    MetadataItemVdPhysicalSectorSize physical = {4096};
    MetadataItemPage83Data page = {G(3)};
    // WriteMetadata stores the bytes it is given, so the fields are put into file byte order here.
    CorrectEndianes(params);
    CorrectEndianes(size);
    CorrectEndianes(logical);
    CorrectEndianes(physical);
    CorrectEndianes(page);
    ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, 8), api::kOk);
    ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &size, 8), api::kOk);
    ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, &logical, 4), api::kOk);
    ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, &physical, 4), api::kOk);
    ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, 16), api::kOk);
    if (parent != nullptr) {
        ParentLocatorCache cache(env.mm, env.log);
        cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID);
        ParentLocatorAdapter adapter(env.mm, env.log);
        // The adapter needs the path of the image being built, because the parent's path is stored
        // relative to its directory. It works on the cache, so both values have to be set before
        // the cache is measured and exported.
        ASSERT_EQ(adapter.Init(&cache, self), api::kOk);
        ASSERT_EQ(adapter.SetParentPath(parent), api::kOk);
        ASSERT_EQ(adapter.SetWriteGuid(linkage), api::kOk);
        size_t length = 0;
        ASSERT_EQ(cache.GetLengthOfExternalForm(length), api::kOk);
        std::string item(length, '\0');
        // The string has the measured length, and the variable is then reused for the number of
        // bytes exported, which becomes the length of the metadata item.
        ASSERT_EQ(cache.Export(item.data(), item.size(), length), api::kOk);
        ASSERT_EQ(md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, item.data(), length),
                  api::kOk);
    }
    (void)t;
}

TEST_F(VhdxQemu, QemuOpensAnImageMadeOfOurStructures) {
    ORV_REQUIRE_TOOL("qemu-img", "qemu-io");
    // SetUp made no file in this fixture, so the empty image is created here.
    Reopen(m_path);
    BuildImage(this, m_env, m_pFile, m_path.c_str(), nullptr, GUID{});
    ExpectQemuAccepts();
    EXPECT_EQ(QemuInfo("virtual-size"), 48 * kMiB);
    EXPECT_EQ(QemuInfo("cluster-size"), 2 * kMiB);
    Close();
    std::string out;
    // With -P 0 qemu-io checks that each byte it reads is zero. Reading all 48 MiB shows that the
    // zeroed BAT is taken as an empty disk over its whole size.
    EXPECT_EQ(RunShell("qemu-io -f vhdx -c 'read -P 0 0 48M' " + Quote(m_path), &out), 0) << out;
}

// libvhdi reads the parent locator we write: the parent's name and the
// linkage GUID.
TEST_F(VhdxQemu, VhdiinfoReadsOurParentLocator) {
    ORV_REQUIRE_TOOL("qemu-img", "vhdiinfo");
    const std::string parent = m_dir / "base.vhdx";
    ASSERT_EQ(RunShell("qemu-img create -q -f vhdx " + Quote(parent) + " 48M"), 0);
    // A fixed value in which each part can be recognised in the printed text. It is not read from
    // the parent image; the test is about the value getting through unchanged.
    const GUID linkage = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    Reopen(m_path);
    BuildImage(this, m_env, m_pFile, m_path.c_str(), parent.c_str(), linkage);
    {
        // Our own trace resolves the locator from the image's path.
        RegionTableComposite rt(m_env.mm, m_env.log);
        // The region table gives the place of the metadata, as it would when opening an unknown
        // image, instead of relying on where BuildImage put it.
        ASSERT_EQ(rt.Init(m_pFile, false), api::kOk);
        RegionTableEntry meta;
        ASSERT_EQ(rt.GetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA, meta), api::kOk);
        MetadataManager md(m_env.mm, m_env.log);
        ASSERT_EQ(md.Init(m_pFile, meta.fileOffset, false), api::kOk);
        m_env.capture.lines.clear();
        ASSERT_EQ(md.TraceInfo(), api::kOk);
        const std::string& lines = m_env.capture.lines;
        // The locator stores a path relative to the image, so finding the parent's full path in
        // the trace shows that it was resolved against the image's own directory.
        EXPECT_NE(lines.find("  Parent path:                " + parent), std::string::npos)
            << lines;
        EXPECT_NE(lines.find("  Modification ID:            01234567-89ab-cdef-0102-030405060708"),
                  std::string::npos)
            << lines;
    }
    Close();
    std::string out;
    ASSERT_EQ(RunShell("vhdiinfo " + Quote(m_path), &out), 0) << out;
    EXPECT_NE(out.find("Differential"), std::string::npos) << out;
    EXPECT_NE(out.find("Parent identifier\t: 01234567-89ab-cdef-0102-030405060708"),
              std::string::npos)
        << out;
    // The image's own identifier is its data write GUID.
    EXPECT_NE(out.find("Identifier\t\t: 00000002-0002-1234-0102-030405060702"), std::string::npos)
        << out;
}

}  // namespace
