// The copy options a partition copy reconciles with its source and target
// before any work, in either of their two forms: a partition copy request
// (_COPY_INFO) or one partition entry of an extended disk copy.
#pragma once

#include <cstdint>

#include "orv/acts.h"

class CDisk;
class CPartition;

// Reads and changes the options of whichever form it points at. Passed by
// value: it only holds the pointers.
class CCopyFlagsWrapper {
public:
    // The option bits of a _COPY_INFO (flags bits 0-31, extension 32-47).
    static constexpr uint64_t kAutoresize = 1ull << 0;
    static constexpr uint64_t kSurfaceTest = 1ull << 1;
    static constexpr uint64_t kPartRawCopy = 1ull << 3;
    static constexpr uint64_t kAtEnd = 1ull << 4;  // new partition at the end of its block
    static constexpr uint64_t kVSSCopy = 1ull << 8;
    static constexpr uint64_t kFileLevel = 1ull << 10;
    static constexpr uint64_t kLeaveExisting = 1ull << 11;
    static constexpr uint64_t kNoBootFixups = 1ull << 12;
    static constexpr uint64_t kHddMetaIDCopy = 1ull << 13;
    static constexpr uint64_t kCopyOverDynamicPart = 1ull << 21;
    static constexpr uint64_t kCopyOverBasicPart = 1ull << 22;
    static constexpr uint64_t kKeepEncrypted = 1ull << 24;
    static constexpr uint64_t kWarnUnrestoredSecurity = 1ull << 25;
    static constexpr uint64_t kDedupCopy = 1ull << 26;
    static constexpr uint64_t kDedupRestore = 1ull << 27;
    static constexpr uint64_t kUseSrcIndexFile = 1ull << 28;
    static constexpr uint64_t kSaveDstIndexFile = 1ull << 29;
    static constexpr uint64_t kCopyMetadataOnly = 1ull << 30;
    static constexpr uint64_t kReplaceOnReboot = 1ull << 31;
    static constexpr uint64_t kSyncFiles = 1ull << 32;
    static constexpr unsigned kSrcLiveFsShift = 33;  // 2 bits: 0 default, 1 always, 2 never
    static constexpr unsigned kDstLiveFsShift = 35;
    static constexpr uint64_t kCustomFsType = 1ull << 37;
    static constexpr unsigned kIncludeModeShift = 38;  // 2 bits
    static constexpr uint64_t kPreheatCopy = 1ull << 40;
    static constexpr uint64_t kSkipRegistryFixups = 1ull << 41;
    static constexpr uint64_t kEsxiFixup = 1ull << 42;

    // The disk-copy entry's u16 options and the byte after them.
    static constexpr uint16_t kEntryAutoresize = 1u << 0;
    static constexpr uint16_t kEntryPartRawCopy = 1u << 3;
    static constexpr uint16_t kEntryFileLevel = 1u << 5;
    static constexpr uint16_t kEntryKeepEncrypted = 1u << 7;
    static constexpr uint16_t kEntryDedupCopy = 1u << 8;
    static constexpr uint8_t kEntryPreheatCopy = 1u << 0;
    static constexpr uint8_t kEntrySkipRegistryFixups = 1u << 1;
    // The disk-copy request's u16 flag that stands for CopyMetadataOnly.
    static constexpr uint16_t kDiskCopyMetadataOnly = 1u << 14;

    // `entry` is the start of one 241-byte partition entry of `diskCopy`; it
    // is used only when `copyInfo` is null.
    CCopyFlagsWrapper(_COPY_INFO* copyInfo, uint8_t* entry, const ACT_COPY_DISK_IOSTRUCT* diskCopy)
        : m_copyInfo(copyInfo), m_entry(entry), m_diskCopy(diskCopy) {}

    bool Autoresize() const;
    void SetAutoresize(bool on);
    bool PartRawCopy() const;
    void SetPartRawCopy(bool on);
    bool FileLevel() const;
    void SetFileLevel(bool on);
    bool KeepEncrypted() const;
    void SetKeepEncrypted(bool on);
    bool DedupCopy() const;
    void SetDedupCopy(bool on);
    // Cleared only in the _COPY_INFO form: the disk-copy request's bit is
    // shared by all its partitions.
    bool CopyMetadataOnly() const;
    void ClearCopyMetadataOnly();
    bool PreheatCopy() const;
    void SetPreheatCopy(bool on);
    bool SkipRegistryFixups() const;
    // Only the disk-copy form holds it as an option of its own.
    void SetSkipRegistryFixups();

    _COPY_INFO* CopyInfo() const { return m_copyInfo; }
    uint8_t* Entry() const { return m_entry; }
    const ACT_COPY_DISK_IOSTRUCT* DiskCopy() const { return m_diskCopy; }

private:
    _COPY_INFO* m_copyInfo;
    uint8_t* m_entry;
    const ACT_COPY_DISK_IOSTRUCT* m_diskCopy;
};

// The 48-bit option value of a copy request, and its store.
uint64_t CopyOptions(const _COPY_INFO* info);
void SetCopyOptions(_COPY_INFO* info, uint64_t options);
// "Use source livefs" / "Use target livefs": 0 default, 1 always, 2 never.
unsigned CopySrcLiveFs(uint64_t options);
unsigned CopyDstLiveFs(uint64_t options);
unsigned CopyIncludeMode(uint64_t options);

// Whether the four lists of the request's tail lie within its `length`
// bytes, each a run of strings ended by an empty string: a request that
// fails this is refused before anything reads the lists.
bool CopyRequestListsFit(const _COPY_INFO* info, size_t length);

// Reconciles the options with the source and the target disk (the copy's
// start `targetStart` on it), changing them in place: 0, 0x10051 (a raw copy
// across sector sizes), 0x1002F (raw and file-level at once, and the source is not copied raw
// anyway), 0x10060 or 0x1114E (the encryption cannot be kept).
uint32_t CheckAndCorrectFlags(CCopyFlagsWrapper wrapper, CPartition* source, CDisk* targetDisk,
                              unsigned long long& targetStart);
