// Work that macOS does on a mounted HFS+ or APFS volume: freezing the
// running system's volume for a consistent read (and always thawing it), the
// HFS+ resize control with its progress, the minimum size of a mounted HFS+
// volume, and the checks by fsck_hfs and fsck_apfs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "cf/cf.h"
#include "clock/clock.h"
#include "core/api/result_codes.h"
#include "diskarb/diskarb.h"

// The caller's progress sink: (context, percent 0 to 100), (context, text).
using BioPercentCallback = void (*)(void* context, uint32_t percent);
using BioMessageCallback = void (*)(void* context, const char* text);

// Freezes "/" (only the running system's volume): 0, or 0x1100B.
uint32_t BIO_LockHFS(const char* path);
// Thaws: 0, or 0x10022 when the thaw failed (the flag stays set) or when the
// freeze outlived its time limit and was thawed then (the read it guarded
// may not be consistent).
uint32_t BIO_UnlockHFS(const char* path);
// The longest a freeze may last before it is thawed regardless; a frozen
// root volume stops every writer of the system. Default 15 minutes.
void BIO_SetFreezeTimeLimit(plat::clock::Nanos limit);
inline constexpr plat::clock::Nanos kDefaultFreezeTimeLimit = 15 * 60 * plat::clock::kSecond;
// Thaws a freeze that outlived its limit; the guard thread calls it, and
// so can anyone who wants the limit kept now. True when it thawed.
bool BIO_FreezeGuardPoll();

// Resizes a mounted HFS+ volume to newSize bytes. With both a callback and
// a context the resize runs on a worker thread while the caller reports its
// progress once a second.
uint32_t BIO_ResizeHFS(const char* path, uint64_t newSize, BioPercentCallback percent,
                       void* context);
// The smallest size of a mounted HFS+ volume: from its statistics when
// notSystem is 1, else from DiskManagement. 0, 0x10060 or 0x10022.
uint32_t BIO_ResizeHFS_QueryShrink(const char* path, uint32_t notSystem, uint64_t* minimum);
// DiskManagement's limits of a disk: out Min, and the smaller of
// MinNoFloor + 250 MiB and Min. The DiskManagement status.
int32_t GetDiskManagementMinResizeLimits(plat::DADiskRef disk, uint64_t* outNoFloor,
                                         uint64_t* outMin);
inline constexpr uint64_t kMinResizeFloor = 0xFA00000;  // 250 MiB

// Checks by fsck_hfs (HFS+) and fsck_apfs (the APFS physical store) of the
// partition a system-drive handle names: 0, 0x10018 errors found, 0x10022
// the checker could not run or was killed, 0x10060 no such partition, and
// for HFS+ 0x1100B while the system volume is frozen.
uint32_t BIO_CheckHFS(uint16_t systemDrive, BioPercentCallback percent, BioMessageCallback message,
                      void* context);
uint32_t BIO_CheckAPFS(uint16_t systemDrive, BioPercentCallback percent, BioMessageCallback message,
                       void* context);
// 0 or an errno.
int HFS_JournalReplay(const char* device);

// Starts argv[0] with argv, the inherited environment and its standard
// output on the stream answered; null when it cannot be started.
FILE* pid_open(const char* const argv[], pid_t* pid);
// The next "<plist ...>...</plist>" document of the stream (at most 1023
// bytes), NUL-terminated; null at the end or for an oversized document.
plat::CFDataRef ReadPropertyList(FILE* stream);
// 1 VERIFY, 2 PROGRESS, 3 INFORMATION, 4 ERROR, 5 FAIL, 6 SUCCESS, 0 other;
// false without "fsck_msg_type".
bool FsckGetPlistType(plat::CFDictionaryRef plist, int32_t* type, int32_t* verbosity);
// Fills %1$@, %2$@, ... with the parameters; false (and no text) on failure.
bool FsckFormatMessage(plat::CFStringRef format, plat::CFArrayRef parameters,
                       plat::CFStringRef* out);
void ProcessFsckOutput(FILE* stream, BioPercentCallback percent, BioMessageCallback message,
                       void* context);
