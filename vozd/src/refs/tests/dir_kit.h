// What the directory tests share: a started engine volume in memory with the
// volume table schemas, a clock the test sets, a root directory object made
// (or opened again) the way the mount makes it, and short ways to create,
// open, list and read objects through the framework's calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/time.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace dir_test {

using namespace VOZD;

// Starts a volume on a block device and wraps the framework's calls so that a test can make, read
// and list objects in one line. Constructing a DirVolume opens the volume and its root with the
// services and clock held in the same struct; the clock's value moves only when a test assigns it.
// Close takes this down again and checks that no record is left open. Restart does both on the
// same device, so later reads show what was really stored.
class FakeTime final : public api::ITime {
public:
    int64_t Time() override { return now; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
    int64_t now = 0x01D9000000000000;
};

inline constexpr uint64_t kSpare = 64;
inline constexpr uint64_t kFirst = 8;
// Passing this to Open makes a new volume; a null pointer there opens the existing one.
inline const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A name as UTF-16 units (ASCII text, or \u escapes in a u"" literal).
inline std::u16string U(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != 0; ++p) {
        // The cast to uint8_t keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
        // 0x00E9, not 0xFFE9. Each byte becomes one unit, so UTF-8 sequences are not decoded.
        out.push_back(char16_t(uint8_t(*p)));
    }
    return out;
}

// The name of a FileInfo as UTF-16.
inline std::u16string NameOf(const FileInfo& info) {
    // nameLength counts 16-bit units, not bytes, and each unit is stored low byte first: the bytes
    // E5 65 give 0x65E5.
    std::u16string out;
    for (uint32_t i = 0; i < info.nameLength; ++i) {
        out.push_back(char16_t(info.name[2 * i] | (info.name[2 * i + 1] << 8)));
    }
    return out;
}

// The services and the clock are members because the volume is given them and uses them while it
// is open. The destructor's Close runs before members are destroyed, so they are still there for
// the teardown.
struct DirVolume {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device;
    // Points at the member device or at one the caller owns, which must then outlive this struct.
    // It is never changed after construction, so Restart finds the same bytes.
    api::IDeviceRWBlock* dev;
    FakeTime clock;
    CFileSystemRefs1* volume = nullptr;
    CDirRefs1* root = nullptr;
    uint64_t spareBlocks;
    Result startStatus = api::kOk;
    // Set by a test whose volume can no longer write at its close.
    bool closeMayFail = false;

    explicit DirVolume(size_t blocks = 4096, uint64_t spare = kSpare)
        : device(blocks * kRefs1BlockSize, 512), dev(&device), spareBlocks(spare) {
        Open(kGuid);
    }
    // Over another device: a new volume (create) or the one it holds.
    DirVolume(api::IDeviceRWBlock* other, bool create)
        : device(0, 512), dev(other), spareBlocks(kSpare) {
        Open(create ? kGuid : nullptr);
    }
    ~DirVolume() { Close(); }

