// The exported calls and the volume manager: one counted mount per device
// (over the in-memory fake driver and over a real mkswap area, whose null
// file system answers every file call with an error), the file calls, copy
// and merge with their read and write faults, searches, the library's
// lifetime, its registry and the trace levels and partitioning log taken
// from the runtime.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/time.h"
#include "enginetest/fake_fs.h"
#include "enginetest/mem_device.h"
#include "enginetest/posix_file_io.h"
#include "hash/api/hash.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/manager/vozd_manager.h"

namespace {

using fake_fs::FakeFs;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using testing_dev::MemDevice;

// The fake takes over the factory slot of this type, so the driver registered there is out of use
// until the saved factory is put back.
constexpr uint64_t kFakeBit = VOZD::kFsNtfs;

// What the engine's runtime state answers and its partitioning log saw.
struct HookState {
    // Collects each line that lacks the error prefix. The fixture's destructor looks in here for
    // the leak report.
    std::string traces;
    std::string errors;
    // Mounts probed while the engine logs' flushing was held.
    int disables = 0;
    // The three trace levels, passed to the runtime by ApplyHooks in this order. A change has
    // effect only if it is made before the manager is created.
    uint8_t voz = 0;
    uint8_t ite = 0;
    uint8_t cmg = 0;
    api::IFileIo* files = nullptr;
    // The fake driver: how many were made, the last one, the type it answers.
    int created = 0;
    // Not owned: the pointer is good only while the mount that holds the fake lives.
    FakeFs* fs = nullptr;
    // Copied into each fake as it is created, so a test has to set it before the volume is
    // mounted.
    uint64_t typeBit = kFakeBit;
    uint64_t mask = kFakeBit;  // the device-type callback's answer
};
// The factory, the device-type callback and the log sink get no context argument, so they find the
// running test's state through this pointer. The fixture sets it before installing the hooks and
// clears it after removing them.
HookState* g_state = nullptr;

// The partitioning log: the library's trace lines, its errors apart.
class PartitioningLog final : public ILogFileSink {
public:
    uint32_t Print(CLogFile*, const char* text) override {
        // Only a prefix at the very start of the text counts, and it is cut off: "VozdError went
        // wrong" is stored as "went wrong". The size minus 1 leaves out the terminating zero.
        static constexpr char kError[] = "VozdError ";
        if (std::strncmp(text, kError, sizeof kError - 1) == 0) {
            g_state->errors += text + sizeof kError - 1;
        } else {
            g_state->traces += text;
        }
        return 0;
    }
    uint32_t Print(CLogFile* log, const char* format, va_list args) override {
        // Longer lines are cut to 4095 characters. The result goes through the overload above, so
        // errors and traces are told apart in one place.
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        return Print(log, text);
    }
    uint32_t Flush(CLogFile*, CStubMan*, int32_t) override { return 0; }
    CLogFile* Create(const char*, int32_t) override { return nullptr; }
    bool Physical() override { return false; }
    const char* HostDescription() override { return ""; }

    // The overrides here do not look into the log they are given, so this address only has to
    // differ from the null that RemoveHooks sets.
    static CLogFile* Handle() { return reinterpret_cast<CLogFile*>(&g_state); }
};
PartitioningLog g_partitioningLog;

VOZD::CFileSystem* CountedFake(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log) {
    FakeFs* fs = FakeFs::Create(mm, sm, time, log);
    if (fs != nullptr) {
        fs->typeBit = g_state->typeBit;
        g_state->fs = fs;
        ++g_state->created;
        // Counts the fakes that were made while flushing was switched off. If the library stopped
        // holding the flush during a mount, this would stay behind the number created.
        g_state->disables += Stub_IsFlushLogsEnabled() == 0 ? 1 : 0;
    }
    return fs;
}

uint64_t DeviceTypes(api::IDeviceRWBlock*) {
    // Answers the same for each device, so a test changes what may be recognised by setting the
    // mask; 0 allows no type.
    return g_state->mask;
}

std::string Text(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

// Bytes that differ from one offset to the next, so that a lost, repeated
// or shifted block changes the hash.
std::string Pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A plain xorshift generator, so the same size and seed give the same bytes and a test can
    // rebuild its expected content instead of keeping it. The + 1 gives seed 0 a non-zero state;
    // from state 0 only zeros would come out.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// The library installed with hooks that record what reaches them; every
// test ends with the manager destroyed and its memory manager reporting no
// bytes left.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() : m_device(1 << 20, 512) {
        // Has to come before the hooks and the factory, since these reach the test's state through
        // g_state.
        g_state = &m_state;
        m_state.files = &m_files;
        InstallHooks();
        m_saved = VOZD::SetFsFactory(kFakeBit, CountedFake);
    }
    ~ManagerTest() override {
        // InUse asks the library for its memory manager, and such a call creates the manager when
        // there is none. So it is made only if one exists, or the check would start the library
        // anew.
        if (VOZDExistingManager() != nullptr) {
            EXPECT_EQ(InUse(), m_baseline) << "a mount, file or handle was not released";
        }
        VOZDDone(true);
        EXPECT_EQ(VOZDExistingManager(), nullptr);
        // The leak line is written while the manager is being destroyed, so the hooks have to stay
        // in place until after VOZDDone.
        if (m_checkLeaks) {
            EXPECT_NE(m_state.traces.find("leak 0 bytes"), std::string::npos) << m_state.traces;
        }
        VOZD::SetFsFactory(kFakeBit, m_saved);
        RemoveHooks();
        g_state = nullptr;
    }

    // What the engine entry puts into the runtime: the partitioning log, the
    // file service and the trace levels, taken when the manager is made.
    void InstallHooks() {
        m_hooked = true;
        SetLogFileSink(&g_partitioningLog);
        g_mwLog = PartitioningLog::Handle();
        ApplyHooks();
    }
    void ApplyHooks() {
        // Once RemoveHooks has run, this does nothing, so a later Init really starts the library
        // without hooks.
        if (m_hooked) {
            SetEngineFileService(m_state.files);
            SetEngineTraceLevels({m_state.voz, m_state.ite, m_state.cmg});
        }
    }
    void RemoveHooks() {
        m_hooked = false;
        g_mwLog = nullptr;
        SetLogFileSink(nullptr);
        SetEngineFileService(nullptr);
        SetEngineTraceLevels({});
    }

    // Starts the library; the bytes its services hold are the baseline.
    void Init(VOZDDeviceTypeCallback callback = DeviceTypes) {
        // Repeated here because tests change m_state after the constructor has already applied it.
        ApplyHooks();
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_EQ(VOZDInit(callback), api::kOk);
        m_baseline = InUse();
    }

    static uint64_t InUse() {
        auto* mm = static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
        api::IMemoryManager::MemStat stat = {};
        EXPECT_EQ(mm->GetStat(&stat), 0);
        return stat.bytesInUse;
    }

