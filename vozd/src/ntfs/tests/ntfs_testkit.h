// Test kit of the NTFS driver: a block device over an image file that
// counts and cuts writes, a progress sink that records what it is told and
// answers from a script, runners for the ntfs-3g tools, and a volume object
// whose geometry and $MFT runs are read from an image without the mount.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/api/rwblock.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace ntfs_test {

// A block device over an image file as it stands (never created), that
// takes discards and copies ranges with copy_file_range.
class FileDevice final : public testing_dev::FileDevice {
public:
    // Opens path; ok() says whether it worked.
    explicit FileDevice(const std::string& path, uint32_t sectorSize = 512, bool readOnly = false)
        : testing_dev::FileDevice(path, Options{sectorSize, readOnly, false, false}) {
        supportsDiscard = true;
        supportsCopy = true;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (writeLog != nullptr)
            writeLog->push_back({offset, length});
        return testing_dev::FileDevice::WriteBytes(offset, buffer, length, flags);
    }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (writeLog != nullptr && code == api::RWIOCTL_COPY_RANGE && in != nullptr &&
            inLength >= sizeof(api::RW_COPY_RANGE)) {
            api::RW_COPY_RANGE range;
            std::memcpy(&range, in, sizeof range);
            writeLog->push_back({range.to, range.length});
        }
        return testing_dev::FileDevice::IoControl(code, in, inLength, out, outLength, returned);
    }
    // While set, every write asked of any such device is listed here (so a
    // cut sweep can put back just what a run changed).
    static inline std::vector<Range>* writeLog = nullptr;
};

// A progress sink that keeps every message and answers message boxes from a
// script (0 once the script is used up).
class ScriptedMessage final : public api::IMessage {
public:
    int32_t OpenBar(const char* format, ...) override;
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char*, ...) override {
        m_max = maximum;
        m_pos = 0;
        return 0;
    }
    uint64_t GetMax() override { return m_max; }
    int32_t SetPos(const uint64_t& position) override {
        m_pos = position;
        return 0;
    }
    uint64_t GetPos() override { return m_pos; }
    int32_t StepIt(const uint64_t& step) override {
        m_pos += step;
        return 0;
    }
    uint32_t GetPercent() override { return m_max == 0 ? 0 : uint32_t(m_pos * 100 / m_max); }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t type, const char* format, ...) override;
    int32_t MessageBox(uint32_t type, const char* format, ...) override;
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool clear) override {
        const bool b = breakAfter == 0;
        if (breakAfter > 0)
            --breakAfter;
        if (clear && b)
            breakAfter = -1;
        return b;
    }
    void Destroy() override {}

    // Whether a message holding `text` was sent.
    bool Said(const std::string& text) const;

    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<std::string> boxes;
    std::deque<int32_t> answers;
    // IsBreak answers true on its call after this many (-1: never).
    int64_t breakAfter = -1;

private:
    uint64_t m_max = 0, m_pos = 0;
};

// Image makers and readers; each skips (or fails under ORV_REQUIRE_TOOLS=1)
// naming the missing tool. Use in a test body: ORV_NTFS_TOOL("mkntfs").
#define ORV_NTFS_TOOL(name) ORV_REQUIRE_TOOL(name)

struct ImageSpec {
    uint64_t bytes = 64ull << 20;
    uint32_t sector = 512;
    uint32_t cluster = 4096;
    std::string extra;  // further mkntfs options
};

// Makes a sparse image file with mkntfs; false (with the tool's output in
// *log) when it fails.
bool MakeNtfsImage(const std::string& path, const ImageSpec& spec, std::string* log = nullptr);
// Copies a file of `bytes` pseudo-random bytes into the image as `name`
// (ntfscp); `stream` names an alternate data stream.
bool NtfsCopyIn(const std::string& image, const std::string& name, uint64_t bytes, uint32_t seed,
                const std::string& stream = "", std::string* log = nullptr);

// One run as ntfsinfo prints it (LCN -1 for a hole).
struct ToolRun {
    uint64_t vcn;
    int64_t lcn;
    uint64_t length;
    bool operator==(const ToolRun&) const = default;
};
inline void PrintTo(const ToolRun& r, std::ostream* os) {
    *os << "{vcn " << r.vcn << ", lcn " << r.lcn << ", " << r.length << "}";
}
// One non-resident attribute of `ntfsinfo -v -i N`.
struct ToolAttr {
    uint32_t record;  // the record holding this attribute
    uint32_t type;
    bool nonResident;
    std::string name;
    uint64_t lowestVcn;
    std::vector<ToolRun> runs;
};
// The attributes of file `number` (its base record and its extension
// records) with their runs; false when ntfsinfo fails (a record not in
// use, for example).
bool NtfsInfoRuns(const std::string& image, uint32_t number, std::vector<ToolAttr>* attrs);

// A volume object over a device: geometry from the boot sector and $MFT's
// runs from record 0, enough for record I/O before the mount exists.
class ImageVolume final : public VOZD::CFileSystemNtfs {
public:
    ImageVolume(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~ImageVolume() override;
    // kErrNotRecognised for a sector 0 that is not NTFS.
    api::Result Attach(api::IDeviceRWBlock* device);
    // Sets the geometry directly (synthetic volumes).
    void SetGeometry(api::IDeviceRWBlock* device, uint32_t recordSize, uint32_t clusterSize,
                     uint32_t mftLcn, uint32_t usedRecords);

    VOZD::CRunMapperT<uint32_t> mftRuns;
    VOZD::CRunMapperT<uint32_t> mirrorRuns;

private:
    api::IDeviceRWBlock* m_devices[1] = {nullptr};
};

// The driver's volume mounted on an image, for calls below the exported
// ones; result is the mount's answer.
struct MountedVolume : testing_vol::DriverMount<VOZD::CFileSystemNtfs, FileDevice> {
    MountedVolume(testing_services::EngineServices& env, const std::string& image,
                  bool readOnly = false)
        : DriverMount(VOZD::CreateFsNtfs(env.mm, env.strings, nullptr, env.log), image, 512u,
                      readOnly) {
        Mount();
    }
};

// $MFT grown one cluster at a time with a cluster left out between the
// pieces, until its runs no longer fit record 0: an attribute list and an
// extension record, as Windows leaves a volume whose MFT grew in many
// pieces. False (with the reason) when it could not be done.
bool FragmentMftIntoExtensions(testing_services::EngineServices& env, const std::string& image,
                               uint32_t pieces, std::string* why);
// Whether ntfsinfo shows an attribute list in file `record`.
bool ToolHasAttributeList(const std::string& image, uint32_t record);

// The check `vozdfs check [--fix]` runs, on the image in this process: its
// fsck exit status (0 clean, 1 repaired, 4 errors left, 8 not run), its
// messages in *out. Cut sweeps judge each cut with it, without the start
// of a sanitized program twice a cut.
int CheckImage(const std::string& image, bool fix, std::string* out = nullptr);

}  // namespace ntfs_test