    // The guid decides between making and opening. A failed ASSERT returns only from this
    // function, so the test runs on and has to check volume itself before using it.
    void Open(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, &clock, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(dev), api::kOk);
        const Result started = volume->Start(Ctx(), guid, spareBlocks, kFirst);
        // Cleans up before the ASSERT below returns. With volume null, the later Close has nothing
        // to do.
        if (started != api::kOk) {
            startStatus = started;
            volume->Destroy();
            volume = nullptr;
        }
        ASSERT_EQ(started, api::kOk) << services.Lines();
        ASSERT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        // User directories get ids above the system's.
        SmsBigIdentifier1& last = volume->GetObjectTable()->LastObjectId();
        // Only raises the value: a reopened volume that has already gone past 0x6FF keeps its
        // count and does not go back to ids in use.
        if (last.Low < 0x6FF) {
            last = SmsBigIdentifier1{0, 0x6FF};
        }
        OpenRoot(guid != nullptr);
    }
    void OpenRoot(bool create) {
        CFileReFsRecord1* record =
            volume->CreateFileReFsRecord(SmsBigIdentifier1{kRefs1RootDirectory, 0});
        ASSERT_NE(record, nullptr);
        root = CDirRefs1::New(volume);
        ASSERT_NE(root, nullptr);
        const uint16_t dot[] = {'.'};
        ASSERT_EQ(root->Init(Ctx(), record, nullptr, dot, 1, !create), api::kOk)
            << services.Lines();
        record->Release();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        // Only a newly made root has indexes 1 and 3 flushed here, in a commit separate from the
        // one for Init's changes.
        if (create) {
            ASSERT_EQ(record->FlushIndex(Ctx(), 1), api::kOk) << services.Lines();
            ASSERT_EQ(record->FlushIndex(Ctx(), 3), api::kOk) << services.Lines();
            ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        }
        volume->SetRoot(root);
    }
    // Can be called twice: each path sets volume to null, so the destructor does nothing after an
    // earlier Close.
    void Close() {
        if (volume == nullptr) {
            return;
        }
        if (volume->GetOrphanDirectory() != nullptr) {
            // The volume keeps an orphan directory of its own: its teardown
            // closes that, the root and every record.
            root = nullptr;
            volume->Destroy();
            volume = nullptr;
            return;
        }
        if (root != nullptr) {
            // The order matters: what is open below the root is closed first, then the volume
            // drops its pointer to the root, and only then is the root itself closed.
            CloseAll_hlp(root, nullptr);
            volume->SetRoot(nullptr);
            const Result closed = root->Flush(true);
            EXPECT_TRUE(closed == api::kOk || closeMayFail) << services.Lines();
            root = nullptr;
        }
        // Checked before the shutdown, so a record that a test left open fails that test.
        EXPECT_EQ(volume->OpenRecordCount(), 0u);
        const Result down = volume->Shutdown(nullptr, 3, nullptr, 0);
        EXPECT_TRUE(down == api::kOk || closeMayFail) << services.Lines();
        volume->Destroy();
        volume = nullptr;
    }
    // Down and up again: what is read now comes from the device.
    void Restart() {
        // Pointers a test took earlier, v.root included, are stale after this and must be fetched
        // again.
        Close();
        Open(nullptr);
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }

    // Framework calls with UTF-16 names.
    Result Create(CDir* dir, const std::u16string& name, uint16_t mode, CFSObject** out,
                  const void* data = nullptr, uint32_t dataLength = 0) {
        *out = nullptr;
        // Returns the status unchecked, unlike NewFile and NewDir, so a test can also expect a
        // failure.
        return dir->Create(kNameUtf16, name.data(), uint32_t(name.size()), mode, 0, 0, data,
                           dataLength, out);
    }
    CFile* NewFile(CDir* dir, const std::u16string& name, const std::string& content = {}) {
        // The file comes back open and the caller has to close it. Empty content skips the write,
        // and a null result means the creation failed and was recorded.
        CFile* file = nullptr;
        EXPECT_EQ(dir->CreateFile(kNameUtf16, name.data(), uint32_t(name.size()), &file), api::kOk)
            << services.Lines();
        if (file != nullptr && !content.empty()) {
            size_t done = 0;
            EXPECT_EQ(file->Write(0, &done, content.data(), content.size()), api::kOk)
                << services.Lines();
            EXPECT_EQ(done, content.size());
        }
        return file;
    }
    CDir* NewDir(CDir* dir, const std::u16string& name) {
        CDir* out = nullptr;
        EXPECT_EQ(dir->CreateDir(kNameUtf16, name.data(), uint32_t(name.size()), &out), api::kOk)
            << services.Lines();
        return out;
    }
    CFile* OpenFile(CDir* dir, const std::u16string& name, Result* status = nullptr) {
        CFile* file = nullptr;
        const Result st = dir->OpenFile(kNameUtf16, name.data(), uint32_t(name.size()), &file);
        // A caller that passes status judges the result itself; without it, anything but success
        // fails the test.
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_EQ(st, api::kOk) << services.Lines();
        }
        return file;
    }
    CDir* OpenDir(CDir* dir, const std::u16string& name, Result* status = nullptr) {
        CDir* out = nullptr;
        const Result st = dir->OpenDir(kNameUtf16, name.data(), uint32_t(name.size()), &out);
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_EQ(st, api::kOk) << services.Lines();
        }
        return out;
    }
    // A whole file's bytes.
    std::string ReadAll(CFile* file) {
        uint64_t size = 0;
        EXPECT_EQ(file->GetSize(&size, nullptr, nullptr), api::kOk);
        std::string out(size, '\0');
        size_t done = 0;
        // An empty file is not read at all; done stays 0 and the result is empty.
        if (size != 0) {
            EXPECT_EQ(file->Read(0, &done, out.data(), out.size()), api::kOk) << services.Lines();
        }
        // Cuts the string to what was really read, so a short read shows up as a shorter result,
        // not as trailing zeros.
        out.resize(done);
        return out;
    }
    // Every entry an enumeration hands out, with its information.
    std::vector<FileInfo> List(CDir* dir, uint32_t options = 0) {
        std::vector<FileInfo> out;
        CEntryNumerator* numerator = nullptr;
        EXPECT_EQ(dir->StartFind(&numerator, options), api::kOk);
        if (numerator == nullptr) {
            return out;
        }
        for (;;) {
            FileInfo info{};
            const Result status = dir->FindNext(numerator, &info);
            // The end of the listing arrives as kErrNotFound. Another status fails the test, but
            // the entries gathered so far are still returned.
            if (status != api::kOk) {
                EXPECT_EQ(status, api::kErrNotFound) << services.Lines();
                break;
            }
            out.push_back(info);
        }
        numerator->Destroy();
        return out;
    }
    // Keeps the order of the enumeration; tests that do not care about order sort the result.
    std::vector<std::u16string> Names(CDir* dir, uint32_t options = 0) {
        std::vector<std::u16string> out;
        for (const FileInfo& info : List(dir, options)) {
            out.push_back(NameOf(info));
        }
        return out;
    }
};

}  // namespace dir_test