    // Mounts the fake and keeps it mounted for the test, so that its tree
    // lives across the calls.
    FakeFs* Hold() {
        // The result is the fake created last, so the device must not be mounted already: a second
        // open reuses the mount and creates none. The reference stays in m_held until Release or
        // until the manager is destroyed.
        EXPECT_EQ(VOZDOpenVolume(&m_device, &m_held), api::kOk);
        return m_state.fs;
    }
    // The references on the held volume, the test's own included.
    uint32_t References() {
        // Opens the volume once more and closes it again; what the close returns is the count
        // without this extra reference. With only m_held open, the count goes to 2 and back, and
        // the answer is 1.
        VOZD::CVOZD* again = nullptr;
        EXPECT_EQ(VOZDOpenVolume(&m_device, &again), api::kOk);
        EXPECT_EQ(again, m_held);
        return VOZDCloseVolume(again);
    }
    void Release() {
        // Only the last reference brings the count to 0, so this fails if a file, search or
        // directory still holds the volume.
        ASSERT_EQ(VOZDCloseVolume(m_held), 0u);
        m_held = nullptr;
    }

    std::string ReadBack(const char* path) {
        CVOZDFile* file = VOZDOpenFile(&m_device, path, "rb");
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr) {
            return {};
        }
        std::string out;
        // The loop ends at the first read that does not fill the buffer, so a file of exactly 4096
        // bytes takes a second read that gives 0. A file whose readCap is below 4096 would be cut
        // short here.
        char buffer[4096];
        size_t done = 0;
        do {
            EXPECT_EQ(VOZDReadFile(file, buffer, sizeof(buffer), &done), api::kOk);
            out.append(buffer, done);
        } while (done == sizeof(buffer));
        EXPECT_EQ(VOZDCloseFile(file), api::kOk);
        return out;
    }

    // The destructor's body destroys the manager before these members go, so the device and the
    // file service outlive whatever in the library points at them.
    HookState m_state;
    testing_fileio::PosixFileIo m_files;
    MemDevice m_device;
    VOZD::FsFactory m_saved = nullptr;
    VOZD::CVOZD* m_held = nullptr;
    uint64_t m_baseline = 0;
    // Cleared by the test that runs without hooks, where the leak report has no sink to arrive in.
    bool m_checkLeaks = true;
    bool m_hooked = false;
};

// Two opens of one device must share a mount and count it: the closes answer 1, then 0. A second
// device gets a mount of its own, with its own count.
TEST_F(ManagerTest, OneCountedMountPerDevice) {
    Init();
    VOZD::CVOZD* first = nullptr;
    VOZD::CVOZD* second = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&m_device, &first), api::kOk);
    ASSERT_EQ(VOZDOpenVolume(&m_device, &second), api::kOk);
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_state.created, 1) << "the second open reuses the mount";
    EXPECT_EQ(m_state.disables, 1);
    EXPECT_EQ(Stub_IsFlushLogsEnabled(), 1) << "flushing released after the probe";
    // The flag is clear for a writable device; the next test expects it set for a read-only one.
    EXPECT_EQ(m_state.fs->GetMountFlags() & 0x20000000, 0u);

    MemDevice other(1 << 20, 512);
    VOZD::CVOZD* third = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&other, &third), api::kOk);
    EXPECT_NE(third, first);
    EXPECT_EQ(VOZDCloseVolume(third), 0u);

    EXPECT_EQ(VOZDCloseVolume(first), 1u);
    EXPECT_EQ(VOZDCloseVolume(second), 0u);
    // A stale pointer must be told apart from a last close, which answers 0. It gets the same
    // answer as null.
    EXPECT_EQ(VOZDCloseVolume(first), 0xFFFFFFFFu) << "no longer mounted";
    EXPECT_EQ(VOZDCloseVolume(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(InUse(), m_baseline);

    // Starts with an old, non-null pointer, so the null check below shows that the failed open
    // cleared it.
    VOZD::CVOZD* none = first;
    EXPECT_EQ(VOZDOpenVolume(nullptr, &none), api::kErrInvalid);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(VOZDOpenVolume(&m_device, nullptr), api::kErrInvalid);
}

TEST_F(ManagerTest, ReadOnlyDeviceAndUnrecognisedDevice) {
    Init();
    MemDevice readOnly(1 << 20, 512, true);
    VOZD::CVOZD* volume = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&readOnly, &volume), api::kOk);
    EXPECT_EQ(m_state.fs->GetMountFlags() & 0x20000000, 0x20000000u);
    EXPECT_EQ(VOZDCloseVolume(volume), 0u);

    // No type the callback allows recognises the device: the mount's code,
    // and nothing stays allocated.
    m_state.mask = 0;
    EXPECT_EQ(VOZDOpenVolume(&m_device, &volume), api::kErrNotRecognised);
    EXPECT_EQ(volume, nullptr);
    EXPECT_EQ(VOZDOpenFile(&m_device, "/f", "wb"), nullptr);
    // The open gives only a null pointer and the free space only 0, so the reason for a failure
    // has to be read from VOZDGetLastError.
    EXPECT_EQ(VOZDGetLastError(), api::kErrNotRecognised);
    EXPECT_EQ(VOZDGetMediaFreeSpace(&m_device), 0u);
    EXPECT_EQ(VOZDGetLastError(), api::kErrNotRecognised);
    EXPECT_EQ(InUse(), m_baseline);
    // A failed mount has to give back its hold on flushing as well. A count left above 0 would
    // keep the engine's logs from being flushed from then on.
    EXPECT_EQ(g_FlushDisabled, 0) << "every hold released";
}

