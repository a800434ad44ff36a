// The archive object over the container: creation and counted opens,
// passwords, block I/O with its statistics, the volume callbacks, and a
// backup cut after every write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "archive/testing/arc_kit.h"
#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc/volume_rw.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tests/volume_images.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

struct FreeRef {
    // The records are released with free rather than delete, so a unique_ptr without this deleter
    // would release them the wrong way.
    void operator()(imgref_* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, FreeRef>;

// Answers the caller's questions in a test: by question number, and
// records what was asked.
struct Questions {
    // The CritAns hook is a plain function pointer without a context argument, so Answer finds the
    // live object through this one static slot. Keep one Questions object alive at a time: a
    // second one would take the slot over, and its destructor would leave it null.
    static Questions*& Current() {
        static Questions* q = nullptr;
        return q;
    }
    static int32_t Answer(int32_t question, int32_t* parameter) {
        Questions* q = Current();
        if (q == nullptr) {
            return 0;
        }
        // The question is recorded before the lookup, so one without a prepared answer still shows
        // up in asked. Such a question is answered with 0.
        q->asked.push_back(question);
        auto it = q->answers.find(question);
        return it != q->answers.end() ? it->second(parameter) : 0;
    }
    // The initializer list keeps the previous hook before the body replaces it. Turned round, the
    // destructor would put Answer back instead of the earlier hook.
    Questions() : saved(CritAns) {
        Current() = this;
        CritAns = &Answer;
    }
    ~Questions() {
        CritAns = saved;
        Current() = nullptr;
    }
    Questions(const Questions&) = delete;
    Questions& operator=(const Questions&) = delete;

    CritAnsProc saved;
    // Each function gets the raw parameter pointer and must read it as the type its question
    // passes: a single number for 258, two 64-bit numbers for 259. A question that passes no
    // parameter may hand over null.
    std::map<int32_t, std::function<int32_t(int32_t*)>> answers;
    std::vector<int32_t> asked;
};

std::vector<uint8_t> Image(size_t bytes, uint32_t seed) {
    return arckit::Bytes(bytes, seed);
}

// Writes `image` through an archive object in blocks of `blockBytes`,
// enciphered under `password` when one is given.
uint32_t WriteArchive(const std::string& path, const char* password,
                      const std::vector<uint8_t>& image, uint32_t blockBytes = 1u << 20,
                      arckit::Host* host = nullptr, _PROGRESS_RW_STATISTIC* stat = nullptr,
                      uint32_t sectorsPerBlock = 4096) {
    // Returns 0 only when creation, each block, the close and the error kept from closing all
    // report success. Codes of the library pass through unchanged, and 1 stands for a broken
    // expectation of this helper.
    CNewArchive a;
    RefPtr ref(CreateEmptyRef(path.c_str()));
    if (uint32_t rc = a.Create(nullptr, ref.get(), password, nullptr); rc != 0) {
        return rc;
    }
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = archprms_::kNoPartLimit;
    p.level = 6;
    // With a host, the container's calls go to the test kit, which can cut or count writes.
    // Without one they go to insertDiskCallback, whose context must be the archive object itself.
    p.callback = host != nullptr ? &arckit::Host::Callback : &insertDiskCallback;
    p.callbackContext = host != nullptr ? static_cast<void*>(host) : static_cast<void*>(&a);
    if (password != nullptr) {
        // At most 13 characters are copied, the same limit Create enforces on the password. A
        // password of exactly 13 characters gets no terminator from this copy.
        std::strncpy(reinterpret_cast<char*>(p.key), password, 13);
    }
    std::vector<uint8_t> header = arckit::Header(sectorsPerBlock);
    CHDArchive* handle = nullptr;
    if (uint32_t rc = a.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr,
                                      nullptr, &handle);
        rc != 0) {
        return rc;
    }
    // A created archive counts as opened once, and the handle given out is the very one the object
    // keeps. The single Close below relies on that count.
    if (a.GetOpenCount() != 1 || handle != a.GetLibArchive()) {
        return 1;
    }
    // Blocks are addressed by 512-byte sector and sized in units of 4096 bytes, so the image
    // length must be a multiple of 4096 or its tail is left out of the unit count. A 3 MiB image
    // in 1 MiB blocks gives three blocks of 256 units, starting at sectors 0, 2048 and 4096.
    for (size_t at = 0; at < image.size(); at += blockBytes) {
        const size_t n = std::min<size_t>(blockBytes, image.size() - at);
        imgblk_ b = arckit::Block(at / 512, uint32_t(n / 4096));
        uint32_t units = 0;
        if (uint32_t rc = a.SequenceWriteBlock(&b, const_cast<uint8_t*>(image.data() + at), nullptr,
                                               stat, &units);
            rc != 0) {
            return rc;
        }
    }
    // Close returns the number of opens still outstanding, so anything but 0 means the archive was
    // not really closed. Errors met while finishing the file are kept apart and fetched with
    // GetCloseError, which is why both are looked at.
    if (a.Close(0) != 0) {
        return 1;
    }
    return a.GetCloseError();
}

// Every block of an open archive object laid out by sector.
uint32_t ReadArchive(CNewArchive* a, std::vector<uint8_t>* image,
                     _PROGRESS_RW_STATISTIC* stat = nullptr) {
    // The buffer has to take the largest block these tests write: 4096 sectors of 512 bytes, which
    // is 2 MiB. Raise it together with the block size.
    std::vector<uint8_t> buffer(2u << 20);
    // The loop has no success exit: it runs until a read returns a non-zero code. Callers compare
    // that code with 0x210A3, the one that comes once the blocks are used up, and any other value
    // is a real failure.
    for (;;) {
        imgblk_ h{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        const uint32_t rc = a->SequenceReadBlock(&h, &bitmap, buffer.data(), stat, &units);
        if (rc != 0) {
            return rc;
        }
        // Data is placed by the block's own start sector, not by the order of arrival. Four units
        // of 8 sectors at sector 32 land at byte 16384 and cover 16384 bytes.
        const size_t at = h.Start() * 512;
        const size_t n = size_t(units) * h.SectorsPerUnit() * 512;
        if (at + n > image->size()) {
            // Growing the vector fills it with zeros, so a range no block covers reads as zeros.
            image->resize(at + n);
        }
        std::memcpy(image->data() + at, buffer.data(), n);
    }
}

// Creates the object but does not open it, so that a test can check the result of Open itself. The
// reference is freed on return, and a failing Create is only recorded as a test failure: the
// object is handed back all the same.
std::unique_ptr<CNewArchive> Reopen(const std::string& path, const char* password) {
    auto a = std::make_unique<CNewArchive>();
    RefPtr ref(CreateEmptyRef(path.c_str()));
    EXPECT_EQ(a->Create(nullptr, ref.get(), password, nullptr), 0u);
    return a;
}

// Follows the open count through 1, 2, 1, 2 and 0 on one object. The library archive must stay the
// same while the count is above zero and be gone once it reaches zero.
TEST(ArcObject, CountedOpenAndCloseOverAWrittenArchive) {
    TempDir dir;
    const std::string path = dir / "a.vbf";
    const std::vector<uint8_t> image = Image(3u << 20, 7);
    ASSERT_EQ(WriteArchive(path, nullptr, image), 0u);

    auto a = Reopen(path, nullptr);
    EXPECT_EQ(a->GetOpenCount(), 0u);
    ASSERT_EQ(a->Open(1, 1), 0u);
    CHDArchive* lib = a->GetLibArchive();
    ASSERT_NE(lib, nullptr);
    // A second open only counts; a plain close leaves it open.
    ASSERT_EQ(a->Open(1, 1), 0u);
    EXPECT_EQ(a->GetLibArchive(), lib);
    // The result is the count that remains: two opens less one close leaves 1, and the archive
    // must still be readable.
    EXPECT_EQ(a->Close(0), 1u);
    EXPECT_NE(a->GetLibArchive(), nullptr);
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadArchive(a.get(), &back), 0x210A3u);
    EXPECT_EQ(back, image);
    // The count goes from 1 to 2 again so that the next close has two opens to drop. With argument
    // 1, Close ends them all at once and returns 0, where a plain close would have returned 1.
    ASSERT_EQ(a->Open(1, 1), 0u);
    EXPECT_EQ(a->Close(1), 0u);
    EXPECT_EQ(a->GetLibArchive(), nullptr);
    // Closing an object that is already closed is harmless and still returns 0.
    EXPECT_EQ(a->Close(0), 0u);
    // Closed: block I/O refuses.
    imgblk_ h{};
    // Starts at 7 so that the check for 0 shows the refused read clears the count and does not
    // merely leave it alone.
    uint32_t units = 7;
    EXPECT_EQ(a->SequenceReadBlock(&h, nullptr, nullptr, nullptr, &units), api::kEngBadParam);
    EXPECT_EQ(units, 0u);
    EXPECT_EQ(a->SequenceWriteBlock(&h, nullptr, nullptr, nullptr, &units), api::kEngBadParam);
}

TEST(ArcObject, PasswordsOverThirteenCharactersAreRefusedNotCut) {
    TempDir dir;
    const std::string path = dir / "long.vbf";
    CNewArchive a;
    RefPtr ref(CreateEmptyRef(path.c_str()));
    // This text has 14 characters, one more than allowed, and the one accepted below has exactly
    // 13. The pair pins the limit from both sides.
    EXPECT_EQ(a.Create(nullptr, ref.get(), "fourteen-chars", nullptr), api::kEngBadParam);
    EXPECT_EQ(a.GetArcPassword(), nullptr);
    EXPECT_EQ(a.Create(nullptr, ref.get(), "thirteen-char", nullptr), 0u);
    EXPECT_STREQ(a.GetArcPassword(), "thirteen-char");

    // The backup record's password: the same rule, nothing taken over.
    auto info = std::make_unique<_BACKUP_INFO>();
    // The record carries its own length, which has to be set before SetBackupInfo takes it over.
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    info->SetText(_BACKUP_INFO::kOffPassword, _BACKUP_INFO::kPasswordSize, "much-longer-password");
    EXPECT_EQ(a.SetBackupInfo(info.get()), api::kEngBadParam);
    EXPECT_EQ(a.GetBackupInfo(), nullptr);
    EXPECT_STREQ(a.GetArcPassword(), "thirteen-char");
    info->SetText(_BACKUP_INFO::kOffPassword, _BACKUP_INFO::kPasswordSize, "short");
    // An accepted record also replaces the password that Create had set, so the object answers
    // with the newer one.
    EXPECT_EQ(a.SetBackupInfo(info.get()), 0u);
    EXPECT_STREQ(a.GetArcPassword(), "short");
}

// The wrong passwords differ in distinct ways: one letter's case, an empty text, none at all, and
// a mere prefix. All of them must end in the same code.
TEST(ArcObject, EncipheredArchiveOpensOnlyWithItsPassword) {
    TempDir dir;
    const std::string path = dir / "secret.vbf";
    const std::vector<uint8_t> image = Image(1u << 20, 3);
    ASSERT_EQ(WriteArchive(path, "open-sesame", image), 0u);

    struct Case {
        const char* password;
        bool opens;
    };
    for (const Case& c : {Case{"open-sesame", true}, Case{"open-sesamE", false}, Case{"", false},
                          Case{nullptr, false}, Case{"open", false}}) {
        SCOPED_TRACE(c.password != nullptr ? c.password : "(null)");
        auto a = Reopen(path, c.password);
        const uint32_t rc = a->Open(1, 1);
        if (!c.opens) {
            EXPECT_EQ(rc, 0x10036u);
            // A refused open must not leave a count behind, or a later Open would only count up
            // and skip the password check.
            EXPECT_EQ(a->GetOpenCount(), 0u);
            continue;
        }
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(a->IsEncrypted());
        std::vector<uint8_t> back;
        EXPECT_EQ(ReadArchive(a.get(), &back), 0x210A3u);
        EXPECT_EQ(back, image);
        // The open archive proves a request's password every time: only
        // the exact one passes.
        EXPECT_TRUE(a->IsValidArcPassword("open-sesame"));
        EXPECT_FALSE(a->IsValidArcPassword(""));
        EXPECT_FALSE(a->IsValidArcPassword(nullptr));
        EXPECT_FALSE(a->IsValidArcPassword("OPEN-SESAME"));
        EXPECT_FALSE(a->IsValidArcPassword("open-sesame-and-more"));
        a->Close(1);
    }
}

// Checks what one block adds to the byte count and to the progress record on writing, then the
// same record's read side on a second object.
TEST(ArcObject, WritesCountBytesAndStatistics) {
    TempDir dir;
    CNewArchive a;
    RefPtr ref(CreateEmptyRef((dir / "s.vbf").c_str()));
    ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    arckit::Host host;
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = archprms_::kNoPartLimit;
    p.callback = &arckit::Host::Callback;
    p.callbackContext = &host;
    std::vector<uint8_t> header = arckit::Header();
    CHDArchive* handle = nullptr;
    ASSERT_EQ(
        a.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr, &handle),
        0u);
    // Block signatures unless the backup asks for none.
    EXPECT_NE(a.GetHeader()->optionFlags & IMGHDR::kOptSigned, 0u);
    a.SetBytesToWrite(100000);
    std::vector<uint8_t> data = Image(16384, 1);
    // Four units of 8 sectors make 4 * 8 * 512 = 16384 bytes, the size of the data above. The
    // remaining count therefore drops from 100000 to 83616.
    imgblk_ b = arckit::Block(0, 4, 8);
    _PROGRESS_RW_STATISTIC stat{};
    uint32_t units = 0;
    ASSERT_EQ(a.SequenceWriteBlock(&b, data.data(), nullptr, &stat, &units), 0u);
    EXPECT_EQ(units, 4u);
    EXPECT_EQ(a.GetBytesToWrite(), 100000u - 16384u);
    // A fast block counts one second: its speed is its byte count.
    EXPECT_EQ(stat.bytesWritten, 16384u);
    // A time of 100 stands for one second here. Counting at least that much keeps the divisor away
    // from zero and makes the rate equal to the 16384 bytes written.
    EXPECT_EQ(stat.writeTime, 100u);
    EXPECT_EQ(stat.writeRate, 16384u);
    // The count never goes below zero.
    a.SetBytesToWrite(100);
    // Sector 32 is where the first block's 4 * 8 sectors end, so the two blocks lie back to back.
    // Only 100 bytes are left in the count while 16384 are written: the unsigned value must stop
    // at 0 and not wrap round.
    imgblk_ b2 = arckit::Block(32, 4, 8);
    ASSERT_EQ(a.SequenceWriteBlock(&b2, data.data(), nullptr, nullptr, &units), 0u);
    EXPECT_EQ(a.GetBytesToWrite(), 0u);
    EXPECT_EQ(a.Close(0), 0u);

