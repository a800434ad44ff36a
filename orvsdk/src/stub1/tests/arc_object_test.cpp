// The archive object over the container: creation and counted opens,
// passwords, block I/O with its statistics, the volume callbacks, and a
// backup cut after every write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/testing/arc_kit.h"
#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

struct FreeRef {
    void operator()(imgref_* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, FreeRef>;

// Answers the caller's questions in a test: by question number, and
// records what was asked.
struct Questions {
    static Questions*& Current() {
        static Questions* q = nullptr;
        return q;
    }
    static int32_t Answer(int32_t question, int32_t* parameter) {
        Questions* q = Current();
        if (q == nullptr) {
            return 0;
        }
        q->asked.push_back(question);
        auto it = q->answers.find(question);
        return it != q->answers.end() ? it->second(parameter) : 0;
    }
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
                      arckit::Host* host = nullptr, _PROGRESS_RW_STATISTIC* stat = nullptr) {
    CNewArchive a;
    RefPtr ref(CreateEmptyRef(path.c_str()));
    if (uint32_t rc = a.Create(nullptr, ref.get(), password, nullptr); rc != 0) {
        return rc;
    }
    archprms_ p{};
    p.ref = ref.get();
    p.partLimit = archprms_::kNoPartLimit;
    p.level = 6;
    p.callback = host != nullptr ? &arckit::Host::Callback : &insertDiskCallback;
    p.callbackContext = host != nullptr ? static_cast<void*>(host) : static_cast<void*>(&a);
    if (password != nullptr) {
        std::strncpy(reinterpret_cast<char*>(p.key), password, 13);
    }
    std::vector<uint8_t> header = arckit::Header();
    CHDArchive* handle = nullptr;
    if (uint32_t rc = a.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr,
                                      nullptr, &handle);
        rc != 0) {
        return rc;
    }
    if (a.GetOpenCount() != 1 || handle != a.GetLibArchive()) {
        return 1;
    }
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
    if (a.Close(0) != 0) {
        return 1;
    }
    return a.GetCloseError();
}

// Every block of an open archive object laid out by sector.
uint32_t ReadArchive(CNewArchive* a, std::vector<uint8_t>* image,
                     _PROGRESS_RW_STATISTIC* stat = nullptr) {
    std::vector<uint8_t> buffer(2u << 20);
    for (;;) {
        imgblk_ h{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        const uint32_t rc = a->SequenceReadBlock(&h, &bitmap, buffer.data(), stat, &units);
        if (rc != 0) {
            return rc;
        }
        const size_t at = h.Start() * 512;
        const size_t n = size_t(units) * h.SectorsPerUnit() * 512;
        if (at + n > image->size()) {
            image->resize(at + n);
        }
        std::memcpy(image->data() + at, buffer.data(), n);
    }
}

std::unique_ptr<CNewArchive> Reopen(const std::string& path, const char* password) {
    auto a = std::make_unique<CNewArchive>();
    RefPtr ref(CreateEmptyRef(path.c_str()));
    EXPECT_EQ(a->Create(nullptr, ref.get(), password, nullptr), 0u);
    return a;
}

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
    EXPECT_EQ(a->Close(0), 1u);
    EXPECT_NE(a->GetLibArchive(), nullptr);
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadArchive(a.get(), &back), 0x210A3u);
    EXPECT_EQ(back, image);
    ASSERT_EQ(a->Open(1, 1), 0u);
    EXPECT_EQ(a->Close(1), 0u);
    EXPECT_EQ(a->GetLibArchive(), nullptr);
    EXPECT_EQ(a->Close(0), 0u);
    // Closed: block I/O refuses.
    imgblk_ h{};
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
    EXPECT_EQ(a.Create(nullptr, ref.get(), "fourteen-chars", nullptr), api::kEngBadParam);
    EXPECT_EQ(a.GetArcPassword(), nullptr);
    EXPECT_EQ(a.Create(nullptr, ref.get(), "thirteen-char", nullptr), 0u);
    EXPECT_STREQ(a.GetArcPassword(), "thirteen-char");

