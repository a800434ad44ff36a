// A new index file of an archive takes the place of the old one in one
// step: it is written beside it under a temporary name, flushed to the
// disk and renamed over it, so that at any moment the path holds either
// the whole old file or the whole new one. A failed write leaves the old
// file as it was and no temporary file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CLogFile;

namespace VD_Arc {

// Writes the complete new file at the path it is given (an empty file the
// replacement made); 0 or the code that fails the replacement.
using IndexFileWriter = std::function<uint32_t(const char* newPath)>;

// Asks first (question 273) when `path` exists and `askReplace` is set; a
// "no" is 0x10091 and writes nothing. Then writes, flushes and renames as
// above. Lines go into `log`: "Replace index file '%s' ... Ok" or its
// error line. 0x10060 for bad arguments, 0x10023 when the new file cannot
// be made, 0x1001B when it cannot be flushed or renamed.
uint32_t VD_Arc_ReplaceIndexFile(const char* path, const IndexFileWriter& write, bool askReplace,
                                 CLogFile* log);

// Called after every write a replacement makes (the writer's own writes
// through VD_Arc_IndexFileStep, the flush and the rename): a program that
// simulates a power cut ends itself there.
using IndexFileStepHook = std::function<void()>;
void VD_Arc_SetIndexFileStepHook(IndexFileStepHook hook);
void VD_Arc_IndexFileStep();

// The temporary name a replacement of `path` writes first:
// ".<name>.new" in the same folder.
std::string VD_Arc_NewIndexFilePath(const char* path);

}  // namespace VD_Arc

class CModelRoot;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVE_BASIC_INFO;

namespace VD_Arc {

struct VDArc;
using _VDGuid = uint64_t;

// Writes `arc` into a new index file at indexFile's path, and for a base
// (chain number 0) its reference with `pinned`, replacing what is there
// only after the caller's consent. The descriptor stays the caller's.
uint32_t VD_Arc_WriteNewIndexFile(CModelRoot* manager, VDArc* arc, const _STUB_FILE_INFO* indexFile,
                                  bool pinned, bool askReplace, CLogFile* log);

}  // namespace VD_Arc

class CDisk;
template <class T>
class PtrsList;

namespace VD_Arc {

// A new archive made of existing drive images (no *arc given: the images
// are connected, described as a backup would describe them, and
// disconnected again whatever happens; the archive is marked as made from
// drives), or a given descriptor, written as a new index file at
// indexFile's path. With `arc` the descriptor comes back to the caller,
// else it is freed. 0x10022 for no images, 0x10010 for a connected disk
// without its description, 0x10091 when the caller refuses to replace an
// existing index file (which then stays as it was).
uint32_t VD_Arc_CreateWriteVDArc(CModelRoot* manager, const PtrsList<char>* imagePaths,
                                 const _STUB_FILE_INFO* indexFile, const char* password,
                                 VDArc** arc, const _VIRTUAL_DRIVE_BASIC_INFO* basic,
                                 const char* name, const char* label, const char* hint,
                                 bool optionFlag, bool pinned, bool askReplace, CLogFile* log,
                                 const _VDGuid* guid);

}  // namespace VD_Arc