    auto r = Reopen(dir / "s.vbf", nullptr);
    ASSERT_EQ(r->Open(1, 1), 0u);
    _PROGRESS_RW_STATISTIC rs{};
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadArchive(r.get(), &back, &rs), 0x210A3u);
    EXPECT_EQ(rs.bytesRead, 2u * 16384u);
    // Reading may take longer than the floor of 100 on a slow machine, so only the lower bound is
    // checked, not an exact time.
    EXPECT_GE(rs.readTime, 100u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 16384), data);
}

TEST(ArcObject, ReferencesGuidAndStatisticOfTheRun) {
    TempDir dir;
    const std::string path = dir / "r.vbf";
    ASSERT_EQ(WriteArchive(path, nullptr, Image(1u << 20, 2)), 0u);
    {
        // The reference is added by one object and looked up by another after a full close, so the
        // check further down proves that it reached the file and not just the header in memory.
        auto a = Reopen(path, nullptr);
        ASSERT_EQ(a->Open(1, 1), 0u);
        RefPtr extra(CreateEmptyRef("/elsewhere/base.vbf"));
        extra->length = 256;
        extra->kind = 10;
        EXPECT_EQ(a->AddReference(extra.get()), 0u);
        EXPECT_EQ(a->AddReference(nullptr), api::kEngBadParam);
        a->Close(1);
    }
    auto b = Reopen(path, nullptr);
    ASSERT_EQ(b->Open(1, 1), 0u);
    // The archive was written without references of its own, so the added one must come first.
    imgref_* first = naGetFirstRef(b->GetHeader());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(imgRef_GetFileName(first), "/elsewhere/base.vbf");
    // The run's statistic: bytes done count units times the multiplier
    // times sectors per unit, and the percent of the run goes out.
    _PROGRESS_RW_STATISTIC stat{};
    stat.secondCounter = 1000;
    b->Close(1);

    CNewArchive w;
    RefPtr ref(CreateEmptyRef((dir / "w.vbf").c_str()));
    ASSERT_EQ(w.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = archprms_::kNoPartLimit;
    p.callback = &insertDiskCallback;
    p.callbackContext = &w;
    std::vector<uint8_t> header = arckit::Header();
    CHDArchive* handle = nullptr;
    ASSERT_EQ(
        w.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr, &handle),
        0u);
    std::vector<uint8_t> data = Image(16384, 4);
    imgblk_ blk = arckit::Block(0, 4, 8);
    CTimeStat watch;
    // The multiplier is 3, so totalBytes grows by 4 units * 3 * 8 sectors = 96. bytesWritten
    // follows the real data and stays at 16384, untouched by the multiplier.
    EXPECT_EQ(ArcStatWriteBlock(&w, 3, &blk, data.data(), nullptr, &stat, 0, 100, &watch, 1), 0u);
    EXPECT_EQ(stat.totalBytes, 4u * 3u * 8u);
    EXPECT_EQ(stat.bytesWritten, 16384u);
    imgblk_ blk2 = arckit::Block(32, 4, 8);
    // The same kind of block with neither a watch nor the last argument set: the write succeeds,
    // but totalBytes has to stay at 96 instead of reaching 192.
    EXPECT_EQ(ArcStatWriteBlock(&w, 3, &blk2, data.data(), nullptr, &stat, 0, 100, nullptr, 0), 0u);
    EXPECT_EQ(stat.totalBytes, 96u);
    // Without an archive object the call is refused, even though the block and the statistic are
    // given.
    EXPECT_EQ(ArcStatWriteBlock(nullptr, 1, &blk, nullptr, nullptr, &stat, 0, 100, nullptr, 1),
              api::kEngBadParam);
    EXPECT_EQ(w.Close(0), 0u);
    EXPECT_EQ(w.GetCloseError(), 0u);

    // A GUID given before any header makes one of 1241 bytes.
    CNewArchive g;
    ARCHIV_GUID guid;
    const uint64_t v = 0x0102030405060708ull;
    // The identifier is filled by copying eight bytes, and GetImageGUID must give the same number
    // back from the header that SetImageGUID made.
    std::memcpy(&guid, &v, sizeof v);
    g.SetImageGUID(guid);
    ASSERT_NE(g.GetHeader(), nullptr);
    EXPECT_EQ(g.GetHeader()->headerLength, 1241u);
    EXPECT_EQ(g.GetImageGUID(), v);
}

