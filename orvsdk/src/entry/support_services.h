// Small engine-wide services: which optional platform services exist, the
// computer's name, the disk-I/O hook of the bad-sector maps, the BitLocker
// passphrase record and the allocations that cross the engine boundary. The
// custom lists, mask lists and key-file paths are members of CStubMan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/engine_state.h"

// Hot backup, the snapshot service and a task scheduler do not exist here.
bool HB_IsSupported();
bool Snapkeeper_IsSupported();
// The setting "Enable HFS+ freeze on Mac(On/Off)", read afresh.
bool FreezeFs_IsSupported();
// Runs nothing: -1.
int32_t ORV_ExecuteCommand(int flag, const char* command, const char* arguments, const char* more);

// The host name, zero-filled to `size` first; cut to fit.
void GetLocalComputerName(char* name, size_t size);
// Between "user" and "HOST\user" in place (a 277-byte field); toDomain
// chooses the direction. Always 0.
uint32_t ConvertUsernameToLocalDomain(char* name, int toDomain);
// No system information is known: each buffer is zero-filled.
void GetComputerSystemInfo(char* a, size_t aSize, char* b, size_t bSize, char* c, size_t cSize);

// The hook a disk-I/O layer calls after each transfer (drive numbers from
// 128 or plain); the retry switch of the maps goes to *retry. Failed
// transfers in a row, 0 when no map takes the disk.
uint32_t RegisterDiskIO(uint32_t drive, uint64_t first, uint64_t count, uint32_t result,
                        uint32_t* retry);
// The report over RegisterDiskIO and DiskIOMustRetry that the manager
// registers with the runtime while its bad-sector maps exist.
IDiskIOReport* EngineDiskIOReport();
// Whether a block layer should retry a failed transfer sector by sector,
// so that only the sectors that fail are reported: the maps are on and ask
// for it. Asked before the failure is reported.
bool DiskIOMustRetry();
// The first run of marked sectors of a disk's map in [first, last], as the
// map's find answers it; 0xFFFFFFFF when the disk has no map.
uint32_t FindBadBlocks(uint32_t disk, uint64_t first, uint64_t last, uint64_t* foundFirst,
                       uint64_t* foundLast);

// A volume's passphrase, overwritten when the record goes.
class CBitlockerPartPassphrase {
public:
    ~CBitlockerPartPassphrase();
    // Stores nothing in this engine: 0x100A4.
    uint32_t InitBitlockerPartPassphrase(const char16_t* volume, const char* passphrase);

private:
    char16_t* m_volume = nullptr;
    char* m_passphrase = nullptr;
};

// Zero-filled memory the caller of a question may hand back (new[]).
uint8_t* stub1MemAllocate(size_t size);
// A UTF-16 copy of a UTF-8 text (new[]).
char16_t* stub1Utf8Str2Utf16(const char* text);