TEST_F(ManagerTest, DeviceDestroyDropsTheMount) {
    Init();
    // A device that is destroyed and a new one built at the same address.
    alignas(MemDevice) unsigned char storage[sizeof(MemDevice)];
    // Building both devices in the same storage guarantees equal addresses. A mount kept under the
    // old address would be handed out for the new device, which is the mix-up this test looks for.
    auto* old = new (storage) MemDevice(1 << 20, 512);
    VOZD::CVOZD* volume = nullptr;
    ASSERT_EQ(VOZDOpenVolume(old, &volume), api::kOk);
    CVOZDFile* file = VOZDOpenFile(old, "/f", "wb");
    ASSERT_NE(file, nullptr);
    // The shared pointer keeps the file's content readable after the driver is gone, so the
    // written bytes can be checked once the mount has been dropped.
    std::shared_ptr<fake_fs::Node> node = m_state.fs->FindNode("f");
    ASSERT_NE(node, nullptr);
    size_t done = 0;
    ASSERT_EQ(VOZDWriteFile(file, "abc", 3, &done), api::kOk);

    // Called while the old device still exists and with a file and a volume reference open; the
    // device's destructor runs only after the checks.
    VOZDInformRWBlockDestroy(old);
    EXPECT_EQ(VOZDGetLastError(), api::kOk);
    EXPECT_EQ(Text(node->data), "abc");
    auto* manager = VOZDExistingManager();
    EXPECT_EQ(manager->FindVOZD(old), 0) << "no mount is left for the address";
    old->~MemDevice();

    auto* fresh = new (storage) MemDevice(1 << 20, 512);
    VOZD::CVOZD* again = nullptr;
    ASSERT_EQ(VOZDOpenVolume(fresh, &again), api::kOk);
    // A second fake shows that a real mount took place. Reusing the first would leave the count at
    // 1 and still show the file "f".
    EXPECT_EQ(m_state.created, 2) << "the new device is mounted anew";
    EXPECT_EQ(m_state.fs->FindNode("f"), nullptr) << "not the old device's volume";
    EXPECT_EQ(VOZDCloseVolume(again), 0u);

    // What still refers to the dropped volume answers errors and can be
    // let go.
    char buffer[4];
    EXPECT_NE(VOZDReadFile(file, buffer, sizeof(buffer), &done), api::kOk);
    EXPECT_EQ(done, 0u);
    EXPECT_NE(VOZDWriteFile(file, "x", 1, &done), api::kOk);
    // Starts as true, so the false below must have been written by the call. It tells the caller
    // that the file object is gone although the close reported an error.
    bool stillOpen = true;
    EXPECT_NE(VOZDCloseFile(file, &stillOpen), api::kOk);
    EXPECT_FALSE(stillOpen) << "the failed close let the object go: no second close";
    // The reference taken before the device went away still has to be given back, and its last
    // close answers 0 as for a live volume.
    EXPECT_EQ(VOZDCloseVolume(volume), 0u);
    EXPECT_EQ(InUse(), m_baseline);
    fresh->~MemDevice();

    VOZDInformRWBlockDestroy(nullptr);  // nothing mounted on it: nothing happens
    VOZDInformRWBlockDestroy(&m_device);
}

// A search and a directory each hold the volume. Dropping the mount beneath them must leave both
// handles in a state in which they can still be closed.
TEST_F(ManagerTest, DeviceDestroyWithOpenSearchAndDirectory) {
    Init();
    FakeFs* fs = Hold();
    fs->AddDir("d");
    fs->AddFile("d/x", "1");
    VOZDFindHandle* search = nullptr;
    VOZD::FileInfo info = {};
    ASSERT_EQ(VOZDFindFirst(&m_device, "/d/*", &info, &search), api::kOk);
    VOZDDirHandle* dir = nullptr;
    ASSERT_EQ(VOZDOpenDir(&m_device, "/d", &dir), api::kOk);
    VOZDInformRWBlockDestroy(&m_device);
    EXPECT_NE(VOZDFindNext("/d/*", search, &info), api::kOk);
    // The results of these two closes are left open. What counts is that they free the handles,
    // which the byte count at the end shows.
    VOZDFindClose(search);
    VOZDCloseDir(&m_device, dir);
    EXPECT_EQ(VOZDCloseVolume(m_held), 0u);
    m_held = nullptr;
    EXPECT_EQ(InUse(), m_baseline);
}

TEST_F(ManagerTest, OpenModes) {
    Init();
    FakeFs* fs = Hold();
    fs->AddFile("old", "hello");

    // "wb" truncates an existing file.
    CVOZDFile* file = VOZDOpenFile(&m_device, "/old", "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(VOZDGetLastError(), api::kOk);
    // Starts at a value the file does not have, so the 0 must come from the call.
    uint64_t size = 9;
    EXPECT_EQ(VOZDGetFileSize(file, &size), api::kOk);
    EXPECT_EQ(size, 0u);
    size_t done = 0;
    ASSERT_EQ(VOZDWriteFile(file, "xy", 2, &done), api::kOk);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);
    EXPECT_EQ(Text(fs->FindNode("old")->data), "xy");

    // "ab" creates a missing file at 0 and appends to an existing one.
    file = VOZDOpenFile(&m_device, "/new", "ab");
    ASSERT_NE(file, nullptr);
    uint64_t position = 9;
    EXPECT_EQ(VOZDGetFilePointer(file, &position), api::kOk);
    EXPECT_EQ(position, 0u);
    // The byte count is optional: null is accepted here.
    ASSERT_EQ(VOZDWriteFile(file, "12", 2, nullptr), api::kOk);
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);
    file = VOZDOpenFile(&m_device, "/new", "ab");
    // The second open must start at the end, position 2, so that the "3" lands behind "12".
    // Starting at 0 would give "32".
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(VOZDGetFilePointer(file, &position), api::kOk);
    EXPECT_EQ(position, 2u);
    ASSERT_EQ(VOZDWriteFile(file, "3", 1, nullptr), api::kOk);
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);
    EXPECT_EQ(Text(fs->FindNode("new")->data), "123");

    // "rb" on a missing file: the driver's code, no file, no reference.
    EXPECT_EQ(VOZDOpenFile(&m_device, "/missing", "rb"), nullptr);
    EXPECT_EQ(VOZDGetLastError(), api::kErrNotFound);
    EXPECT_EQ(fs->FindNode("missing"), nullptr);
    // The failed open had mounted or joined the volume first and has to give that reference back,
    // leaving the one from Hold.
    EXPECT_EQ(References(), 1u);

    EXPECT_EQ(ReadBack("/new"), "123");
    EXPECT_EQ(VOZDOpenFile(&m_device, nullptr, "rb"), nullptr);
    EXPECT_EQ(VOZDGetLastError(), api::kErrInvalid);
    EXPECT_EQ(VOZDOpenFile(&m_device, "/new", nullptr), nullptr);
    EXPECT_EQ(VOZDOpenFile(nullptr, "/new", "rb"), nullptr);
    EXPECT_EQ(VOZDGetLastError(), api::kErrInvalid);
    Release();
}