// Writes an archive over several volume files, reads it back through the first one, then tries to
// open the second one directly.
TEST(ArcObject, ASecondVolumeIsNotOpenedAsTheArchive) {
    TempDir dir;
    const std::string path = dir / "split.vbf";
    CNewArchive a;
    RefPtr ref(CreateEmptyRef(path.c_str()));
    ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = 4096;  // 2 MiB volumes
    p.callback = &insertDiskCallback;
    p.callbackContext = &a;
    // The header's 1024 sectors per block are 512 KiB, which matches the steps of the write loop
    // below: 6 MiB go out as 12 blocks of 128 units.
    std::vector<uint8_t> header = arckit::Header(1024);
    CHDArchive* handle = nullptr;
    ASSERT_EQ(
        a.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr, &handle),
        0u);
    const std::vector<uint8_t> image = Image(6u << 20, 11);
    for (size_t at = 0; at < image.size(); at += 512u << 10) {
        imgblk_ b = arckit::Block(at / 512, 128);
        uint32_t units = 0;
        ASSERT_EQ(a.SequenceWriteBlock(&b, const_cast<uint8_t*>(image.data() + at), nullptr,
                                       nullptr, &units),
                  0u);
    }
    ASSERT_EQ(a.Close(0), 0u);
    EXPECT_EQ(a.GetCloseError(), 0u);
    // The callback named the next volumes after the split counter.
    const int volumes = std::atoi(a.GetSplitCounter());
    // Data that does not shrink needs three files for 6 MiB at 2 MiB each: the main one and at
    // least two numbered ones.
    EXPECT_GE(volumes, 2);
    for (int i = 1; i <= volumes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "split.%03d", i);
        EXPECT_EQ(::access((dir / name).c_str(), F_OK), 0) << name;
    }

    auto first = Reopen(path, nullptr);
    ASSERT_EQ(first->Open(1, 1), 0u);
    std::vector<uint8_t> back;
    // Only the first volume is named here. Reaching the end code with the whole image shows that
    // reading moves on to the numbered files without help from the test.
    EXPECT_EQ(ReadArchive(first.get(), &back), 0x210A3u);
    EXPECT_EQ(back, image);
    first->Close(1);

    auto second = Reopen(dir / "split.001", nullptr);
    // A later volume gets an error code of its own, and the failed open leaves neither a count nor
    // a library archive behind.
    EXPECT_EQ(second->Open(1, 1), kArcErrNotMainVolume);
    EXPECT_EQ(second->GetOpenCount(), 0u);
    EXPECT_EQ(second->GetLibArchive(), nullptr);
}

