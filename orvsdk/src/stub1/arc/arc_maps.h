// The companion files of a sector archive that hold what a reader would
// otherwise have to work out again: the fragment map (".vfm", beside the
// archive or in the engine's map library, keyed by the archive GUID) and
// the exclusion masks of older archives (".vem").
//
// The map library is a folder of the engine's own, readable by its owner
// only: a map steers which parts and offsets a restore reads, so a map
// that someone else could plant or swap is never followed. Library files
// are opened without following links and created only where none exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/file_masks.h"
#include "stub1/ptrs_list.h"

class CHDArchive;
class CNAFile;

// The room every path buffer of these functions has.
inline constexpr size_t kVfmPathRoom = 1024;
// The map library's folder name inside the engine's data folder.
inline constexpr char kVfmLibrFolder[] = "VfmLibr";

// The map library folder: "VfmLibr" in the engine's data folder
// (CModelRoot::DataFolder), one trailing separator dropped. A data folder
// that is not an absolute path leaves the library unknown: the buffer gets
// the empty text and the answer is 0. Otherwise the text length. A path
// that would not fit `size` bytes is unknown too.
uint32_t FormatVFMLibrPath(char* buffer, size_t size = kVfmPathRoom);

// The library file name of an archive: "%08x" of the 32-bit value
// low + high * 0x10000 of the header GUID's words, with the extension
// (".vfm", or ".vem" for an excludes file).
uint32_t VfmLibrKey(uint32_t low, uint32_t high);
// Appends "/" and the library file name to the folder already in buffer.
// A folder that is empty, or a result that would not fit, leaves the
// buffer empty: the answer is the text length, 0 then.
uint32_t FormatVFMLibrFilePath(char* buffer, uint32_t low, uint32_t high,
                               const char* extension = ".vfm", size_t size = kVfmPathRoom);

// `path` with the extension of its file-name part replaced by (or, without
// one, extended with) `extension`, into out. False, with out empty, when
// path is null or the result would not fit.
bool VfmCompanionPath(char* out, const char* path, const char* extension,
                      size_t size = kVfmPathRoom);

// Makes the library folder when it is missing (mode 0700) and checks it:
// a real folder, not a link, owned by this process's user, with no access
// for group or others. 0, or an engine code: 0x10060 for an empty path,
// 0x1005A for a folder that fails the checks (nothing is written then).
uint32_t PrepareVfmLibrFolder(const char* folder);

// A library file for reading: opened without following a link, and only
// when it is a regular file owned by this process's user that nobody else
// may write. Null (with *error set to the errno or 0x1005A) otherwise. The
// caller deletes the object.
CNAFile* OpenVfmLibrFileToRead(const char* path, uint32_t* error = nullptr);

// Writes a map file into the library in place of `path`: a new file made
// beside it (exclusive, not following links, mode 0600), filled by `fill`,
// flushed and renamed over path. Any failure leaves the old file as it was
// and removes the new one. 0 or the failing call's code.
using VfmFill = uint32_t (*)(CNAFile* file, void* context);
uint32_t ReplaceVfmLibrFile(const char* path, VfmFill fill, void* context);

// Map file body: the archive file name (N, then N bytes with the NUL) and
// then the library's fragment map.
uint32_t WriteVfmFile(CNAFile* file, const char* archiveName, CHDArchive* library);
// Skips the stored name (its length is checked against the file) and lets
// the library load the map from the rest: the library's result.
uint32_t LoadVfmFile(CNAFile* file, CHDArchive* library);
// After a load: every fragment of every part of the library's map is the
// block stored at its offset (type, first sector, end), and the part's
// fragments chain from the header's end to the part's end or link block
// without a gap. 0, or 0x20025 (a map that does not describe the archive).
uint32_t VerifyLoadedMap(CHDArchive* library);

// Excludes file text, read into a buffer of its size + 2 zero bytes: turns
// it in place into NUL-separated lines (each carriage return or line feed
// ends a line and the control characters after it are dropped; other
// control characters are dropped; UTF-8 sequences stay). `length` is the
// text's length without the two zero bytes.
void ExcludesTextToList(char* buffer, size_t length);
// The whole file as such a list: a new array of its size + 2 (delete[]),
// or null when it cannot be read or is 0xFFFFFFFF bytes or more.
char* ReadExcludesFile(CNAFile* file, const char* path);
// Every line of the list up to the first empty one as a mask (exclude,
// not recursive) appended to `masks`: the number of masks added.
size_t ExcludesListToMasks(const char* list, PtrsList<MaskItem>* masks);
