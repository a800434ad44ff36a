// The file helpers of the recovery-environment code, which other areas use
// as their general calls too: test, copy, copy folders, delete, set
// attributes and describe files, either inside a partition's volume through
// the file-system library or on the host (with a share's credentials).
//
// Two ways to name a place: the block form takes a volume block (already
// mounted by the caller with VOZDOpenVolume) or null for a host path, a
// UTF-8 path and optional credentials; the locator form takes the model's
// root and an act record's _STUB_FILE_INFO, finds its partition, takes the
// partition's volume when only the library reaches it, and calls the block
// form.
#pragma once

#include <cstdint>

#include "winfix/ntsearch_bootfiles.h"

struct _STUB_FILE_INFO;
struct _NetCredentials;
struct ObjID_tag;
class CModelRoot;
class CNAFile;
namespace api {
class IDeviceRWBlock;
}

// Attribute values the recovery code sets.
inline constexpr uint32_t kVsrAttrNone = 0;
inline constexpr uint32_t kVsrAttrHidden = 2;
inline constexpr uint32_t kVsrAttrHiddenSystem = 6;

// Copies a file. True when the target now holds the source's content.
// The error out (may be null) is set to 0 first and then holds the first
// error met: 0x10023 when the source is missing or the target cannot be
// created, else the mapped library code of a failed read or write.
// A target that exists while `overwrite` is false is left alone: the
// answer is FALSE WITH ERROR 0 (callers that only want a copy where none is,
// such as the ".vsr" backups, count that as done). A copy of a file onto
// itself (same volume or host file) answers true and changes nothing. A
// failed copy deletes the target it began, never the source.
bool VSR_CopyFile(api::IDeviceRWBlock* sourceBlock, const char* sourcePath,
                  const _NetCredentials* sourceCredentials, api::IDeviceRWBlock* targetBlock,
                  const char* targetPath, const _NetCredentials* targetCredentials, bool overwrite,
                  uint32_t* error, bool withProgress);
// The data copy between two open files, in 2 MiB pieces; both are closed
// afterwards. 0, 0x10060 for a null file, or the mapped library code.
uint32_t VSR_CopyFile(CNAFile* source, CNAFile* target, bool withProgress);
// Locator form: both records need a non-empty path, else false.
bool VSR_CopyFile(CModelRoot* manager, const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target,
                  bool overwrite, uint32_t* error, bool withProgress);

// Copies a folder tree: the target folder is made, then each entry is
// copied in turn. The first entry that does not copy (a file already at
// the target while `overwrite` is false included) stops the walk with
// false; the error out as for VSR_CopyFile.
bool VSR_CopyDir(api::IDeviceRWBlock* sourceBlock, const char* sourceFolder,
                 const _NetCredentials* sourceCredentials, api::IDeviceRWBlock* targetBlock,
                 const char* targetFolder, const _NetCredentials* targetCredentials, bool overwrite,
                 uint32_t* error);
bool VSR_CopyDir(CModelRoot* manager, const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target,
                 bool overwrite, uint32_t* error);

// True when the path names an existing file (isFolder false) or folder.
bool VSR_IsFileExists(api::IDeviceRWBlock* block, const char* path,
                      const _NetCredentials* credentials, bool isFolder);
// Locator form: a path on a partition only the library reaches is looked
// for on its volume. A null manager is allowed (host paths, and partitions
// found by the first model root).
bool VSR_IsFileExists(CModelRoot* manager, const _STUB_FILE_INFO* file, bool isFolder);

// True with the path's find data (when `info` is given). `flag` goes to
// BI_EnumFiles as its isDirectory argument.
bool VSR_GetFileInfo(api::IDeviceRWBlock* block, const char* path,
                     const _NetCredentials* credentials, bool flag, tbi_FindData* info);
bool VSR_GetFileInfo(CModelRoot* manager, const _STUB_FILE_INFO* file, bool flag,
                     tbi_FindData* info);

// True when the folder holds no entry but . and .. (onlyFolders: no
// sub-folder), and for an empty path, a missing path or a file.
bool VSR_IsDirEmpty(api::IDeviceRWBlock* block, const char* path,
                    const _NetCredentials* credentials, bool onlyFolders);
bool VSR_IsDirEmpty(CModelRoot* manager, const _STUB_FILE_INFO* file, bool onlyFolders);

// Deletes a file, or (recursive) a folder with everything below it. False
// at the first failure, whose code goes to the error out when that still
// holds 0.
bool VSR_DeleteFile(api::IDeviceRWBlock* block, const char* path,
                    const _NetCredentials* credentials, bool recursive, uint32_t* error);
bool VSR_DeleteFile(CModelRoot* manager, const _STUB_FILE_INFO* file, bool recursive,
                    uint32_t* error);

// Sets the attributes (kVsrAttr*) of the file or folder; the result of the
// change is not reported: always 0.
uint32_t VSR_SetFileAttributes(CModelRoot* manager, const _STUB_FILE_INFO* file,
                               uint32_t attributes);

// Rewrites a path in place into the library's form ("X:\a\b" becomes
// "/a/b", backslashes of a host path become slashes). With `id`, the
// partition holding a drive-letter path is written into it (or the one
// `id` names must exist). `several`: a run of NUL-ended paths ended by one
// shorter than 2 characters. False for a path of neither form. The manager
// may be null when `id` is.
bool Change_ObjID_To_VOZD(CModelRoot* manager, ObjID_tag* id, char* path, bool several);

// Act 784: prepares the blue-screen settings of an offline Windows; there
// are none to prepare on this platform. 0.
uint32_t Reg_PrepareBluescrn();