// Pairs archive types with object kinds, both matching and not. A partition archive fits a basic
// volume and an extended partition alike, while a complex one fits the computer but not a single
// disk.
TEST(ArcObject, CheckTypeByObjectKind) {
    struct Case {
        int32_t type;
        uint32_t kind;
        uint32_t result;
    };
    const Case cases[] = {
        {kArcTypePartition, kObjBasicVolume, 0},
        {kArcTypePartition, kObjExtended, 0},
        {kArcTypeExtended, kObjBasicVolume, 0},
        {kArcTypePartition, kObjDisk, api::kEngObjNotValid},
        {kArcTypeDisk, kObjDisk, 0},
        {kArcTypeMbr, kObjDisk, 0},
        {kArcTypeFirstTrack, kObjDisk, 0},
        {kArcTypeDisk, kObjBasicVolume, api::kEngObjNotValid},
        {kArcTypeComplex, kObjComputer, 0},
        {kArcTypeComplex, kObjDisk, api::kEngObjNotValid},
        {kArcTypeDisk, kObjManager, api::kEngObjNotValid},
    };
    for (const Case& c : cases) {
        CNewArchive a;
        a.SetArchiveType(c.type);
        EXPECT_EQ(a.CheckType(c.kind), c.result) << c.type << " " << c.kind;
    }
}

// An archive object whose header the test sets.
class HeaderArchive : public CNewArchive {
public:
    // The object owns its header as malloc memory, so the old one is freed first and the new one
    // is a copy. The caller's header may then be a local variable.
    void SetHeader(const IMGHDR& h) {
        std::free(m_pHeader);
        m_pHeader = static_cast<IMGHDR*>(std::malloc(sizeof h));
        std::memcpy(m_pHeader, &h, sizeof h);
    }
    // Puts values straight into the cached sizes, so that GetPartMinSize can be tested without any
    // archive file.
    void SetMinSizes(uint64_t a, uint64_t b) {
        m_minSize = a;
        m_minSize2 = b;
    }
};

