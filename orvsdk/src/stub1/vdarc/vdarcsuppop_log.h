// The task log "brv.log" of the virtual-drive archive acts: one block per
// act, its header lines and the step lines the handlers write. Every call
// takes a null log and then writes nothing.
#pragma once

#include <cstdint>
#include <string>

class CLogFile;

namespace VD_ArcSuppOp {

inline constexpr const char kTaskLogName[] = "brv.log";

// The block's task name of an act, or null for an act that writes none.
// `second` picks "PinArc (unpin)" (859) and "Umount" (871).
const char* VD_ArcSuppOp_TaskName(uint32_t act, bool second);

// Opens a block of "brv.log" with its frame; null (no block at all) when
// `result` is not 0 or the log cannot be made.
CLogFile* VD_ArcSuppOp_OpenTaskLog(const char* task, uint32_t result);
// Writes the closing frame with `result`, flushes and destroys the log.
void VD_ArcSuppOp_CloseTaskLog(CLogFile* log, const char* task, uint32_t result);

// The place of a failed check as the error lines quote it: the source path
// from "orvsdk/" on, without its extension.
std::string VD_ArcSuppOp_LogLocation(const char* file);

// A path or address as logs may show it: the user and password of a
// "smb://" or "esx://" address and any "password=" value are left out.
std::string VD_ArcSuppOp_LogSafePath(const char* path);

// "[pid]: " and the formatted text, as given.
void VD_ArcSuppOp_Log(CLogFile* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An empty line without the prefix.
void VD_ArcSuppOp_LogEmpty(CLogFile* log);
// "[pid]: <text> ... Ok\n".
void VD_ArcSuppOp_LogOk(CLogFile* log, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// "[pid]: <text> ... Skipped (<reason>)\n".
void VD_ArcSuppOp_LogSkipped(CLogFile* log, const char* reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An empty line (when `emptyFirst`), then "[pid]: !!!Error: <text>, " and
// the quoted location: "\"orvsdk/...\", line N\n".
void VD_ArcSuppOp_LogErrorAt(CLogFile* log, const char* file, unsigned line, bool emptyFirst,
                             const char* format, ...) __attribute__((format(printf, 5, 6)));
// An empty line, then "[pid]: !!!Error: <text> ... Failed (Result = 0x%x, "
// and the quoted location with ")\n".
void VD_ArcSuppOp_LogFailedAt(CLogFile* log, uint32_t code, const char* file, unsigned line,
                              const char* format, ...) __attribute__((format(printf, 5, 6)));

#define VD_LOG_ERROR(log, ...) \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogErrorAt((log), __FILE__, __LINE__, true, __VA_ARGS__)
#define VD_LOG_FAILED(log, code, ...) \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogFailedAt((log), (code), __FILE__, __LINE__, __VA_ARGS__)

// Header lines of the tasks. Versions are descriptor format words (bits
// 4-23 major, 0-3 minor) and packed engine versions.
struct BackupLogHeader {
    bool physical = false;
    const char* indexPath = "";
    bool optical = false;
    uint32_t containerType = 0;
    uint8_t rawPolicy = 0;
    bool pinned = false;
};
void VD_ArcSuppOp_LogBackupHeader(CLogFile* log, const BackupLogHeader& h);

// The increment's first line: the start line when the handler opened the
// block, else an empty line.
void VD_ArcSuppOp_LogIncrementStart(CLogFile* log, bool opened, bool physical);
struct IncrementLogHeader {
    const char* basePath = "";
    const char* parentPath = "";
    const char* incrementPath = "";
    uint32_t baseFormatVersion = 0;
    uint32_t baseAppVersion = 0;
    uint8_t diffMethod = 0;
    bool pinned = false;
};
void VD_ArcSuppOp_LogIncrementHeader(CLogFile* log, const IncrementLogHeader& h);

struct RestoreLogHeader {
    bool physical = false;
    const char* indexPath = "";
    uint32_t formatVersion = 0;
    uint32_t appVersion = 0;
    bool jobDatabase = false;
    uint8_t rawPolicy = 0;
    uint32_t mode = 0;
};
// Without the archive's composition, which the caller dumps after it.
void VD_ArcSuppOp_LogRestoreHeader(CLogFile* log, const RestoreLogHeader& h);

// "Mount" (mount) and "Umount": `option` is read-only for a mount and
// force for an unmount.
void VD_ArcSuppOp_LogMountHeader(CLogFile* log, bool mount, const char* indexPath, uint32_t disk,
                                 uint32_t partition, char letter, bool option);
// "DeleteArc" (isDelete) and "MergeArc"; `historyGuid` (its text form) is
// shown instead of the path when given.
void VD_ArcSuppOp_LogDeleteMergeHeader(CLogFile* log, bool isDelete, const char* indexPath,
                                       const char* historyGuid, bool chain, uint32_t index);
// "Archive path: '%s'" of pin, integrity check, export, boot test, conversion.
void VD_ArcSuppOp_LogArchivePathHeader(CLogFile* log, const char* indexPath);
void VD_ArcSuppOp_LogLabelHeader(CLogFile* log, const char* indexPath, const char* label);

// Step lines of the backup (or increment) and restore.
void VD_ArcSuppOp_LogPartsTotal(CLogFile* log, uint32_t act, uint32_t count, const char* file,
                                unsigned line);
void VD_ArcSuppOp_LogDisksTotal(CLogFile* log, uint32_t act, uint32_t count, bool physical,
                                const char* file, unsigned line);
void VD_ArcSuppOp_LogDiskNotSupported(CLogFile* log, uint32_t disk, const char* file,
                                      unsigned line);
// Code 0 writes the Ok line.
void VD_ArcSuppOp_LogCreateDrive(CLogFile* log, const char* path, uint64_t bytes, uint32_t n,
                                 uint32_t total, uint32_t code, const char* file, unsigned line);
void VD_ArcSuppOp_LogCreateDiffDrive(CLogFile* log, const char* path, uint32_t n, uint32_t total,
                                     uint32_t code, const char* file, unsigned line);

}  // namespace VD_ArcSuppOp
