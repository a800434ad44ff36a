// Platform facts the engine asks the macOS layer for: whether SIP restricts
// the file system and which disks it protects, the file systems macOS can
// mount, free space, the paths a backup of the system volume leaves out, a
// no-display-sleep power assertion while long operations run, and the
// optical-drive entry points this platform does not serve.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bio.h"

// The active SIP configuration, read once per start of the layer; the
// read's return code (an errno when the function is missing).
int csr_get_active_config_comp(uint32_t* config);
// Forgets the configuration read (the layer's stop).
void BIO_ForgetSipConfig();
bool csr_check_fs_restricted();
// Whether drive's "disk%u" is in the SIP-protected disk set.
bool BIO_IsSIPDisk(const dprms_* drive);

// 0, or 1 when the power call failed (the state is then kept).
uint32_t ChangePowerSafeMode(uint32_t on);

// File-system kind names by the engine's kind 0 to 23.
inline constexpr uint32_t kFSMacNameCount = 24;
extern const char* const FSMacName[kFSMacNameCount];
// Gathers the "Content Hint" texts of /System/Library/Filesystems/*.fs.
void _InitFSMountable();
void CloseFSMountable();
bool IsFSMountable(uint32_t index);

// Free bytes of the volume holding `path`, 0 on failure.
uint64_t GetFreeSpc(const char* path);

// Masks of what a copy of the system volume leaves out, each UTF-8 text
// followed by its NUL, the list ended by one more NUL; *masks is left as it
// was when the system has no (readable) exclusion list. 0, 0x10060 bad
// arguments, 0x100A4 a volume other than "/", 0x10022 frozen system volume.
uint32_t BIO_GetSystemPredifinedBackupExcludeMasks(const char* volume, char** masks);
void BIO_FreeMasksList(char* masks);

// Optical drives: none on this platform.
uint32_t GetCDRomsCount();
const char* GetCDROMpath(uint32_t number);
uint32_t GetCDROMDescription(uint32_t number);
uint32_t EjectCDROMByPath(const char* path);
uint32_t EjectCDROM(uint32_t number);
uint32_t GetCDROMNumberByMountPath(const char* path, uint32_t* number);
uint32_t MountCDROMByPath(uint32_t number, const char* path);
