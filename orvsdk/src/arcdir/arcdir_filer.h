// Where the archive directory's file lies and how it is opened. A location
// names a folder in one of four schemes:
//   "file://" path        the host file system ("." is the engine's folder);
//   "vozd://" disk/part/  a partition by its identifier, through the
//                         engine's file-system drivers;
//   "bh://" path          the hidden backup partition, as "vozd://";
//   "search://" path      the path looked for on the disks' NTFS and FAT32
//                         partitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/na_file.h"
#include "stub1/act_records.h"

class CPartition;
class CModelRoot;

namespace ArchiveDirectory {

inline constexpr size_t kFilerText = 600;

// The path part of a location: for "vozd://" what follows the partition
// part, for the other schemes what follows "xxx://"; the empty end of the
// text when there is no such part.
const char* SkipLocationPrefix(const char* text);

// The "vozd://" address of a partition followed by `path`; its length, 0
// when the partition's identifier cannot be had or the buffer is short.
size_t FormatVozdPath(CPartition* partition, char* buffer, const char* path,
                      size_t size = kFilerText);
// The same from an identifier.
size_t FormatVozdPathOfId(const ObjID_tag& id, char* buffer, const char* path,
                          size_t size = kFilerText);

// An absolute location with the name appended, for the restart log; the
// length with the terminator, or 0.
size_t ArchiveDir_ConvertPathToAbsoluteVozdPath(char* buffer, const char* location,
                                                const char* name, CModelRoot* manager,
                                                size_t size = kFilerText);

class CFiler {
public:
    CFiler();
    ~CFiler();
    CFiler(const CFiler&) = delete;
    CFiler& operator=(const CFiler&) = delete;

    // Keeps the last component of the text; an empty or overlong one gives
    // "archive.dir".
    void setName(const char* text);
    // Only the scheme is lower-cased: the path names its file on
    // case-sensitive file systems too. A partition the location names is
    // looked up and, unless the location is marked resolved, the location
    // is rewritten for it.
    void setLocation(const char* text, bool resolved);
    const char* name() const { return m_name; }
    const char* location() const { return m_location; }
    CPartition* partition() const { return m_partition; }

    // The partition a location names, or null.
    CPartition* GetVolume();
    // Rewrites the location for a partition; false on failure.
    bool FormatLocation(CPartition* partition);
    // The file's path within its volume (or the host); false when it does
    // not fit.
    bool GetFilePath(char* buffer, size_t size = 2 * kFilerText);
    // Resolves a "search://" location and opens the file; true when found.
    // Writing takes only a place where the file exists already.
    bool SearchLocation(bool write);
    // The identifier a "vozd://" text names; false for an invalid text.
    static bool GetObjId(const char* text, ObjID_tag* id);

    // 0, or 1 (not on the volume), 2 (empty path), 10.
    int openForRead();
    // Opens a new file beside the directory's file, which replaces it at
    // close: a crash leaves the old file or the new one, never a cut one.
    int openForWrite();
    // The next line, tabs as blanks; empty at the end, for a line with
    // other control bytes and for one longer than the buffer.
    void readLine(char* buffer, uint32_t size);
    bool atEnd() const { return m_position >= m_size; }
    uint32_t write(const void* data, uint32_t n);
    // The open file's last-write stamp; false when it cannot be had.
    bool currentStamp(CNAFile::WriteStamp* stamp);
    // Flushes and closes; a new file then replaces the old one. With a
    // stamp, the file's last-write stamp. 0, or 10 when the file could not
    // be completed (the old file is then left as it was).
    int close(CNAFile::WriteStamp* stamp = nullptr);

private:
    enum Scheme { kNone, kFile, kVozd, kBh, kSearch };
    Scheme SchemeOf() const;
    void Release();
    void ReleaseDevice();
    // Existing, not a directory.
    bool FileExists(const char* path);
    int OpenLocal(const char* path, bool write);
    int OpenOnVolume(const char* path, bool write);
    int OpenFile(bool write);

    char m_name[kFilerText];
    char m_location[kFilerText];
    CNAFile* m_file = nullptr;
    uint64_t m_size = 0;
    uint64_t m_position = 0;
    bool m_searching = false;
    bool m_holdsDevice = false;
    CPartition* m_partition = nullptr;
    // Writing: the new file and the one it replaces.
    bool m_writing = false;
    bool m_writeFailed = false;
    char m_newPath[2 * kFilerText + 8] = {};
    char m_finalPath[2 * kFilerText] = {};
};

}  // namespace ArchiveDirectory
