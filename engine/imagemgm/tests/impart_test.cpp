/*
 * Drives an image file stored as a series of host files through create, write, reopen, resize and
 * delete, and checks both what comes back and what lies on disk. The fixture creates the file with
 * a small part limit and a naming function, and its Write helper puts the same bytes into an
 * in-memory string. ExpectModel then compares the whole file with that string, while FileSize
 * looks at the parts directly through stat. Tests that bypass Write, for resizes, zero writes or
 * expected failures, must bring the string up to date themselves if the contents change. A file is
 * closed before its parts are altered from outside and opened again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "imagemgm/base/imfile.h"
#include "imagemgm/base/impart.h"
#include "testing/tools.h"

namespace {

using imagemgm::IMultiPartFile;
using plat::testing::TempDir;
using testing_services::EngineServices;

// Kept small so that a few kilobytes span several parts. Offset n * kMax is byte 0 of part n, and
// most offsets below are chosen around such a boundary.
constexpr uint64_t kMax = 4096;

// Part n of "disk.img" is "disk.img.00n".
uint32_t NamePart(const char* first, uint32_t n, char* out) {
    // The first part keeps the base name, so a file that never outgrows one part has no numbered
    // name at all.
    if (n == 0) {
        // With a null `out` the size passed is 0: snprintf then writes nothing and returns the
        // length without the terminator, which lets a caller measure first. The function is told
        // no capacity, so a non-null `out` must hold 4096 bytes.
        int len = std::snprintf(out, out != nullptr ? 4096 : 0, "%s", first);
        return static_cast<uint32_t>(len);
    }
    // The width of three is a minimum: part 7 becomes ".007", part 1000 would become ".1000".
    int len = std::snprintf(out, out != nullptr ? 4096 : 0, "%s.%03u", first, n);
    return static_cast<uint32_t>(len);
}

// Names parts inside a regular file, which cannot be created.
uint32_t NameUncreatable(const char* first, uint32_t n, char* out) {
    // `first` exists as a regular file, so a path that uses it as a directory cannot be opened,
    // whatever the part number.
    int len = std::snprintf(out, out != nullptr ? 4096 : 0, "%s/part%u", first, n);
    return static_cast<uint32_t>(len);
}

// Returns -1 when stat fails, which the tests read as "no such file"; an existing empty part gives
// 0 instead.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Fills `length` bytes so that misplaced data shows. Since 131 is odd, the low byte of i * 131
// repeats after 256 bytes, and i / 4096 adds one per part-sized block: with seed 1, byte 0 is 7
// and byte 4096 is 8. Without that term a read from the wrong part could return equal bytes.
std::string Pattern(size_t length, int seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 4096) & 0xFF);
    }
    return s;
}

// Holds the services, the path and m_model, the expected contents of the whole file across its
// parts. The fixture does not close the files it hands out; the tests do that through Close.
class PartFile : public ::testing::Test {
protected:
    // The limit and the naming function are set here, before any write can need a second part.
    // EXPECT is used because ASSERT cannot return from a function with a result; callers check for
    // null.
    IMultiPartFile* Create(uint64_t max = kMax) {
        IMultiPartFile* file = nullptr;
        EXPECT_EQ(imagemgm::CreateImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(), 0,
                                              &file),
                  api::kOk);
        if (file != nullptr) {
            file->SetMaxPartSize(max);
            file->SetHelper(NamePart);
        }
        return file;
    }
    // Opens the first part, then looks for the rest. If OpenParts fails, *file is still open with
    // its first part and the caller has to close it.
    api::Result Open(IMultiPartFile** file, uint32_t* count) {
        api::Result r = imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(),
                                                  api::kFileRead | api::kFileWrite, file);
        if (r != api::kOk) {
            return r;
        }
        return (*file)->OpenParts(NamePart, count);
    }
    // Spells the names without NamePart, so the two check each other. Valid for n up to 9: for 10
    // this gives ".0010", NamePart gives ".010".
    std::string Part(uint32_t n) const {
        return n == 0 ? m_path : m_path + ".00" + std::to_string(n);
    }
    std::string Read(IMultiPartFile* file, uint64_t offset, size_t length) {
        std::string out(length, '\0');
        size_t done = 0;
        EXPECT_EQ(file->ReadBytes(offset, out.data(), length, &done, 0), api::kOk);
        EXPECT_EQ(done, length);
        return out;
    }
    // Writes and mirrors the data in the model, which stays unchanged if the write fails. An
    // ASSERT in here leaves this helper but not the calling test.
    void Write(IMultiPartFile* file, uint64_t offset, const std::string& data) {
        size_t done = 0;
        ASSERT_EQ(file->WriteBytes(offset, data.data(), data.size(), &done, 0), api::kOk);
        ASSERT_EQ(done, data.size());
        // Grow first: std::string::replace throws when the offset lies beyond the end. The zeros
        // put in here also state what a gap must read as.
        if (m_model.size() < offset + data.size()) {
            m_model.resize(offset + data.size(), '\0');
        }
        m_model.replace(offset, data.size(), data);
    }
    // The size is checked first, so that the read below asks for exactly what the file holds.
    // Comparing inside EXPECT_TRUE keeps thousands of binary bytes out of a failure message.
    void ExpectModel(IMultiPartFile* file) {
        uint64_t size = 0;
        ASSERT_EQ(file->GetSize(&size), api::kOk);
        ASSERT_EQ(size, m_model.size());
        EXPECT_TRUE(Read(file, 0, m_model.size()) == m_model);
    }
    // A file of three parts: kMax, kMax and `tail` bytes.
    IMultiPartFile* ThreeParts(uint64_t tail) {
        // `tail` has to be from 1 to kMax; with 0 the write would end exactly at a boundary and
        // leave two parts.
        IMultiPartFile* file = Create();
        if (file != nullptr) {
            Write(file, 0, Pattern(2 * kMax + tail, 1));
        }
        return file;
    }

    TempDir m_dir;
    EngineServices m_env;
    std::string m_path = m_dir / "disk.img";
    std::string m_model;
};

TEST_F(PartFile, OnePartWithoutBoundGrowsInPlace) {
    IMultiPartFile* file = Create(imagemgm::kUnboundedPartSize);
    ASSERT_NE(file, nullptr);
    Write(file, 0, Pattern(1000, 2));
    // Starts at 12291, well after the 1000 bytes written so far. The gap has to read as zeros, and
    // the file ends at 17291 bytes, still in one part.
    Write(file, 3 * kMax + 3, Pattern(5000, 3));
    ExpectModel(file);
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    EXPECT_EQ(FileSize(m_path), static_cast<int64_t>(m_model.size()));
    EXPECT_EQ(FileSize(Part(1)), -1);
    EXPECT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, WritesSplitAtAndAcrossTheMaximum) {
    IMultiPartFile* file = Create();
    ASSERT_NE(file, nullptr);
    // Exactly one full part: no second part yet.
    Write(file, 0, Pattern(kMax, 4));
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    // 100 bytes from 30 before the end: 30 into the first, 70 into a new one.
    Write(file, kMax - 30, Pattern(100, 5));
    // The file now ends at 4096 - 30 + 100 = 4166, which is one full part and 70 bytes.
    ASSERT_EQ(file->GetNumberOfParts(), 2u);
    EXPECT_EQ(FileSize(Part(0)), static_cast<int64_t>(kMax));
    EXPECT_EQ(FileSize(Part(1)), 70);
    // One write over several whole parts and into a fourth and fifth.
    Write(file, 100, Pattern(4 * kMax, 6));
    // The write ends at 100 + 4 * 4096 = 16484, so four parts are full and the fifth holds 100
    // bytes.
    EXPECT_EQ(file->GetNumberOfParts(), 5u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FileSize(Part(i)), static_cast<int64_t>(kMax)) << i;
    }
    EXPECT_EQ(FileSize(Part(4)), 100);
    // A write far past the end fills the gap with new parts.
    Write(file, 7 * kMax + 1, Pattern(10, 7));
    EXPECT_EQ(file->GetNumberOfParts(), 8u);
    // Part 7 holds one zero from the gap and the ten bytes written, 11 in all.
    EXPECT_EQ(FileSize(Part(7)), 11);
    ExpectModel(file);

    // Ranges chosen by where they begin and end: inside a part, over one boundary, exactly one
    // part, and one that takes the last 7 bytes of part 0, three whole parts and the first 7 bytes
    // of part 4.
    struct Span {
        uint64_t offset;
        size_t length;
    } spans[] = {{0, 1},        {kMax - 1, 2},       {kMax, kMax},  {kMax - 7, 3 * kMax + 14},
                 {5 * kMax, 1}, {2 * kMax + 5, 777}, {7 * kMax, 11}};
    for (const Span& s : spans) {
        EXPECT_TRUE(Read(file, s.offset, s.length) == m_model.substr(s.offset, s.length))
            << s.offset << "+" << s.length;
    }
    // Zeros through the null buffer, across a boundary.
    size_t done = 0;
    ASSERT_EQ(file->WriteBytes(kMax - 10, nullptr, 20, &done, 0x80000000), api::kOk);
    EXPECT_EQ(done, 20u);
    // The zero write did not pass through Write, so the model has to be changed by hand: ten bytes
    // at the end of part 0 and ten at the start of part 1.
    m_model.replace(kMax - 10, 20, std::string(20, '\0'));
    ExpectModel(file);
    EXPECT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, ReadPastTheLastPartFailsAfterWhatThereIs) {
    IMultiPartFile* file = ThreeParts(10);
    ASSERT_NE(file, nullptr);
    char buf[10];
    size_t done = 99;
    // The file ends at 2 * kMax + 10, so five of the ten bytes exist. They are delivered and
    // counted although the call reports an error, so a caller has to look at `done` too.
    EXPECT_EQ(file->ReadBytes(2 * kMax + 5, buf, 10, &done, 0), imagemgm::kErrDamaged);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::string(buf, 5), m_model.substr(2 * kMax + 5, 5));
    // No part covers this offset, so nothing is delivered and `done` is reset from 5 to 0.
    EXPECT_EQ(file->ReadBytes(3 * kMax, buf, 1, &done, 0), imagemgm::kErrDamaged);
    EXPECT_EQ(done, 0u);
    // A write there grows the last part, no new one.
    Write(file, 2 * kMax + 5, Pattern(10, 8));
    EXPECT_EQ(file->GetNumberOfParts(), 3u);
    EXPECT_EQ(FileSize(Part(2)), 15);
    // A null buffer stands for zeros in the write of the previous test; a read has no such meaning
    // for it and refuses.
    EXPECT_EQ(file->ReadBytes(0, nullptr, 10, &done, 0), api::kErrInvalid);
    EXPECT_EQ(file->Prefetch(kMax - 5, 10, 0), api::kOk);
    EXPECT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, ReopenFindsTheParts) {
    IMultiPartFile* file = ThreeParts(123);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Close(), api::kOk);

    uint32_t count = 0;
    ASSERT_EQ(Open(&file, &count), api::kOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(file->GetMaxPartSize(), kMax);  // taken from the first part
    EXPECT_EQ(file->GetMode(), api::kFileRead | api::kFileWrite);
    EXPECT_EQ(std::string(file->GetPartPath(2)), Part(2));
    // An index past the last part gives a null path here, while GetPartInfo below succeeds for the
    // same index and reports zeros.
    EXPECT_EQ(file->GetPartPath(3), nullptr);
    imagemgm::ImageFileInfo info;
    ASSERT_EQ(file->GetPartInfo(2, &info), api::kOk);
    EXPECT_EQ(info.size, 123u);
    EXPECT_EQ(info.mode, api::kFileRead | api::kFileWrite);
    EXPECT_NE(info.times[1], 0u);
    // `info` still holds the values of part 2, so the zeros show that the call overwrote them.
    ASSERT_EQ(file->GetPartInfo(3, &info), api::kOk);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.times[1], 0u);
    ExpectModel(file);
    file->TraceInfo();
    // Growing goes on with the same names.
    Write(file, 3 * kMax + 1, "x");
    // Part 2 had 123 bytes and is first filled up to kMax; part 3 then gets one zero and the "x".
    EXPECT_EQ(FileSize(Part(3)), 2);
    ASSERT_EQ(file->Close(), api::kOk);
    // The blanks belong to the traced text; the search needs them exactly as TraceInfo writes
    // them.
    EXPECT_TRUE(m_env.Logged("Path 002:                     " + Part(2)));
}

TEST_F(PartFile, TheSeriesEndsAtTheFirstMissingPart) {
    IMultiPartFile* file = ThreeParts(10);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Close(), api::kOk);
    ASSERT_EQ(::unlink(Part(2).c_str()), 0);
    uint32_t count = 0;
    ASSERT_EQ(Open(&file, &count), api::kOk);
    // The loss of the last part goes unnoticed: two full parts are a complete series in
    // themselves.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(file->GetMaxPartSize(), kMax);
    ASSERT_EQ(file->Close(), api::kOk);

    ASSERT_EQ(::unlink(Part(1).c_str()), 0);
    ASSERT_EQ(Open(&file, &count), api::kOk);
    EXPECT_EQ(count, 1u);
    // With one part left there is no later part to show that its size was a limit, so the file may
    // grow in place, although the part is kMax bytes long.
    EXPECT_EQ(file->GetMaxPartSize(), imagemgm::kUnboundedPartSize);
    ASSERT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, AMissingMiddlePartOrAShortPartIsRefused) {
    IMultiPartFile* file = ThreeParts(10);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Close(), api::kOk);

    // Part 1 is followed by part 2 and therefore has to be full. One byte less would shift all
    // later offsets, so the series is refused.
    ASSERT_EQ(::truncate(Part(1).c_str(), kMax - 1), 0);
    uint32_t count = 77;
    ASSERT_EQ(Open(&file, &count), imagemgm::kErrDamaged);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(file->GetNumberOfParts(), 1u);  // what this call added is gone again
    ASSERT_EQ(file->Close(), api::kOk);

    // Parts 0 and 2 remain. Unlike in the previous test, a part exists behind the gap, so this is
    // an error and not a shorter file.
    ASSERT_EQ(::unlink(Part(1).c_str()), 0);
    ASSERT_EQ(Open(&file, &count), api::kErrNotFound);
    EXPECT_EQ(api::kErrNotFound, 0xA000100Eu);
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    ASSERT_EQ(file->Close(), api::kOk);
    EXPECT_EQ(FileSize(Part(2)), 10);  // nothing was deleted
}

TEST_F(PartFile, SetSizeCutsAndGrowsTheSeries) {
    IMultiPartFile* file = ThreeParts(10);
    ASSERT_NE(file, nullptr);
    // Exactly at a boundary: the later part goes, the one before stays full.
    ASSERT_EQ(file->SetSize(2 * kMax), api::kOk);
    EXPECT_EQ(file->GetNumberOfParts(), 2u);
    EXPECT_EQ(FileSize(Part(1)), static_cast<int64_t>(kMax));
    // The cut-off part is removed from disk, not just emptied, although SetDeleteOnExit was not
    // called.
    EXPECT_EQ(FileSize(Part(2)), -1);
    ASSERT_EQ(file->SetSize(kMax + 5), api::kOk);
    EXPECT_EQ(FileSize(Part(1)), 5);
    // SetSize does not touch the model. Cutting it here and growing it with zeros further down
    // also checks that bytes once cut off do not reappear with their old values.
    m_model.resize(kMax + 5);
    ExpectModel(file);
    // Growing makes parts of zeros.
    ASSERT_EQ(file->SetSize(3 * kMax + 1), api::kOk);
    EXPECT_EQ(file->GetNumberOfParts(), 4u);
    EXPECT_EQ(FileSize(Part(3)), 1);
    m_model.resize(3 * kMax + 1, '\0');
    ExpectModel(file);
    ASSERT_EQ(file->SetSize(0), api::kOk);
    // Part 0 stays in the series even at size 0, and its file remains as an empty one.
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    EXPECT_EQ(FileSize(Part(0)), 0);
    EXPECT_EQ(FileSize(Part(1)), -1);
    ASSERT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, AFailedGrowthLeavesTheSeriesAsItWas) {
    IMultiPartFile* file = Create();
    ASSERT_NE(file, nullptr);
    Write(file, 0, Pattern(100, 9));
    file->SetHelper(NameUncreatable);
    size_t done = 5;
    // The range 50 to 8242 needs parts 1 and 2, which cannot be made. Nothing may be written in
    // that case, not even the bytes that fit into part 0; ExpectModel below would find bytes 50 to
    // 99 changed.
    EXPECT_NE(file->WriteBytes(50, Pattern(2 * kMax, 10).data(), 2 * kMax, &done, 0), api::kOk);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    EXPECT_EQ(FileSize(Part(0)), 100);
    ExpectModel(file);
    // Without a naming function no part is made either.
    file->SetHelper(nullptr);
    // Offset kMax is the first byte of part 1. Part 0 must not be padded up to the boundary before
    // the missing naming function is noticed.
    EXPECT_EQ(file->WriteBytes(kMax, "x", 1, &done, 0), api::kErrInvalid);
    EXPECT_EQ(FileSize(Part(0)), 100);
    ASSERT_EQ(file->Close(), api::kOk);
}

TEST_F(PartFile, DeleteOnExitAndDestroyParts) {
    IMultiPartFile* file = ThreeParts(10);
    ASSERT_NE(file, nullptr);
    // The argument counts parts taken from the end: 1 leaves two of three.
    EXPECT_EQ(file->DestroyParts(1), api::kOk);  // closed, kept
    EXPECT_EQ(file->GetNumberOfParts(), 2u);
    EXPECT_EQ(FileSize(Part(2)), 10);
    file->SetDeleteOnExit(true);
    // Five are asked for and two are left; the count is capped so that part 0 stays until Close,
    // which then deletes its file as well.
    EXPECT_EQ(file->DestroyParts(5), api::kOk);  // never the first
    EXPECT_EQ(file->GetNumberOfParts(), 1u);
    EXPECT_EQ(FileSize(Part(1)), -1);
    ASSERT_EQ(file->Close(), api::kOk);
    EXPECT_EQ(FileSize(Part(0)), -1);
}

TEST_F(PartFile, BadArgumentsAndMissingFiles) {
    // A non-null start value, not used as an address here, lets the check below show that a failed
    // open sets the pointer to null.
    IMultiPartFile* file = reinterpret_cast<IMultiPartFile*>(1);
    EXPECT_EQ(imagemgm::OpenImageFileEx(m_env.mm, m_env.log, nullptr, m_path.c_str(), 0x100, &file),
              api::kErrInvalid);
    EXPECT_EQ(imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(), 0x100,
                                        nullptr),
              api::kErrInvalid);
    // The arguments are in order this time, but nothing has created the file yet.
    EXPECT_NE(
        imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(), 0x100, &file),
        api::kOk);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(imagemgm::CreateImageFileEx(m_env.mm, m_env.log, &m_env.files, nullptr, 0, &file),
              api::kErrInvalid);
    EXPECT_EQ(file, nullptr);
    // The trace names the part and the access word.
    ASSERT_EQ(
        imagemgm::CreateImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(), 0, &file),
        api::kOk);
    ASSERT_FALSE(m_env.files.opens.empty());
    // An access argument of 0 on create arrives at the file service as 0x300, whereas the open
    // below passes its 0x100 on unchanged.
    EXPECT_EQ(m_env.files.opens.back().flags, 0x300u | api::kFileCreate | api::kFileCached);
    EXPECT_EQ(file->OpenParts(nullptr, nullptr), api::kErrInvalid);
    EXPECT_EQ(file->GetFileInfo(nullptr), api::kErrNotSupported);
    ASSERT_EQ(file->Close(), api::kOk);
    ASSERT_EQ(
        imagemgm::OpenImageFileEx(m_env.mm, m_env.log, &m_env.files, m_path.c_str(), 0x100, &file),
        api::kOk);
    EXPECT_EQ(m_env.files.opens.back().flags, 0x100u | api::kFileOpenExisting | api::kFileCached);
    // Opened for reading only: no write or size change reaches the parts.
    size_t done = 0;
    EXPECT_EQ(file->WriteBytes(0, "x", 1, &done, 0), api::kErrReadOnly);
    EXPECT_EQ(file->SetSize(10), api::kErrReadOnly);
    EXPECT_EQ(FileSize(m_path), 0);
    ASSERT_EQ(file->Close(), api::kOk);
}

}  // namespace