TEST_F(ManagerTest, FilePointerSizeAndEnd) {
    Init();
    FakeFs* fs = Hold();
    fs->AddFile("f", "0123456789");
    CVOZDFile* file = VOZDOpenFile(&m_device, "/f", "r+b");
    ASSERT_NE(file, nullptr);
    struct Step {
        int64_t offset;
        uint32_t method;
        uint64_t expected;
    };
    // The steps build on each other: 4, then 3 more gives 7, then 2 back gives 5. Method 0 moves
    // relative to the position. Seeking to the end lands on the size, 10, whatever the offset of
    // 99 says. The unlisted method 7 is accepted and gives 6 from position 0.
    const Step steps[] = {
        {4, kVozdSeekAbsolute, 4}, {3, kVozdSeekRelative, 7}, {-2, 0, 5},
        {99, kVozdSeekEnd, 10},    {0, kVozdSeekAbsolute, 0}, {6, 7, 6},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(VOZDSetFilePointer(file, step.offset, step.method), api::kOk);
        uint64_t position = 0;
        ASSERT_EQ(VOZDGetFilePointer(file, &position), api::kOk);
        EXPECT_EQ(position, step.expected) << step.offset << " by " << step.method;
    }
    // The position is 6, so the target would be -1. The move is refused, and the checks below find
    // the position still at 6.
    EXPECT_NE(VOZDSetFilePointer(file, -7, kVozdSeekRelative), api::kOk) << "before the start";
    uint64_t size = 0;
    ASSERT_EQ(VOZDGetFileSize(file, &size), api::kOk);
    EXPECT_EQ(size, 10u);
    uint64_t position = 0;
    ASSERT_EQ(VOZDGetFilePointer(file, &position), api::kOk);
    EXPECT_EQ(position, 6u) << "the size leaves the position where it was";
    EXPECT_EQ(VOZDGetFileSize(file, nullptr), api::kOk);
    // Cuts the file at the current position, so the 6 left by the last seek decides that "012345"
    // remains.
    EXPECT_EQ(VOZDSetEOF(file), api::kOk);
    EXPECT_EQ(Text(fs->FindNode("f")->data), "012345");
    EXPECT_EQ(VOZDFFlush(file), api::kOk);
    EXPECT_EQ(VOZDGetFilePointer(file, nullptr), api::kErrInvalid);
    VOZD::FileInfo info = {};
    EXPECT_EQ(VOZDGetFileObjInfo(file, &info), api::kOk);
    EXPECT_EQ(info.dataSize, 6u);
    EXPECT_EQ(VOZDGetInternalHandleEx(file), file->handle->file);

    // The object-based codes reach the driver with the file's own object
    // (a forged one would be refused as invalid); the fake has none of them.
    uint64_t sector = 5;
    EXPECT_EQ(VOZDGetFileVolumeOffset(file, &sector), api::kErrNotSupported);
    // On failure the caller's value is left alone, while the byte count of the stream calls below
    // is set to 0.
    EXPECT_EQ(sector, 5u);
    EXPECT_EQ(VOZDGetFileVolumeOffset(file, nullptr), api::kErrInvalid);
    uint8_t out[64] = {};
    size_t returned = 9;
    EXPECT_EQ(VOZDGetStreamInfo(&m_device, file, out, sizeof(out), &returned),
              api::kErrNotSupported);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(VOZDGetSecurityDescr(&m_device, file, out, sizeof(out), &returned),
              api::kErrNotSupported);
    uint8_t request[40] = {};
    EXPECT_EQ(
        VOZDReadAltStream(&m_device, file, request, sizeof(request), out, sizeof(out), &returned),
        api::kErrNotSupported);
    VOZD::CFSObject* object = nullptr;
    uint32_t attributeType = 0;
    // The call writes into the caller's request: the file's object at offset 0 and the attribute
    // type at offset 24. Reading both back shows what was handed to the driver.
    std::memcpy(&object, request, sizeof(object));
    std::memcpy(&attributeType, request + 24, 4);
    EXPECT_EQ(object, VOZDGetInternalHandleEx(file));
    EXPECT_EQ(attributeType, 128u);
    // The 4-byte type at offset 24 needs a request of at least 28 bytes, so 8 are refused before
    // the driver is asked.
    EXPECT_EQ(VOZDReadAltStream(&m_device, file, request, 8, out, sizeof(out), &returned),
              api::kErrInvalid)
        << "too short for the attribute type";
    std::memset(request, 0, sizeof(request));
    // Here 24 bytes are enough, because only the object pointer at the start is filled in.
    EXPECT_EQ(VOZDSetSecurityDescr(&m_device, file, request, 24), api::kErrNotSupported);
    std::memcpy(&object, request, sizeof(object));
    EXPECT_EQ(object, VOZDGetInternalHandleEx(file));
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);

    // A file record without an open driver object.
    CVOZDFile closed = {&m_device, VOZDExistingManager(), m_held, nullptr, 0};
    // The volume is mounted but the record holds no driver object. This gets a code of its own,
    // apart from the one for a missing volume.
    EXPECT_EQ(VOZDGetStreamInfo(&m_device, &closed, out, sizeof(out), &returned),
              api::kErrCannotOpen);
    EXPECT_EQ(VOZDGetSecurityDescr(&m_device, &closed, out, sizeof(out), &returned),
              api::kErrCannotOpen);
    EXPECT_EQ(VOZDReadAltStream(&m_device, &closed, request, sizeof(request), out, sizeof(out),
                                &returned),
              api::kErrCannotOpen);
    EXPECT_EQ(VOZDGetFileObjInfo(&closed, &info), api::kErrCannotOpen);
    Release();
}

// The sector of a file's first extent: its volume cluster, mapped to a
// byte offset by the driver, in device sectors.
TEST_F(ManagerTest, FileVolumeOffset) {
    Init();
    FakeFs* fs = Hold();
    fs->clusterBytes = 4096;
    fs->AddFile("f", "data")->firstCluster = 10;
    fs->AddFile("g", "data");
    CVOZDFile* file = VOZDOpenFile(&m_device, "/f", "rb");
    ASSERT_NE(file, nullptr);
    uint64_t sector = 0;
    EXPECT_EQ(VOZDGetFileVolumeOffset(file, &sector), api::kOk);
    // Cluster 10 of 4096 bytes starts at byte 40960, which is sector 80 of 512 bytes.
    EXPECT_EQ(sector, 10u * 4096u / 512u);
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);

    // The driver has no extent to give for this file: its code, no sector.
    file = VOZDOpenFile(&m_device, "/g", "rb");
    ASSERT_NE(file, nullptr);
    sector = 5;
    EXPECT_EQ(VOZDGetFileVolumeOffset(file, &sector), api::kErrNotSupported);
    EXPECT_EQ(sector, 5u);
    EXPECT_EQ(VOZDCloseFile(file), api::kOk);
    Release();
}