    // The backup record's password: the same rule, nothing taken over.
    auto info = std::make_unique<_BACKUP_INFO>();
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    info->SetText(_BACKUP_INFO::kOffPassword, _BACKUP_INFO::kPasswordSize, "much-longer-password");
    EXPECT_EQ(a.SetBackupInfo(info.get()), api::kEngBadParam);
    EXPECT_EQ(a.GetBackupInfo(), nullptr);
    EXPECT_STREQ(a.GetArcPassword(), "thirteen-char");
    info->SetText(_BACKUP_INFO::kOffPassword, _BACKUP_INFO::kPasswordSize, "short");
    EXPECT_EQ(a.SetBackupInfo(info.get()), 0u);
    EXPECT_STREQ(a.GetArcPassword(), "short");
}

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
    imgblk_ b = arckit::Block(0, 4, 8);
    _PROGRESS_RW_STATISTIC stat{};
    uint32_t units = 0;
    ASSERT_EQ(a.SequenceWriteBlock(&b, data.data(), nullptr, &stat, &units), 0u);
    EXPECT_EQ(units, 4u);
    EXPECT_EQ(a.GetBytesToWrite(), 100000u - 16384u);
    // A fast block counts one second: its speed is its byte count.
    EXPECT_EQ(stat.bytesWritten, 16384u);
    EXPECT_EQ(stat.writeTime, 100u);
    EXPECT_EQ(stat.writeRate, 16384u);
    // The count never goes below zero.
    a.SetBytesToWrite(100);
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
    EXPECT_GE(rs.readTime, 100u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 16384), data);
}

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
    EXPECT_GE(volumes, 2);
    for (int i = 1; i <= volumes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "split.%03d", i);
        EXPECT_EQ(::access((dir / name).c_str(), F_OK), 0) << name;
    }

    auto first = Reopen(path, nullptr);
    ASSERT_EQ(first->Open(1, 1), 0u);
    std::vector<uint8_t> back;
    EXPECT_EQ(ReadArchive(first.get(), &back), 0x210A3u);
    EXPECT_EQ(back, image);
    first->Close(1);

    auto second = Reopen(dir / "split.001", nullptr);
    EXPECT_EQ(second->Open(1, 1), kArcErrNotMainVolume);
    EXPECT_EQ(second->GetOpenCount(), 0u);
    EXPECT_EQ(second->GetLibArchive(), nullptr);
}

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
    void SetHeader(const IMGHDR& h) {
        std::free(m_pHeader);
        m_pHeader = static_cast<IMGHDR*>(std::malloc(sizeof h));
        std::memcpy(m_pHeader, &h, sizeof h);
    }
    void SetMinSizes(uint64_t a, uint64_t b) {
        m_minSize = a;
        m_minSize2 = b;
    }
};

TEST(ArcObject, SplitStateFromTheHeader) {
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
    EXPECT_TRUE(a.IsSignature());

    auto info = std::make_unique<_BACKUP_INFO>();
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    ASSERT_EQ(a.SetBackupInfo(info.get()), 0u);
    EXPECT_FALSE(a.IsCompressed());
    EXPECT_FALSE(a.IsOneToOne());
    EXPECT_FALSE(a.IsBurnToCD());
    EXPECT_EQ(a.GetExcludeFileList(), nullptr);

    // The record's own texts and bits; a length beyond the record type is
    // copied as the record says.
    std::vector<uint8_t> big(sizeof(_BACKUP_INFO) + 16, 0);
    auto* rec = reinterpret_cast<_BACKUP_INFO*>(big.data());
    rec->set_u32(_BACKUP_INFO::kOffRecordLength, uint32_t(big.size()));
    rec->set_u8(_BACKUP_INFO::kOffCompressionLevel, 7);
    rec->set_u8(_BACKUP_INFO::kOffBackupFlags + 2, 0x18);
    rec->set_u32(_BACKUP_INFO::kOffExcludeOffset, sizeof(_BACKUP_INFO));
    std::memcpy(big.data() + sizeof(_BACKUP_INFO), "*.tmp", 6);
    rec->set_u32(_BACKUP_INFO::kOffWritersOffset, uint32_t(big.size()) + 100);
    ASSERT_EQ(a.SetBackupInfo(rec), 0u);
    EXPECT_EQ(a.GetCompressLevel(), 7u);
    EXPECT_TRUE(a.IsNULL());
    EXPECT_FALSE(a.IsSignature());
    ASSERT_NE(a.GetExcludeFileList(), nullptr);
    EXPECT_STREQ(a.GetExcludeFileList(), "*.tmp");
    // An offset outside the record names nothing.
    EXPECT_EQ(a.GetExcludeWritersList(), nullptr);
    a.SetOneToOne(1);
    EXPECT_TRUE(a.IsOneToOne());
}