TEST(ArcObject, SplitStateFromTheHeader) {
    // The same part flag can mean different things: under version 0x20010, kPartFlagFirstRef gives
    // 2 when archive flag 0x20 is set and 1 when it is not. IsNotFirstVolume is true exactly in
    // the rows whose split state is 1.
    struct Case {
        uint32_t version;
        uint8_t kind;
        uint8_t archFlags;
        uint8_t partFlags;
        uint32_t split;
        bool notFirst;
    };
    const Case cases[] = {
        {0x30001, 0, 0, IMGHDR::kPartFlagFirst, 0, false},
        {0x30001, 0, 0, IMGHDR::kPartFlagNextRef, 1, true},
        {0x30001, 3, 0, 0, 0, false},
        {0x20010, 0, 0x20, IMGHDR::kPartFlagFirstRef, 2, false},
        {0x20010, 0, 0, IMGHDR::kPartFlagFirstRef, 1, true},
        {0x20010, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        HeaderArchive a;
        // Before any header is known the state is 2, so a caller must not take 2 as read from a
        // file.
        EXPECT_EQ(a.IsSplit(), 2u);
        IMGHDR h{};
        h.version = c.version;
        h.kind = c.kind;
        h.archFlags = c.archFlags;
        h.partFlags = c.partFlags;
        a.SetHeader(h);
        EXPECT_EQ(a.IsSplit(), c.split) << std::hex << c.version << " " << int(c.partFlags);
        EXPECT_EQ(a.IsNotFirstVolume(), c.notFirst);
    }
}

TEST(ArcObject, FlagsFromTheBackupRecordElseTheHeader) {
    HeaderArchive a;
    IMGHDR h{};
    h.archFlags = IMGHDR::kArcFlagCompressed | IMGHDR::kArcFlagOne2One | 0x20;
    h.level = 5;
    a.SetHeader(h);
    EXPECT_TRUE(a.IsCompressed());
    EXPECT_TRUE(a.IsOneToOne());
    EXPECT_TRUE(a.IsBurnToCD());
    EXPECT_EQ(a.GetCompressLevel(), 5u);
    // The header's option flags are zero here, yet the object reports signatures.
    EXPECT_TRUE(a.IsSignature());

    auto info = std::make_unique<_BACKUP_INFO>();
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    // From here on the record alone decides. Its fields are all zero apart from the length, so the
    // three flags turn false although the header still has their bits set.
    ASSERT_EQ(a.SetBackupInfo(info.get()), 0u);
    EXPECT_FALSE(a.IsCompressed());
    EXPECT_FALSE(a.IsOneToOne());
    EXPECT_FALSE(a.IsBurnToCD());
    EXPECT_EQ(a.GetExcludeFileList(), nullptr);

    // The record's own texts and bits; a length beyond the record type is
    // copied as the record says.
    std::vector<uint8_t> big(sizeof(_BACKUP_INFO) + 16, 0);
    auto* rec = reinterpret_cast<_BACKUP_INFO*>(big.data());
    // The length covers the 16 spare bytes behind the fixed part. Only then do they belong to the
    // record and get copied with it.
    rec->set_u32(_BACKUP_INFO::kOffRecordLength, uint32_t(big.size()));
    rec->set_u8(_BACKUP_INFO::kOffCompressionLevel, 7);
    rec->set_u8(_BACKUP_INFO::kOffBackupFlags + 2, 0x18);
    // Offsets count from the start of the record, so this one points right behind the fixed part.
    // The text copied there takes 6 bytes with its terminator and fits into the 16 spare ones.
    rec->set_u32(_BACKUP_INFO::kOffExcludeOffset, sizeof(_BACKUP_INFO));
    std::memcpy(big.data() + sizeof(_BACKUP_INFO), "*.tmp", 6);
    // Points 100 bytes past the record's end. The getter has to compare the offset with the record
    // length and return null, since following it would read foreign memory.
    rec->set_u32(_BACKUP_INFO::kOffWritersOffset, uint32_t(big.size()) + 100);
    ASSERT_EQ(a.SetBackupInfo(rec), 0u);
    EXPECT_EQ(a.GetCompressLevel(), 7u);
    EXPECT_TRUE(a.IsNULL());
    EXPECT_FALSE(a.IsSignature());
    ASSERT_NE(a.GetExcludeFileList(), nullptr);
    EXPECT_STREQ(a.GetExcludeFileList(), "*.tmp");
    // An offset outside the record names nothing.
    EXPECT_EQ(a.GetExcludeWritersList(), nullptr);
    // A direct setting must show even while a backup record that lacks the flag is in force.
    a.SetOneToOne(1);
    EXPECT_TRUE(a.IsOneToOne());
}

TEST(ArcObject, CreateOnNetworkAndStreamLocationsRefusesRandomAccess) {
    for (const char* name : {"ftp://host/a.vbf", "sftp://u@host/a.vbf", "pipe:/backup"}) {
        CNewArchive a;
        RefPtr ref(CreateEmptyRef(name));
        ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
        EXPECT_TRUE(a.UseNetStoredFile());
        // A pointer value that is neither null nor usable: the check after the call proves that a
        // refusal clears the output. It must never be followed.
        CArcRWBlock* block = reinterpret_cast<CArcRWBlock*>(1);
        EXPECT_EQ(a.CreateRWBlock(&block), kArcErrNoRandomAccess) << name;
        EXPECT_EQ(block, nullptr);
    }
    CNewArchive local;
    // The counterpart to the names above: a plain local path must not be treated as a network
    // file.
    RefPtr ref(CreateEmptyRef("/tmp/a.vbf"));
    ASSERT_EQ(local.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    EXPECT_FALSE(local.UseNetStoredFile());
}

TEST(ArcObject, MinimumSizeIsCachedOnceKnown) {
    HeaderArchive a;
    uint64_t m = 0;
    uint64_t s = 0;
    // Not a partition archive with a header: nothing known.
    a.SetArchiveType(kArcTypeDisk);
    EXPECT_FALSE(a.GetPartMinSize(&m, &s));
    // The object type is still the one that was refused a line earlier, yet the answer now
    // succeeds: known sizes are returned before the type or the header matters.
    a.SetMinSizes(2048, 4096);
    EXPECT_TRUE(a.GetPartMinSize(&m, &s));
    EXPECT_EQ(m, 2048u);
    EXPECT_EQ(s, 4096u);
}

// A backup cut after its k-th write never reports success with data lost:
// either a step fails, or the archive reads back whole.
TEST(ArcObject, BackupCutAfterEveryWrite) {
    TempDir dir;
    const std::vector<uint8_t> image = Image(2u << 20, 5);
    arckit::NoWriteWindow window;
    uint64_t total = 0;
    {
        // A first run counts the writes of an uncut backup, and that total sets the range of cut
        // points. The loop must use the same image and block size, or the counts would not match.
        arckit::Cut count;
        arckit::Host host;
        host.cut = &count;
        ASSERT_EQ(WriteArchive(dir / "full.vbf", nullptr, image, 256u << 10, &host), 0u);
        total = count.writes;
    }
    // Makes sure that there are enough writes for cuts to fall inside the backup, so the loop
    // below is not nearly empty.
    ASSERT_GT(total, 4u);
    // The range includes total itself, where all counted writes get through. For that last value
    // no failure is demanded, while each smaller k must make WriteArchive return an error.
    for (uint64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE(k);
        // Each cut point writes to its own file, so nothing left by an earlier round can make a
        // damaged archive look whole.
        const std::string path = dir / ("cut" + std::to_string(k) + ".vbf");
        arckit::Cut cut;
        cut.after = k;
        arckit::Host host;
        host.cut = &cut;
        const uint32_t rc = WriteArchive(path, nullptr, image, 256u << 10, &host);
        if (k < total) {
            EXPECT_NE(rc, 0u);
        }
        auto a = Reopen(path, nullptr);
        if (a->Open(1, 1) != 0) {
            continue;
        }
        std::vector<uint8_t> back;
        const uint32_t read = ReadArchive(a.get(), &back);
        // What a cut archive reads back as is left open as long as the writer reported an error.
        // After a reported success, both the end code and the data must be right.
        if (rc == 0) {
            EXPECT_EQ(read, 0x210A3u);
            EXPECT_EQ(back, image);
        }
        a->Close(1);
    }
}

// A partition archive whose information record the test gives: its size
// and the flags that say the archive keeps a cluster map.
class PartitionArchive : public CNewArchive {
public:
    explicit PartitionArchive(CModelRoot* manager) : CNewArchive(manager) {}
    // Replaces the information record by hand, so that the bitmap and size functions see a
    // partition archive of the given sector count without a real partition backup. May be called
    // repeatedly: the earlier record is freed first.
    void Prime(uint64_t sectors, uint32_t flags) {
        FreeInfo();
        // The braces zero the whole record, so each field not set below reads as 0 and not as
        // leftover memory.
        m_pInfo = new _GET_ARCHIVE_INFO{};
        m_pInfo->set_u32(_GET_ARCHIVE_INFO::kOffArchiveType, kArcTypePartition);
        m_pInfo->set_u64(_GET_ARCHIVE_INFO::kOffPartSize, sectors);
        m_pInfo->set_u32(_GET_ARCHIVE_INFO::kOffObjectInfo + 1138, flags);
        m_archiveType = kArcTypePartition;
    }
};

struct WritesDisabled {
    // The default initializer runs before the constructor body, so the old value is saved before
    // the flag is cleared. The flag is static and shared by all model objects, hence the restore
    // in the destructor.
    uint32_t old = CBaseObj::m_writeEnable;
    WritesDisabled() { CBaseObj::m_writeEnable = 0; }
    ~WritesDisabled() { CBaseObj::m_writeEnable = old; }
    WritesDisabled(const WritesDisabled&) = delete;
    WritesDisabled& operator=(const WritesDisabled&) = delete;
};

// Puts n bytes together with the lowest first: 00 02 gives 0x0200 = 512. The result has 32 bits,
// so n must not exceed 4, and the caller must keep at + n inside the vector.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v |= uint32_t(b[at + i]) << (8 * i);
    }
    return v;
}