TEST_F(ManagerTest, CallsOnMissingFileOrVolume) {
    Init();
    // A file record whose volume could not be mounted.
    CVOZDFile orphan = {&m_device, VOZDExistingManager(), nullptr, nullptr, 0};
    char buffer[4];
    // Starts at 7 so that the 0 below shows the count being reset even though the call fails
    // before reading.
    size_t done = 7;
    uint64_t value = 0;
    VOZD::FileInfo info = {};
    // A record without a volume answers "not mounted" and a null record "invalid", so a caller can
    // tell a failed mount from a wrong argument.
    EXPECT_EQ(VOZDReadFile(&orphan, buffer, 4, &done), api::kErrNotMounted);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(VOZDWriteFile(&orphan, buffer, 4, &done), api::kErrNotMounted);
    EXPECT_EQ(VOZDFFlush(&orphan), api::kErrNotMounted);
    EXPECT_EQ(VOZDSetFilePointer(&orphan, 0, 1), api::kErrNotMounted);
    EXPECT_EQ(VOZDGetFileVolumeOffset(&orphan, &value), api::kErrNotMounted);
    // The call has no way to report an error, so without a volume or a file it answers the largest
    // value, meaning no limit.
    EXPECT_EQ(VOZDGetMaxFileSize(&orphan), ~uint64_t{0});

    EXPECT_EQ(VOZDReadFile(nullptr, buffer, 4, &done), api::kErrInvalid);
    EXPECT_EQ(VOZDWriteFile(nullptr, buffer, 4, nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDFFlush(nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDCloseFile(nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDGetFileSize(nullptr, &value), api::kErrInvalid);
    EXPECT_EQ(VOZDGetFileVolumeOffset(nullptr, &value), api::kErrInvalid);
    EXPECT_EQ(VOZDGetFileObjInfo(nullptr, &info), api::kErrInvalid);
    EXPECT_EQ(VOZDGetInternalHandleEx(nullptr), nullptr);
    EXPECT_EQ(VOZDGetMaxFileSize(nullptr), ~uint64_t{0});
    EXPECT_EQ(VOZDReadAltStream(&m_device, nullptr, buffer, 4, buffer, 4, &done), api::kErrInvalid);
    EXPECT_EQ(VOZDGetSecurityDescr(&m_device, nullptr, buffer, 4, &done), api::kErrInvalid);

    uint32_t attributes = 0;
    // Both attribute outputs are required, and so are all three times in the next call; leaving
    // out one refuses the whole call.
    EXPECT_EQ(VOZDGetFileAttributes(&m_device, "/f", &attributes, nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDGetTimes(&m_device, "/f", &value, nullptr, &value), api::kErrInvalid);
    VOZDFindHandle* search = nullptr;
    EXPECT_EQ(VOZDFindFirst(&m_device, nullptr, &info, &search), api::kErrInvalid);
    EXPECT_EQ(VOZDFindNext("*", nullptr, &info), api::kErrInvalid);
    EXPECT_EQ(VOZDFindClose(nullptr), api::kErrInvalid);
    // This handle lives on the stack, so VOZDFindClose has to answer before it tries to free it.
    VOZDFindHandle unmounted = {nullptr, nullptr};
    EXPECT_EQ(VOZDFindNext("*", &unmounted, &info), api::kErrNotMounted);
    EXPECT_EQ(VOZDFindClose(&unmounted), api::kErrNotMounted);
    EXPECT_EQ(VOZDDeleteFile(&m_device, nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDDeleteFile(nullptr, "/f"), api::kErrInvalid);
    EXPECT_EQ(VOZDRenameFile(&m_device, "/a", nullptr), api::kErrInvalid);
    EXPECT_EQ(VOZDCopyFile(&m_device, nullptr, "/b"), api::kErrInvalid);
    // None of the refused calls may leave a mount or a handle behind.
    EXPECT_EQ(InUse(), m_baseline);
}

// Copies of several sizes read back with the source's SHA-256.
TEST_F(ManagerTest, CopyAndMergeKeepTheBytes) {
    Init();
    FakeFs* fs = Hold();
    TempDir dir;
    // The sizes lie just below, on and just above 1024, and beyond 1 MiB, with the empty file as
    // the lower end. A block lost or doubled at an edge changes the hash.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 3 * 1024, (1u << 20) + 7};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Each round gets a new seed, so content left over from an earlier round cannot pass for
        // the right one.
        const std::string content = Pattern(size, seed++);
        fs->AddFile("src", content);
        // The old text is longer than the 0-byte and 1-byte sources, so a copy that failed to
        // truncate would leave a tail in these rounds.
        fs->AddFile("dst", "an older, longer target that the copy truncates");
        ASSERT_EQ(VOZDCopyFile(&m_device, "/src", "/dst"), api::kOk);
        ASSERT_TRUE(WriteFile(dir / "want", content));
        ASSERT_TRUE(WriteFile(dir / "got", ReadBack("/dst")));
        EXPECT_EQ(plat::testing::Sha256Of(dir / "got"), plat::testing::Sha256Of(dir / "want"));
        ASSERT_EQ(VOZDDeleteFile(&m_device, "/src"), api::kOk);
        ASSERT_EQ(VOZDDeleteFile(&m_device, "/dst"), api::kOk);
    }

    // A copy to a new file creates it; a merge appends.
    fs->AddFile("a", Pattern(1500, 7));
    fs->AddFile("b", Pattern(2048, 8));
    ASSERT_EQ(VOZDCopyFile(&m_device, "/a", "/c"), api::kOk);
    // The merge takes its target first. The 1500 bytes of "a" are followed by the 2048 bytes of
    // "b", 3548 in all.
    ASSERT_EQ(VOZDMergeFile(&m_device, "/c", "/b"), api::kOk);
    ASSERT_TRUE(WriteFile(dir / "want", Pattern(1500, 7) + Pattern(2048, 8)));
    ASSERT_TRUE(WriteFile(dir / "got", ReadBack("/c")));
    EXPECT_EQ(plat::testing::Sha256Of(dir / "got"), plat::testing::Sha256Of(dir / "want"));
    ASSERT_EQ(VOZDMergeFile(&m_device, "/new", "/b"), api::kOk) << "a merge target is created";
    EXPECT_EQ(ReadBack("/new"), Pattern(2048, 8));

    EXPECT_EQ(VOZDCopyFile(&m_device, "/none", "/d"), api::kErrNotFound);
    // The source has to be opened before the target is created, or a copy from a missing file
    // would leave an empty one behind.
    EXPECT_EQ(fs->FindNode("d"), nullptr) << "no target without a source";
    EXPECT_EQ(References(), 1u);
    Release();
}

// A read error in the middle of a copy or a merge is reported, and so is a
// write that stores fewer bytes than it was given; neither leaves a file
// open.
TEST_F(ManagerTest, CopyFaultsAreReported) {
    Init();
    FakeFs* fs = Hold();
    // In both limits ~0 stands for no fault, so each case sets exactly one of them.
    struct Case {
        const char* name;
        uint64_t readFailAt;
        uint64_t writeCap;
        api::Result expected;
    };
    const Case cases[] = {
        {"read error in the first block", 10, ~uint64_t{0}, api::kErrRead},
        {"read error mid-copy", 2048, ~uint64_t{0}, api::kErrRead},
        {"read error in the last, short block", 4096, ~uint64_t{0}, api::kErrRead},
        {"short write", ~uint64_t{0}, 1500, api::kErrWrite},
        {"nothing written", ~uint64_t{0}, 0, api::kErrWrite},
    };
    for (const Case& c : cases) {
        for (bool merge : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (merge ? " (merge)" : " (copy)"));
            // 4100 bytes are four blocks of 1024 and a rest of 4, so the fault at 4096 strikes
            // only in the last, short read.
            auto source = fs->AddFile("src", Pattern(4100, 3));
            source->readFailAt = c.readFailAt;
            source->readError = c.readFailAt != ~uint64_t{0} ? api::kErrRead : 0;
            // The target is made beforehand so that its write limit is already in place when the
            // copy opens it.
            auto target = fs->AddFile("dst");
            target->writeCap = c.writeCap;
            // The two calls take their paths in opposite order: a merge names the target first, a
            // copy the source.
            api::Result r = merge ? VOZDMergeFile(&m_device, "/dst", "/src")
                                  : VOZDCopyFile(&m_device, "/src", "/dst");
            EXPECT_EQ(r, c.expected);
            EXPECT_LT(target->data.size(), 4100u) << "the copy stopped";
            // Both files have to be closed on the error path too. One left open would hold the
            // volume and raise this count to 2.
            EXPECT_EQ(References(), 1u);
            ASSERT_EQ(VOZDDeleteFile(&m_device, "/src"), api::kOk);
            ASSERT_EQ(VOZDDeleteFile(&m_device, "/dst"), api::kOk);
        }
    }
    Release();
}

// A driver may give fewer bytes than asked before the end: the copy goes on;
// a read that gives nothing before the end is an error, not the end.
TEST_F(ManagerTest, ShortReadsBeforeTheEnd) {
    Init();
    FakeFs* fs = Hold();
    const std::string content = Pattern(4100, 11);
    // With at most 1000 bytes per read, 4100 bytes take at least five reads. A copy that took the
    // first short read for the end would stop at 1000.
    fs->AddFile("src", content)->readCap = 1000;
    ASSERT_EQ(VOZDCopyFile(&m_device, "/src", "/dst"), api::kOk);
    EXPECT_EQ(Text(fs->FindNode("dst")->data), content);

    // The size still promises 4100 bytes while reads deliver none. The copy must neither report
    // success for an empty target nor keep on reading.
    fs->FindNode("src")->readCap = 0;
    EXPECT_EQ(VOZDCopyFile(&m_device, "/src", "/dst"), api::kErrRead);
    EXPECT_EQ(fs->FindNode("dst")->data.size(), 0u);
    EXPECT_EQ(References(), 1u);
    Release();
}

TEST_F(ManagerTest, MaxFileSizeByType) {
    Init();
    struct Case {
        uint64_t type;
        uint64_t expected;
    };
    // The FAT limits lie 512 bytes below 2 GiB and below 4 GiB; the other types answer ~0, no
    // limit.
    const Case cases[] = {
        {VOZD::kFsFat16, 0x7FFFFE00},  {VOZD::kFsFat12, 0x7FFFFE00},  {VOZD::kFsFat32, 0xFFFFFE00},
        {VOZD::kFsNtfs, ~uint64_t{0}}, {VOZD::kFsExt2, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        // The fake takes its type when it is mounted. So the type is set before Hold, and the
        // Release at the end of each round makes the next one mount anew.
        m_state.typeBit = c.type;
        FakeFs* fs = Hold();
        fs->AddFile("f", "x");
        CVOZDFile* file = VOZDOpenFile(&m_device, "/f", "rb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(VOZDGetMaxFileSize(file), c.expected) << std::hex << c.type;
        EXPECT_EQ(VOZDCloseFile(file), api::kOk);
        Release();
    }
}

TEST_F(ManagerTest, FindMatchesTheMaskAndConvertsNames) {
    Init();
    FakeFs* fs = Hold();
    fs->AddFile("a.txt");
    fs->AddFile("b.dat");
    // The driver reports this name in another encoding, yet the loop below expects each result
    // marked as UTF-8, so the library has to convert it.
    fs->AddFile("c.txt")->reportedKind = VOZD::kNameLocale;
    VOZD::FileInfo info = {};
    VOZDFindHandle* search = nullptr;
    ASSERT_EQ(VOZDFindFirst(&m_device, "/*.txt", &info, &search), api::kOk);
    ASSERT_NE(search, nullptr);
    std::vector<std::string> names;
    api::Result r = api::kOk;
    // The first round uses the entry from VOZDFindFirst. The code that ends the loop stays in r
    // and is compared further down with that of a search that finds nothing.
    for (; r == api::kOk; r = VOZDFindNext("/*.txt", search, &info)) {
        EXPECT_EQ(info.nameKind, VOZD::kNameUtf8);
        names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(References(), 2u) << "the search holds the volume";
    EXPECT_EQ(VOZDFindClose(search), api::kOk);
    EXPECT_EQ(References(), 1u);

    // A mask that matches nothing: the end-of-directory code, no search.
    search = reinterpret_cast<VOZDFindHandle*>(&info);
    // The handle was set to a non-null value just before, so the null below shows that the call
    // cleared it.
    api::Result end = VOZDFindFirst(&m_device, "/*.zip", &info, &search);
    EXPECT_EQ(end, r) << "the code the entries ran out with";
    EXPECT_NE(end, api::kOk);
    EXPECT_EQ(search, nullptr);
    EXPECT_EQ(References(), 1u);
    EXPECT_NE(VOZDFindFirst(&m_device, "/nodir/*", &info, &search), api::kOk);
    EXPECT_EQ(References(), 1u);
    Release();
}

TEST_F(ManagerTest, PathCallsDirectoriesAndVolumeCalls) {
    Init();
    FakeFs* fs = Hold();
    ASSERT_EQ(VOZDCreateDir(&m_device, "/d"), api::kOk);
    EXPECT_TRUE(fs->FindNode("d")->dir);
    EXPECT_EQ(VOZDCreateDir(&m_device, "/d"), api::kErrExists);
    ASSERT_EQ(VOZDChangeDir(&m_device, "/d"), api::kOk);
    // The path has no leading slash, so it is resolved against the directory set by the call
    // before and the file appears as "d/rel".
    CVOZDFile* file = VOZDOpenFile(&m_device, "rel", "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(VOZDCloseFile(file), api::kOk);
    EXPECT_NE(fs->FindNode("d/rel"), nullptr) << "relative to the current directory";
    // Goes back to the root, so that the directory deleted at the end is not the current one.
    ASSERT_EQ(VOZDChangeDir(&m_device, "/"), api::kOk);
    ASSERT_EQ(VOZDRenameFile(&m_device, "/d/rel", "/d/moved"), api::kOk);
    EXPECT_NE(fs->FindNode("d/moved"), nullptr);

    ASSERT_EQ(VOZDSetFileAttributes(&m_device, "/d/moved", 0x21), api::kOk);
    uint32_t attributes = 0;
    uint32_t attributes2 = 0;
    ASSERT_EQ(VOZDGetFileAttributes(&m_device, "/d/moved", &attributes, &attributes2), api::kOk);
    EXPECT_EQ(attributes, 0x21u);
    // Three different values, so two times swapped on the way in or out would show.
    ASSERT_EQ(VOZDSetTimes(&m_device, "/d/moved", 111, 222, 333), api::kOk);
    uint64_t times[3] = {};
    ASSERT_EQ(VOZDGetTimes(&m_device, "/d/moved", &times[0], &times[1], &times[2]), api::kOk);
    EXPECT_EQ(times[0], 111u);
    EXPECT_EQ(times[1], 222u);
    EXPECT_EQ(times[2], 333u);

    VOZD::FileInfo info = {};
    ASSERT_EQ(VOZDGetObjInfo(&m_device, "/d/moved", &info), api::kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), "moved");
    // Emptied so that the name from the call before cannot satisfy the next check.
    info = {};
    ASSERT_EQ(VOZDGetObjInfo(&m_device, "/d", &info), api::kOk) << "a directory";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), "d");
    EXPECT_EQ(VOZDGetObjInfo(&m_device, "/none", &info), api::kErrNotFound);

    VOZDDirHandle* dir = nullptr;
    ASSERT_EQ(VOZDOpenDir(&m_device, "/d", &dir), api::kOk);
    // The open directory holds the volume beside the test's own reference, and closing it gives
    // that one back.
    EXPECT_EQ(References(), 2u);
    EXPECT_EQ(VOZDCloseDir(&m_device, dir), api::kOk);
    EXPECT_EQ(References(), 1u);
    EXPECT_EQ(VOZDOpenDir(&m_device, "/none", &dir), api::kErrNotFound);
    EXPECT_EQ(dir, nullptr);

    // The file goes first, so the directory is empty when it is deleted.
    ASSERT_EQ(VOZDDeleteFile(&m_device, "/d/moved"), api::kOk);
    ASSERT_EQ(VOZDDeleteDir(&m_device, "/d"), api::kOk);
    EXPECT_EQ(fs->FindNode("d"), nullptr);
    EXPECT_EQ(VOZDDeleteFile(&m_device, "/d/moved"), api::kErrNotFound);

    EXPECT_EQ(VOZDSetDirty(&m_device), api::kOk);
    EXPECT_EQ(fs->state, VOZD::kVolumeDirty);
    uint64_t type = 0;
    size_t returned = 0;
    EXPECT_EQ(VOZDFsIoControl(&m_device, VOZD::kIoGetFsType, nullptr, 0, &type, 8, &returned),
              api::kOk);
    EXPECT_EQ(type, kFakeBit);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(VOZDGetMediaFreeSpace(&m_device), 100u * 4096u);
    EXPECT_EQ(VOZDGetLastError(), api::kOk);
    EXPECT_EQ(References(), 1u);
    Release();
}

TEST_F(ManagerTest, InitAndDoneCount) {
    // Must not create the manager, unlike the other calls: the null check after it would notice.
    VOZDDone(false);  // nothing to do before any use
    EXPECT_EQ(VOZDExistingManager(), nullptr);
    ASSERT_EQ(VOZDInit(DeviceTypes), api::kOk);
    CVOZDManager* manager = VOZDExistingManager();
    ASSERT_NE(manager, nullptr);
    // Raises the use count to 2. The null callback is ignored because the manager already exists,
    // as the type check below shows.
    ASSERT_EQ(VOZDInit(nullptr), api::kOk);
    EXPECT_EQ(VOZDExistingManager(), manager);
    EXPECT_EQ(manager->GetRWBlockType(&m_device), kFakeBit) << "the first callback stays";
    VOZDDone(false);
    EXPECT_EQ(VOZDExistingManager(), manager) << "one use is left";
    VOZDDone(true);
    EXPECT_EQ(VOZDExistingManager(), nullptr) << "destroyed at once";
    EXPECT_NE(m_state.traces.find("leak 0 bytes"), std::string::npos);

    // Any call creates the manager (without a callback) and counts one use.
    m_state.traces.clear();
    // Asking for an interface creates the manager and counts as one use. VOZDInit then makes it 2,
    // and so it takes two calls of VOZDDone to destroy it.
    ASSERT_NE(VOZD_GetInterface(0), nullptr);
    manager = VOZDExistingManager();
    ASSERT_NE(manager, nullptr);
    // Without a callback all type bits are set, so no file system type is ruled out. A callback
    // given later to VOZDInit comes too late to be asked.
    EXPECT_EQ(manager->GetRWBlockType(&m_device), ~uint64_t{0});
    ASSERT_EQ(VOZDInit(DeviceTypes), api::kOk);
    VOZDDone(false);
    EXPECT_NE(VOZDExistingManager(), nullptr);
    VOZDDone(false);
    EXPECT_EQ(VOZDExistingManager(), nullptr);
    // The traces were cleared in between, so this line must come from the second manager.
    EXPECT_NE(m_state.traces.find("leak 0 bytes"), std::string::npos);
}

TEST_F(ManagerTest, DoneUnmountsWhatIsStillMounted) {
    Init();
    FakeFs* fs = Hold();
    fs->AddFile("f", "abc");
    // Keeps the content alive after the driver has been destroyed, for the check at the end.
    std::shared_ptr<fake_fs::Node> node = fs->FindNode("f");
    VOZD::CVOZD* again = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&m_device, &again), api::kOk);
    // Two references are still open here, and the manager has to let go of the mount all the same.
    // After this, m_held points at nothing usable and must not be closed.
    VOZDDone(true);
    EXPECT_EQ(VOZDExistingManager(), nullptr);
    EXPECT_EQ(Text(node->data), "abc");
}

TEST_F(ManagerTest, RegistryHoldsTheServices) {
    Init();
    // Id 0 stands for the registry itself, through which the other services are found by their
    // ids.
    auto* registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(VOZDExistingManager()->GetRegistry(), registry);
    const uint32_t ids[] = {api::kSvcMemoryManager, api::kSvcStringManager,   api::kSvcTime,
                            api::kSvcLog,           api::kSvcCompressFactory, api::kSvcCryptFactory,
                            api::kSvcHashFactory};
    for (uint32_t id : ids) {
        EXPECT_NE(VOZD_GetInterface(id), nullptr) << std::hex << id;
        EXPECT_EQ(VOZD_GetInterface(id), registry->QueryInterface(id)) << std::hex << id;
    }
    // Compared through the interface type, because that is the pointer the hooks handed to the
    // runtime.
    EXPECT_EQ(VOZD_GetInterface(api::kSvcFileIo), static_cast<api::IFileIo*>(&m_files));
    EXPECT_EQ(VOZD_GetInterface(api::kSvcMessage), nullptr);
    EXPECT_EQ(VOZD_GetInterface(0x1234), nullptr);

    auto* time = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime));
    // 13222310400 seconds lie between the two dates, times 10000000 steps per second. A clock
    // counting from 1970 would give a far smaller number and fail.
    const int64_t year2020 = 132223104000000000;  // 2020-01-01 in 100 ns since 1601
    EXPECT_GT(time->Time(), year2020);

    auto* hashes = static_cast<api::IHashFactory*>(VOZD_GetInterface(api::kSvcHashFactory));
    api::IHash* md5 = nullptr;
    ASSERT_EQ(hashes->CreateProvider(1, &md5), api::kOk);
    uint8_t digest[16] = {};
    ASSERT_EQ(md5->CalcHash("abc", 3, digest), api::kOk);
    // The first and last byte of the known digest of "abc" show that all 16 bytes were written in
    // the right order.
    EXPECT_EQ(digest[0], 0x90);  // 900150983cd24fb0d6963f7d28e17f72
    EXPECT_EQ(digest[15], 0x72);
    md5->Destroy();

    // Without the engine's file service nothing is registered for it.
    VOZDDone(true);
    // The manager takes the file service when it is made, so the old one had to be destroyed
    // before this change could be seen.
    m_state.files = nullptr;
    Init();
    EXPECT_EQ(VOZD_GetInterface(api::kSvcFileIo), nullptr);
    EXPECT_NE(VOZD_GetInterface(api::kSvcHashFactory), nullptr);
}