TEST(ArcObject, CreateOnNetworkAndStreamLocationsRefusesRandomAccess) {
    for (const char* name : {"ftp://host/a.vbf", "sftp://u@host/a.vbf", "pipe:/backup"}) {
        CNewArchive a;
        RefPtr ref(CreateEmptyRef(name));
        ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
        EXPECT_TRUE(a.UseNetStoredFile());
        CArcRWBlock* block = reinterpret_cast<CArcRWBlock*>(1);
        EXPECT_EQ(a.CreateRWBlock(&block), kArcErrNoRandomAccess) << name;
        EXPECT_EQ(block, nullptr);
    }
    CNewArchive local;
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
        arckit::Cut count;
        arckit::Host host;
        host.cut = &count;
        ASSERT_EQ(WriteArchive(dir / "full.vbf", nullptr, image, 256u << 10, &host), 0u);
        total = count.writes;
    }
    ASSERT_GT(total, 4u);
    for (uint64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE(k);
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
        if (rc == 0) {
            EXPECT_EQ(read, 0x210A3u);
            EXPECT_EQ(back, image);
        }
        a->Close(1);
    }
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
    delete file;
    RefPtr disk(CreateEmptyRef("disk"));
    disk->media = kRefLocDisk;
    file = nullptr;
    EXPECT_EQ(insertDiskCallback(kArcCbCreateFile, disk.get(), &a, &file, &flags), 0x2001Au);
    EXPECT_EQ(file, nullptr);
    RefPtr local(CreateEmptyRef((dir / "x.vbf").c_str()));
    EXPECT_EQ(insertDiskCallback(kArcCbCreateFile, local.get(), &a, &file, nullptr), 0u);
    ASSERT_NE(file, nullptr);
    delete file;
    // A partition that the model does not hold.
    RefPtr part(CreateEmptyRef("on-partition"));
    part->media = kRefLocPartition;
    uint32_t error = 0;
    EXPECT_EQ(CreateArcFileInternal(part.get(), &a, 0, &error), nullptr);
    EXPECT_NE(error, 0u);
    // Codes past the last one answer 0.
    EXPECT_EQ(insertDiskCallback(14, nullptr, &a, nullptr, nullptr), 0u);
}

TEST(ArcCallbacks, QuestionsAndTheirAnswers) {
    Questions q;
    q.answers[8] = [](int32_t*) { return 5; };
    q.answers[259] = [](int32_t* p) {
        const auto* range = reinterpret_cast<const uint64_t*>(p);
        return range[0] == 1000 && range[1] == 1004 ? 1 : 0;
    };
    q.answers[258] = [](int32_t* p) { return *p == 3 ? 7 : 0; };
    q.answers[270] = [](int32_t* p) { return *p == 9 ? 8 : 0; };
    CNewArchive a;
    EXPECT_EQ(insertDiskCallback(1, nullptr, &a, nullptr, nullptr), 5u);
    imgblk_ b = arckit::Block(1000, 4);
    EXPECT_EQ(insertDiskCallback(kArcCbBadSignature, &b, &a, nullptr, nullptr), 1u);
    uint32_t three = 3;
    uint32_t nine = 9;
    uint32_t zero = 0;
    EXPECT_EQ(generalCdbCB(10, nullptr, &three, &nine, nullptr), 7);
    EXPECT_EQ(generalCdbCB(10, nullptr, &zero, &nine, nullptr), 8);
    EXPECT_EQ(generalCdbCB(17, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ((std::vector<int32_t>{8, 259, 258, 270}), q.asked);
    EXPECT_EQ(getPasswordCallback(nullptr, 1, &a), 0u);
}

TEST(ArcCallbacks, NextVolumeAsksOnlyWhenTheBackupSaysSo) {
    TempDir dir;
    Questions q;
    q.answers[256] = [](int32_t*) { return 0; };
    CNewArchive a;
    RefPtr ref(CreateEmptyRef((dir / "b.vbf").c_str()));
    ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    // Without backup parameters the next name is made, nobody asked.
    RefPtr next(CopyArcRef(ref.get()));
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
    EXPECT_EQ(insertDiskCallback(kArcCbNextPart, next.get(), &a, nullptr, nullptr), 0u);
    EXPECT_EQ(std::string(imgRef_GetFileName(next.get())), dir / "b.003");
    EXPECT_EQ(q.asked.size(), 1u);
}

TEST(ArcCallbacks, EjectOfAFolderWithoutADiscDoesNothing) {
    ArcStub1EjectCD("/no/such/folder/a.vbf");
    ArcStub1EjectCD("nofolder");
    ArcStub1EjectCD(nullptr);
    EXPECT_EQ(ArcStub1IsCDMounted("/x"), 1u);
}

}  // namespace