// The used data clusters of a FAT32 image, read from its first FAT.
std::vector<bool> UsedFat32Clusters(const std::vector<uint8_t>& img, uint32_t* clusterBytes) {
    // These are the fixed positions of the FAT32 boot sector. The 32-bit sector total and FAT size
    // are read directly, so the function suits FAT32 only: FAT12 and FAT16 keep these values
    // elsewhere.
    const uint32_t bps = Le(img, 11, 2);
    const uint32_t spc = img[13];
    const uint32_t reserved = Le(img, 14, 2);
    const uint32_t fats = img[16];
    const uint32_t fatSectors = Le(img, 36, 4);
    const uint32_t total = Le(img, 32, 4);
    // What remains after the reserved sectors and all FAT copies is data area. For example, 131072
    // sectors less 32 reserved and two FATs of 1008 leave 129024 clusters of one sector.
    const uint32_t clusters = (total - reserved - fats * fatSectors) / spc;
    *clusterBytes = bps * spc;
    std::vector<bool> used(clusters);
    for (uint32_t i = 0; i < clusters; ++i) {
        // The first two FAT entries describe no cluster, so data cluster i has entry i + 2. With
        // 32 reserved sectors of 512 bytes, cluster 0 is read at byte 16384 + 8 = 16392. The top
        // four bits of an entry are reserved and masked off; whatever else is non-zero counts as
        // used, end marks included.
        used[i] = (Le(img, size_t(reserved) * bps + size_t(i + 2) * 4, 4) & 0x0FFFFFFF) != 0;
    }
    return used;
}

// A FAT32 volume made by mkfs.fat and filled by mcopy, archived through
// the archive object: its used-cluster map widened to whole archive blocks
// against the volume's own FAT, and its minimum size, kept once known.
TEST(ArcBlockIo, ArchivedFatBitmapAndMinimumSize) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    struct Case {
        int sectorsPerCluster;
        uint32_t sectorsPerBlock;
    };
    // With clusters of one sector the block sizes give groups of 8, 128 and 4096 clusters. The
    // first goes through the byte-wise branch of the expected map below, the other two through the
    // group-wise one.
    for (const Case& c : {Case{1, 8}, Case{1, 128}, Case{1, 4096}}) {
        SCOPED_TRACE(c.sectorsPerCluster);
        SCOPED_TRACE(c.sectorsPerBlock);
        TempDir dir;
        const std::string img = dir / "fat.img";
        std::string out;
        // Makes a mix of contents: a larger file, a text in a subdirectory and a one-byte file, so
        // that used clusters lie in several places and much of the volume stays free.
        ASSERT_EQ(RunShell("truncate -s 64M " + Quote(img) + " && mkfs.fat -F 32 -s " +
                               std::to_string(c.sectorsPerCluster) + " " + Quote(img) +
                               " >/dev/null && cd " + Quote(dir.path()) +
                               " && export MTOOLS_SKIP_CHECK=1 && head -c 700000 /dev/urandom > "
                               "a.bin && seq 1 30000 > b.txt"
                               " && printf x > c.txt && mmd -i fat.img ::/d"
                               " && mcopy -i fat.img a.bin :: && mcopy -i fat.img b.txt ::/d"
                               " && mcopy -i fat.img c.txt ::/d/c1.txt",
                           &out),
                  0)
            << out;
        const std::string data = plat::testing::ReadFile(img);
        const std::vector<uint8_t> image(data.begin(), data.end());
        uint32_t clusterBytes = 0;
        const std::vector<bool> used = UsedFat32Clusters(image, &clusterBytes);
        ASSERT_FALSE(used.empty());
        // The block size in bytes is derived from the same sector count that goes into the header,
        // so each written block is one full archive block.
        ASSERT_EQ(WriteArchive(dir / "fat.vbf", nullptr, image, c.sectorsPerBlock * 512, nullptr,
                               nullptr, c.sectorsPerBlock),
                  0u);

        // Declared ahead of the model and the archive object, so it is destroyed after them and
        // writing stays disabled until both are gone.
        WritesDisabled readOnly;
        CModelRoot root;
        PartitionArchive a(&root);
        RefPtr ref(CreateEmptyRef((dir / "fat.vbf").c_str()));
        ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
        // Opened and closed once just to load the header, which stays with the object after the
        // close. The calls below then start from an open count of 0.
        ASSERT_EQ(a.Open(1, 1), 0u);
        a.Close(1);
        ASSERT_NE(a.GetHeader(), nullptr);
        ASSERT_EQ(VOZDInit([](api::IDeviceRWBlock*) { return ~uint64_t{0}; }), api::kOk);

        // An archive without a cluster map has no bitmap.
        a.Prime(image.size() / 512, 0);
        uint64_t bits = 0;
        uint8_t* bitmap = nullptr;
        EXPECT_EQ(CreateArchiveBitmap(&a, &bits, &bitmap), api::kEngBadParam);
        EXPECT_EQ(bitmap, nullptr);
        // Flag 0x10 alone is accepted further down, but together with 0x40 the archive is refused,
        // so both bits have to be looked at.
        a.Prime(image.size() / 512, 0x10 | 0x40);
        EXPECT_EQ(CreateArchiveBitmap(&a, &bits, &bitmap), api::kEngBadParam);

        a.Prime(image.size() / 512, 0x10);
        // On success the caller gets the map and has to hand it back with DestroyArchiveBitmap.
        // The bit count must match the cluster count taken from the FAT.
        ASSERT_EQ(CreateArchiveBitmap(&a, &bits, &bitmap), 0u);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_EQ(bits, used.size());
        // Groups of G clusters, G the largest power of two in a block.
        const uint64_t perBlock = uint64_t{c.sectorsPerBlock} * 512 / clusterBytes;
        // Doubles while the next power of two still fits: 8 clusters per block give 8, 4096 give
        // 4096, and 100 would give 64.
        uint64_t group = 1;
        while (group * 2 <= perBlock) {
            group *= 2;
        }
        // Rounded up, so that clusters behind the last full byte get one too: 9 clusters need 2
        // bytes.
        const size_t bytes = (used.size() + 7) / 8;
        std::vector<uint8_t> want(bytes, 0);
        for (size_t i = 0; i < used.size(); ++i) {
            if (used[i]) {
                // The lowest bit of a byte stands for its first cluster: cluster 10 is bit 2 of
                // byte 1.
                want[i / 8] |= uint8_t(1u << (i % 8));
            }
        }
        // Up to 8 clusters per group, one used cluster marks its whole byte, since the map is
        // widened by bytes at the least. A byte of 0x04 is expected as 0xFF.
        if (group <= 8) {
            for (auto& b : want) {
                b = b != 0 ? 0xFF : 0;
            }
        } else {
            for (size_t first = 0; first < used.size(); first += group) {
                // The last group may be shorter than the others, so its end is held to the cluster
                // count and the scan stays inside the vector.
                const size_t end = std::min<size_t>(first + group, used.size());
                bool any = false;
                for (size_t i = first; i < end; ++i) {
                    any = any || used[i];
                }
                if (any) {
                    // Groups here hold at least 16 clusters, so first / 8 is exact. With groups of
                    // 128, a used cluster 130 fills bytes 16 to 31. The end is rounded up, which
                    // takes in the spare bits of the map's last byte.
                    std::fill(want.begin() + first / 8, want.begin() + (end + 7) / 8, 0xFF);
                }
            }
        }
        // Every used cluster is kept, groups whole; the only extra marks
        // are in the group of the map's last byte, which our driver reports
        // used.
        const std::vector<uint8_t> got(bitmap, bitmap + bytes);
        // The first byte of the group in which the last cluster lies. For 129024 clusters in
        // groups of 4096 that is group 31, starting at cluster 126976, or byte 15872.
        const size_t lastGroupByte = group <= 8 ? bytes - 1 : (used.size() - 1) / group * group / 8;
        for (size_t i = 0; i < bytes; ++i) {
            // The two errors are not equal. A missing used cluster would lose data and fails
            // anywhere in the map; an extra mark only costs space and is accepted from
            // lastGroupByte on. The loop stops at the first bad byte to keep the output short.
            if ((got[i] & want[i]) != want[i] || (got[i] != want[i] && i < lastGroupByte)) {
                ADD_FAILURE() << "byte " << i << " of " << bytes << ": " << int(got[i]) << " want "
                              << int(want[i]) << ", group " << group;
                break;
            }
        }
        DestroyArchiveBitmap(bitmap);

        uint64_t minimum = 0;
        uint64_t second = 0;
        ASSERT_TRUE(a.GetPartMinSize(&minimum, &second));
        EXPECT_GT(minimum, 0u);
        // The minimum is a number of sectors, so it is held against the image size divided by 512.
        EXPECT_LE(minimum, image.size() / 512);
        // Finding the size must not leave the archive open: the count is back at the 0 it had
        // before the call.
        EXPECT_EQ(a.GetOpenCount(), 0u);
        // Known once: the archive is not read again.
        ASSERT_EQ(std::remove((dir / "fat.vbf").c_str()), 0);
        uint64_t again = 0;
        EXPECT_TRUE(a.GetPartMinSize(&again, nullptr));
        EXPECT_EQ(again, minimum);
        // Pairs with VOZDInit in the same round, as each round sets the driver up anew.
        VOZDDone(false);
    }
    uint64_t bits = 0;
    uint8_t* bitmap = nullptr;
    EXPECT_EQ(CreateArchiveBitmap(nullptr, &bits, &bitmap), api::kEngBadParam);
}