TEST_F(ManagerTest, TraceLevelsAndSinksFromTheHooks) {
    struct Case {
        uint8_t level;
        uint32_t mask;
    };
    // Level 0 gives the four lowest bits, and each level up to 4 adds the next one: 31, 63, 127,
    // 255. Levels above 4 fall back to the mask of level 0.
    const Case cases[] = {{0, 15}, {1, 31}, {2, 63}, {3, 127}, {4, 255}, {5, 15}, {200, 15}};
    for (const Case& c : cases) {
        EXPECT_EQ(VOZDTraceMaskOfLevel(c.level), c.mask) << int{c.level};
    }
    // Three different levels, so a channel that took its mask from the wrong one would show; 9 is
    // out of range on purpose.
    m_state.voz = 2;
    m_state.ite = 4;
    m_state.cmg = 9;
    Init();
    auto* log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GetLogMask(true), 63u);
    struct Channel {
        const char* name;
        uint32_t mask;
    };
    // The channel's name decides which level applies: "vozd.fat" gets level 2 and mask 63, "ite"
    // level 4 and 255, "cachemgm" the invalid 9 and so 15.
    const Channel channels[] = {{"vozd.fat", 63}, {"ite", 255}, {"cachemgm", 15}};
    for (const Channel& channel : channels) {
        api::ILog* child = nullptr;
        ASSERT_EQ(log->CreateLog(channel.name, &child), 0);
        EXPECT_EQ(child->GetLogMask(false), channel.mask) << channel.name;
        child->Release();
    }
    log->Trace(api::kLogMessage, 0, "a line for the partitioning trace");
    EXPECT_NE(m_state.traces.find("a line for the partitioning trace"), std::string::npos);
    log->Error(static_cast<int32_t>(api::kErrFailed), "here.cpp", 12, "went wrong");
    // The text has to arrive with the error prefix at its start, or the sink would have filed it
    // under the traces.
    EXPECT_NE(m_state.errors.find("went wrong"), std::string::npos) << m_state.errors;

    // Without hooks the library still works; its lines go nowhere.
    VOZDDone(true);
    RemoveHooks();
    // With the sink gone, the leak report cannot arrive, so the destructor must not look for it.
    // The comparison with the baseline still takes place.
    m_checkLeaks = false;
    Init();
    EXPECT_EQ(VOZD_GetInterface(api::kSvcFileIo), nullptr);
    log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
    // m_state still asks for level 2, but with the hooks removed it is not applied, so the default
    // mask 15 comes back instead of 63.
    EXPECT_EQ(log->GetLogMask(true), 15u);
    VOZD::CVOZD* volume = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&m_device, &volume), api::kOk);
    EXPECT_EQ(VOZDCloseVolume(volume), 0u);
}

