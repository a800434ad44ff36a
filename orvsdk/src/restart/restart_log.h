// "restart.log": the acts that can only complete after a reboot, written
// one record at a time by the dispatcher and run again at the next start.
//
// The file is a plain sequence of records, all numbers little-endian:
//   0  "INF1"
//   4  packed engine version of the writer
//   8  record size: parameter length + 23
//   12 act code
//   16 parameter length
//   20 the act's parameter record, then 3 zero bytes
//
// The records are run as root, so the file must be a regular file of root
// (or of the engine's own user), not writable by group or others, and every
// record must lie wholly inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

// One record inside the loaded file. Records follow each other at any byte
// offset, so the fields are read through these accessors, never bound as
// aligned integers.
struct _RESTART_INFO {
    uint8_t head[20];
    uint8_t params[1];  // Length() bytes

    uint32_t Field(size_t off) const { return base::LoadLe32(head + off); }
    uint32_t Version() const { return Field(4); }
    uint32_t Size() const { return Field(8); }
    uint32_t Act() const { return Field(12); }
    uint32_t Length() const { return Field(16); }
};
static_assert(offsetof(_RESTART_INFO, params) == 20);
static_assert(alignof(_RESTART_INFO) == 1);

inline constexpr uint32_t kRestartHeadSize = 20;
inline constexpr uint32_t kRestartTailSize = 3;

// 0 for a regular file of root (or of the engine's own user when it does
// not run as root) that no one else may write.
uint32_t CheckTrustedFile(int fd);

// Whether an act changes disks (the entry's act table knows); without one
// no act does.
using PhysicalActTest = bool (*)(int32_t act);

class CRestartLog {
public:
    // With mode set, a failed pair of open attempts is tried once more.
    CRestartLog(int32_t mode, PhysicalActTest isPhysical);
    CRestartLog(const CRestartLog&) = delete;
    CRestartLog& operator=(const CRestartLog&) = delete;
    virtual ~CRestartLog();

    // Appends one record.
    virtual uint32_t Put(int32_t act, const void* params, size_t length);
    // The next record whose act is (physical 1) or is not (0) one that
    // changes disks; *out is null and the result 0 at the end. The record
    // stays valid until the next LoadLog or the destruction.
    virtual uint32_t Get(_RESTART_INFO** out, int32_t physical);

    // Reads the whole file and starts again from its first record.
    uint32_t LoadLog();
    // The number of records of acts that change disks, their codes written
    // into codes when given; 0 for a file with a bad or foreign record.
    uint32_t GetActCodes(uint32_t* codes);
    void RemoveLog();

    const char* GetPath() const { return m_path; }

private:
    enum class Check { kEnd, kRecord, kBad };
    // The record at a position, checked against the loaded size.
    Check RecordAt(uint64_t pos, uint32_t* size) const;
    bool IsPhysical(int32_t act) const { return m_isPhysical != nullptr && m_isPhysical(act); }
    uint32_t Open(bool create, int64_t* fd) const;

    char m_path[256] = {};
    uint32_t m_readPos = 0;
    uint64_t m_loadedSize = 0;
    uint8_t* m_contents = nullptr;
    int32_t m_mode;
    PhysicalActTest m_isPhysical;
};