TEST(ArcCallbacks, FileObjectsByLocation) {
    TempDir dir;
    CNewArchive a;
    // A null location gives a null file, a disk none, a plain path a
    // local file.
    RefPtr null(CreateEmptyRef("nothing"));
    null->media = kRefLocNull;
    CNAFile* file = nullptr;
    uint32_t flags = 0;
    EXPECT_EQ(insertDiskCallback(kArcCbCreateFile, null.get(), &a, &file, &flags), 0u);
    ASSERT_NE(file, nullptr);
    // A file object made by the callback belongs to the caller, who has to delete it.
    delete file;
    RefPtr disk(CreateEmptyRef("disk"));
    disk->media = kRefLocDisk;
    file = nullptr;
    // The output is reset to null before this call, so the check after it shows that a refused
    // location puts no file object there.
    EXPECT_EQ(insertDiskCallback(kArcCbCreateFile, disk.get(), &a, &file, &flags), 0x2001Au);
    EXPECT_EQ(file, nullptr);
    RefPtr local(CreateEmptyRef((dir / "x.vbf").c_str()));
    // The flags output is optional: null is passed here and the file is still made.
    EXPECT_EQ(insertDiskCallback(kArcCbCreateFile, local.get(), &a, &file, nullptr), 0u);
    ASSERT_NE(file, nullptr);
    delete file;
    // A partition that the model does not hold.
    RefPtr part(CreateEmptyRef("on-partition"));
    part->media = kRefLocPartition;
    uint32_t error = 0;
    // Failure shows in two ways at once, a null result and a non-zero error, so callers can go by
    // either.
    EXPECT_EQ(CreateArcFileInternal(part.get(), &a, 0, &error), nullptr);
    EXPECT_NE(error, 0u);
    // Codes past the last one answer 0.
    EXPECT_EQ(insertDiskCallback(14, nullptr, &a, nullptr, nullptr), 0u);
}

TEST(ArcCallbacks, QuestionsAndTheirAnswers) {
    Questions q;
    q.answers[8] = [](int32_t*) { return 5; };
    q.answers[259] = [](int32_t* p) {
        // The parameter of this question is read as two 64-bit numbers: the block's start and its
        // start plus its unit count. Block(1000, 4) must arrive as 1000 and 1004.
        const auto* range = reinterpret_cast<const uint64_t*>(p);
        return range[0] == 1000 && range[1] == 1004 ? 1 : 0;
    };
    q.answers[258] = [](int32_t* p) { return *p == 3 ? 7 : 0; };
    q.answers[270] = [](int32_t* p) { return *p == 9 ? 8 : 0; };
    CNewArchive a;
    // The caller's answer goes back to the container unchanged: 5 from question 8 becomes the
    // callback's result.
    EXPECT_EQ(insertDiskCallback(1, nullptr, &a, nullptr, nullptr), 5u);
    imgblk_ b = arckit::Block(1000, 4);
    EXPECT_EQ(insertDiskCallback(kArcCbBadSignature, &b, &a, nullptr, nullptr), 1u);
    uint32_t three = 3;
    uint32_t nine = 9;
    uint32_t zero = 0;
    // Two values can lead to a question. A non-zero first one asks 258 with 3; only when it is 0,
    // as in the next call, does the second one lead to 270 with 9.
    EXPECT_EQ(generalCdbCB(10, nullptr, &three, &nine, nullptr), 7);
    EXPECT_EQ(generalCdbCB(10, nullptr, &zero, &nine, nullptr), 8);
    EXPECT_EQ(generalCdbCB(17, nullptr, nullptr, nullptr, nullptr), 0);
    // Checks the order and also that nothing more was asked: code 17 added no entry.
    EXPECT_EQ((std::vector<int32_t>{8, 259, 258, 270}), q.asked);
    EXPECT_EQ(getPasswordCallback(nullptr, 1, &a), 0u);
}