// A real swap area made by mkswap: its null file system mounts, and every
// file call answers its error without writing the area or keeping a
// reference.
TEST_F(ManagerTest, SwapAreaMountsAndRefusesFiles) {
    ORV_REQUIRE_TOOL("mkswap");
    TempDir dir;
    const std::string image = dir / "swap.img";
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(image) + " && mkswap -L api " + Quote(image) +
                       " >/dev/null"),
              0);
    const std::string bytes = ReadFile(image);
    ASSERT_EQ(bytes.size(), 8u << 20);
    // Puts the driver found by the constructor back into the slot of the fake. The destructor sets
    // it once more, which changes nothing.
    VOZD::SetFsFactory(kFakeBit, m_saved);  // the real table only
    // Without a callback no type is ruled out, so the swap area has to be found by its content.
    Init(nullptr);
    MemDevice swap(bytes.size(), 512);
    std::memcpy(swap.bytes.data(), bytes.data(), bytes.size());

    VOZD::CVOZD* first = nullptr;
    VOZD::CVOZD* second = nullptr;
    ASSERT_EQ(VOZDOpenVolume(&swap, &first), api::kOk);
    ASSERT_EQ(VOZDOpenVolume(&swap, &second), api::kOk);
    EXPECT_EQ(first, second);
    uint64_t type = 0;
    size_t returned = 0;
    ASSERT_EQ(VOZDFsIoControl(&swap, VOZD::kIoGetFsType, nullptr, 0, &type, 8, &returned),
              api::kOk);
    EXPECT_EQ(type, VOZD::kFsLSwap);

    // The modes that would create or truncate a file are among them: they too must fail and leave
    // the area untouched.
    const char* modes[] = {"rb", "wb", "ab", "r+b"};
    for (const char* mode : modes) {
        EXPECT_EQ(VOZDOpenFile(&swap, "/file", mode), nullptr) << mode;
        EXPECT_NE(VOZDGetLastError(), api::kOk) << mode;
    }
    EXPECT_NE(VOZDCopyFile(&swap, "/a", "/b"), api::kOk);
    EXPECT_NE(VOZDMergeFile(&swap, "/a", "/b"), api::kOk);
    EXPECT_NE(VOZDCreateDir(&swap, "/d"), api::kOk);
    EXPECT_NE(VOZDDeleteFile(&swap, "/a"), api::kOk);
    EXPECT_NE(VOZDRenameFile(&swap, "/a", "/b"), api::kOk);
    VOZD::FileInfo info = {};
    VOZDFindHandle* search = nullptr;
    EXPECT_NE(VOZDFindFirst(&swap, "/*", &info, &search), api::kOk);
    // A failed search must not hand out a handle, since the caller would have nothing to close.
    EXPECT_EQ(search, nullptr);
    EXPECT_NE(VOZDGetObjInfo(&swap, "/a", &info), api::kOk);
    uint32_t attributes = 0;
    EXPECT_NE(VOZDGetFileAttributes(&swap, "/a", &attributes, &attributes), api::kOk);

    EXPECT_EQ(VOZDCloseVolume(first), 1u);
    EXPECT_EQ(VOZDCloseVolume(second), 0u);
    EXPECT_EQ(InUse(), m_baseline);
    // The counter also catches a write that stores the bytes already there, which the hash
    // comparison below could not see.
    EXPECT_EQ(swap.writes, 0);
    ASSERT_TRUE(WriteFile(dir / "after.img", std::string(swap.bytes.begin(), swap.bytes.end())));
    EXPECT_EQ(plat::testing::Sha256Of(dir / "after.img"), plat::testing::Sha256Of(image));

    // The device goes away: no mount stays for it.
    ASSERT_EQ(VOZDOpenVolume(&swap, &first), api::kOk);
    // The device is a local of this test and is gone before the fixture destroys the manager, so
    // no mount may be left that points at it.
    VOZDInformRWBlockDestroy(&swap);
    EXPECT_EQ(VOZDExistingManager()->FindVOZD(&swap), 0);
    // The volume pointer outlives its device here: the close still answers 0 and frees what was
    // left, as the byte count confirms.
    EXPECT_EQ(VOZDCloseVolume(first), 0u);
    EXPECT_EQ(InUse(), m_baseline);
}

}  // namespace
