// The engine's hive file for the registry library: a hive on a volume, reached
// through the file-system library, or a local file; the two calls every
// caller opens and closes a hive with; the routing of the library's trace
// and error output into the engine log.
#pragma once

#include <cstdint>
#include <string>

#include "reg/reg.h"

namespace api {
class IDeviceRWBlock;
}
namespace core {
class TLog;
class TLogStreamCallback;
}  // namespace core
class CNAFile;

// Suffix of the copy a hive file keeps beside it while it is written.
inline constexpr const char* kHiveCopySuffix = ".bak";

class RegFile final : public reg::RegApi {
public:
    RegFile();
    ~RegFile() override;
    RegFile(const RegFile&) = delete;
    RegFile& operator=(const RegFile&) = delete;

    // Positional transfers of the whole amount: 0, 0x10063 (read) or 0x10062
    // (write, size) on failure, 0x10060 without an open file.
    reg::Result Read(uint32_t offset, void* buffer, uint32_t size) override;
    reg::Result Write(uint32_t offset, const void* buffer, uint32_t size) override;
    reg::Result SetSize(uint32_t size) override;
    reg::Result Sync() override;

    // Opens an existing hive file: a path inside the volume of `volume`, or
    // a local path without one. A read-write open first reads the headers
    // of the hive's transaction logs (".LOG", ".LOG1", ".LOG2"); one that
    // is newer than the hive means Windows still has to replay it, and the
    // hive is then opened read-only. Returns the file object's own open
    // result, or 0x10023 when no file object can be made.
    uint32_t Init(const char* path, api::IDeviceRWBlock* volume, bool readOnly = false);
    // Closes the file: 0 or the file object's own close result. A copy
    // kept while writing goes when every write and the close succeeded.
    uint32_t Close();

    // The registry library writes a hive back in place: from now on the
    // first change first keeps a whole copy of the file beside it
    // ("<path>.bak"), and without that copy nothing is written. A write cut
    // short leaves the copy for RestoreHiveFromCopy.
    void KeepCopyWhileWriting() { m_keepCopy = true; }

    // Set for a read-only open and for a hive with unreplayed logs: every
    // change is refused.
    bool IsReadOnly() const { return m_readOnly; }
    // The log found newer than the hive, empty when none.
    const char* NewerLog() const { return m_newerLog; }

private:
    CNAFile* MakeFile(api::IDeviceRWBlock* volume);
    bool LogsNewerThanHive(const char* path, api::IDeviceRWBlock* volume);
    reg::Result BeforeChange();

    core::TLog* m_log = nullptr;
    CNAFile* m_file = nullptr;
    core::TLogStreamCallback* m_stream = nullptr;
    bool m_readOnly = false;
    char m_newerLog[8] = {};
    api::IDeviceRWBlock* m_volume = nullptr;
    std::string m_path;
    bool m_keepCopy = false;
    bool m_copied = false;
    bool m_failed = false;
};

// Opens a hive file into *holder and, when `hive` is given, the hive. A
// holder that already holds a file is left alone (0). Failures: 0x10060 for
// a null holder, 0x10023 when the file does not open (0x100A5 when the
// volume's NTFS journal must be replayed first), 0x1001B when the file is
// no usable hive. The file stays in the holder after a failure; the caller
// releases it with Reg_RegClose.
uint32_t Reg_RegInit(RegFile** holder, reg::HREG* hive, api::IDeviceRWBlock* volume,
                     const char* path, bool readOnly);

// Closes the hive (writing it back when changed) and then the file; either
// pointer may be null. Returns the result of writing the hive back.
uint32_t Reg_RegClose(RegFile** holder, reg::HREG* hive);

// The library's trace and error lines into the engine log. Errors other
// than a missing key or value also go to the running operation's progress.
void StubRegTrace(void* context, uint32_t mask, const char* text);
void StubRegError(void* context, int32_t code, const char* file, uint32_t line, const char* text);

// Registry strings between UTF-16 and 8-bit text, unit for unit (the low
// byte of each unit, or each byte widened). Direction nonzero: UTF-16 to
// 8-bit, *length in characters without the terminator; zero: 8-bit to
// UTF-16, *length in bytes with the terminator when one was written. The
// capacity is in characters of the destination; a terminator is written
// while room is left. Without copyPastNul a zero unit ends the copy. A null
// destination only counts. 0x10060 for a null source with a length.
uint32_t Reg_Convert(int32_t direction, const void* source, uint32_t sourceLength,
                     void* destination, uint32_t capacity, uint32_t* length, int32_t copyPastNul);