TEST(ArcCallbacks, NextVolumeAsksOnlyWhenTheBackupSaysSo) {
    TempDir dir;
    Questions q;
    // 0 means that the user declines to go on with another volume.
    q.answers[256] = [](int32_t*) { return 0; };
    CNewArchive a;
    RefPtr ref(CreateEmptyRef((dir / "b.vbf").c_str()));
    ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    // Without backup parameters the next name is made, nobody asked.
    RefPtr next(CopyArcRef(ref.get()));
    // The name is changed in the given record itself: b.vbf becomes b.001.
    EXPECT_EQ(insertDiskCallback(kArcCbNextPart, next.get(), &a, nullptr, nullptr), 0u);
    EXPECT_EQ(std::string(imgRef_GetFileName(next.get())), dir / "b.001");
    EXPECT_TRUE(q.asked.empty());
    // Backup parameters that do not keep volumes together ask; declining
    // is "not enough free space".
    auto info = std::make_unique<_BACKUP_INFO>();
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    ASSERT_EQ(a.SetBackupInfo(info.get()), 0u);
    EXPECT_EQ(insertDiskCallback(kArcCbNextPart, next.get(), &a, nullptr, nullptr),
              api::kEngNoSpace);
    EXPECT_EQ(q.asked, std::vector<int32_t>{256});
    info->set_u32(_BACKUP_INFO::kOffBackupFlags, 0x400);
    ASSERT_EQ(a.SetBackupInfo(info.get()), 0u);
    // Flag 0x400 in the record lets the volumes follow one another without a question, so the
    // prepared refusal is never asked for.
    EXPECT_EQ(insertDiskCallback(kArcCbNextPart, next.get(), &a, nullptr, nullptr), 0u);
    // The number is 003 and not 002, because the declined request before had already moved the
    // counter on.
    EXPECT_EQ(std::string(imgRef_GetFileName(next.get())), dir / "b.003");
    // Still the one question from the declined request.
    EXPECT_EQ(q.asked.size(), 1u);
}

TEST(ArcCallbacks, EjectOfAFolderWithoutADiscDoesNothing) {
    // These calls return nothing to compare: the test passes if a missing folder, a name without
    // any folder and a null pointer all come back without a crash.
    ArcStub1EjectCD("/no/such/folder/a.vbf");
    ArcStub1EjectCD("nofolder");
    ArcStub1EjectCD(nullptr);
    EXPECT_EQ(ArcStub1IsCDMounted("/x"), 1u);
}

// An archive whose volume file lies on a partition of the model: the name
// loses its drive letter, the reference names the partition, and the
// volume written through our driver is one mtools reads back whole.
class ArcOnPartition : public ModelFixture {};

TEST_F(ArcOnPartition, VolumeFileWrittenOnAFatPartition) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "sfdisk", "fsck.fat");
    const volume_images::Image image = volume_images::Fat32(m_dir.path());
    CDisk* disk = BuildWithVolumes(image.path);
    ASSERT_NE(disk, nullptr);
    // front on an empty list would be undefined, so an image whose partition was not found has to
    // end the test here.
    ASSERT_FALSE(Used(disk).empty());
    CPartition* part = Used(disk).front();
    // Writing has to be enabled for the driver to change the image. The old value is put back by
    // hand below once the archive is complete.
    const uint32_t writes = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 1;

    const std::vector<uint8_t> data = Image(1536u << 10, 21);
    {
        // The inner block ends the archive object's life before the volume is released, so no file
        // object of it can still refer to the partition.
        CNewArchive a(part->GetStubMan());
        RefPtr ref(CreateEmptyRef("C:/onpart.vbf"));
        ASSERT_EQ(a.Create(part, ref.get(), nullptr, nullptr), 0u);
        const imgref_* own = a.GetArchiveRef();
        EXPECT_STREQ(imgRef_GetFileName(own), "/onpart.vbf");
        EXPECT_EQ(own->media, kRefLocPartition);
        const uint64_t start = own->holder.start64;
        const uint32_t flags = own->holder.flags;
        EXPECT_EQ(start, part->GetStart());
        EXPECT_NE(flags & kObjIdStart64, 0u);
        EXPECT_EQ(a.GetHostPartition(), part);

        // The free space the container asks for is the volume's.
        arcfreespace_ q{own, 0};
        // The query names the archive's own reference and gets the answer in its second field. The
        // volume must have room for all the data, or the write below could not succeed.
        EXPECT_EQ(insertDiskCallback(kArcCbFreeSpace, &q, &a, nullptr, nullptr), 0u);
        EXPECT_GT(q.freeBytes, data.size());

        archprms_ p{};
        // The object's own reference is only readable from outside, so the parameters get a copy,
        // which has to live until the archive is created.
        RefPtr work(CopyArcRef(own));
        p.ref = work.get();
        p.partLimit = archprms_::kNoPartLimit;
        p.level = 6;
        p.callback = &insertDiskCallback;
        p.callbackContext = &a;
        std::vector<uint8_t> header = arckit::Header();
        CHDArchive* handle = nullptr;
        ASSERT_EQ(a.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr,
                                  &handle),
                  0u);
        // 1536 KiB go out as three blocks of 512 KiB, at sectors 0, 1024 and 2048.
        for (size_t at = 0; at < data.size(); at += 512u << 10) {
            imgblk_ b = arckit::Block(at / 512, 128);
            uint32_t units = 0;
            ASSERT_EQ(a.SequenceWriteBlock(&b, const_cast<uint8_t*>(data.data() + at), nullptr,
                                           nullptr, &units),
                      0u);
        }
        ASSERT_EQ(a.Close(0), 0u);
        ASSERT_EQ(a.GetCloseError(), 0u);
    }
    // The driver's volume is released and the model dropped before other programs read the image
    // file, so that they see its final state.
    part->ReleaseVolumeVOZD();
    CBaseObj::m_writeEnable = writes;
    Forget();

    // The independent tools see a clean volume holding the archive, and the
    // archive they extract reads back what was written.
    std::string out;
    // Cuts the partition out of the disk image by its start and length in 512-byte sectors,
    // because the next two tools are given a bare FAT volume.
    ASSERT_EQ(RunShell("dd if=" + Quote(image.path) + " of=" + Quote(m_dir / "part.fs") +
                           " bs=512 skip=" + std::to_string(image.start) +
                           " count=" + std::to_string(image.sectors) + " status=none",
                       &out),
              0)
        << out;
    // With -n the check changes nothing, so the file extracted afterwards is what our driver wrote
    // and not a repaired copy.
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(m_dir / "part.fs") + " 2>&1", &out), 0) << out;
    ASSERT_EQ(RunShell("mcopy -n -i " + Quote(m_dir / "part.fs") + " ::onpart.vbf " +
                           Quote(m_dir / "extracted.vbf") + " 2>&1",
                       &out),
              0)
        << out;
    // Read as an ordinary local file this time, without the model or the partition, so an error
    // shared by our volume writing and reading could not hide itself.
    auto back = Reopen(m_dir / "extracted.vbf", nullptr);
    ASSERT_EQ(back->Open(1, 1), 0u);
    std::vector<uint8_t> read;
    EXPECT_EQ(ReadArchive(back.get(), &read), 0x210A3u);
    EXPECT_EQ(read, data);
    back->Close(1);
}

}  // namespace
