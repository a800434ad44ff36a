// One disc of a burn: the burner and its media, a Rock Ridge image (or a
// patched WinPE image) that holds a pool of equally sized archive volume
// files and the files the backup adds, streamed in block order to the
// burner or, for the pseudo burners, to an ISO file. CCDBFile is the volume
// file through which the archive writer fills the pool files.
#pragma once

#include <cstdint>
#include <string>

#include "archive/na_file.h"
#include "cdb/src/cdb.h"
#include "core/api/result_codes.h"
#include "stub1/cdb_burn.h"
#include "stub1/ptrs_list.h"

struct winpe_iso;

// The drive calls a session makes on a real burner: the CD/DVD library's
// own unless a scripted drive is set here.
struct CdbDriveCalls {
    // Unset: the library's own burner record.
    int (*getBurnerInfo)(uint8_t drive, _CDB_BURNER_INFO* info) = nullptr;
    int (*getMediaInfo)(uint8_t drive, _CDB_MEDIA_INFO* info) = nullptr;
    int (*eject)(uint8_t drive) = nullptr;
    int (*load)(uint8_t drive) = nullptr;
    int (*erase)(uint8_t drive, int quick) = nullptr;
    int (*getSpeeds)(uint8_t drive, uint16_t* read, uint16_t* maxRead, uint16_t* write,
                     uint16_t* maxWrite) = nullptr;
    int (*setSpeeds)(uint8_t drive, uint16_t read, uint16_t write) = nullptr;
    int (*openSession)(uint8_t drive, uint32_t flags, int mode) = nullptr;
    int (*getSessionInfo)(uint32_t* capacity, uint16_t* value) = nullptr;
    int (*createFile)(const char* name, uint32_t blocks) = nullptr;
    int (*write)(const void* data, uint32_t length) = nullptr;
    int (*abort)() = nullptr;
    int (*closeFile)() = nullptr;
    int (*closeSession)() = nullptr;
    void (*release)(uint8_t drive) = nullptr;
};
extern const CdbDriveCalls* g_cdbDriveCalls;

// Result codes of the session (texts in the engine's table).
inline constexpr uint32_t kCdbInternal = kBioErrInternal;
inline constexpr uint32_t kCdbCannotOpen = api::kEngCannotOpen;
inline constexpr uint32_t kCdbNoMemory = api::kEngNoMemory;
inline constexpr uint32_t kCdbFileIo = api::kEngFileIo;
inline constexpr uint32_t kCdbBadParam = api::kEngBadParam;
inline constexpr uint32_t kCdbAborted = kBioErrAborted;
inline constexpr uint32_t kCdbMediaRefused = 0x20091;
inline constexpr uint32_t kCdbDeviceIo = 0x11010;
inline constexpr uint32_t kCdbCannotEject = 0x1101D;

// The third arguments of events 1 and 2.
struct CdbBurnerEvent {
    const char* product;
    const char* vendor;
    uint32_t capabilities;
};
struct CdbDiscEvent {
    uint32_t writeSpeed;
    uint32_t usableBlocks;
    const char* mediaType;
};

struct CDB_SESSION_FILE_INFO {
    uint64_t node = 0;  // image node handle
    uint32_t blocks = 0;
    uint32_t size = 0;
    uint32_t location = 0;
    std::string name;
    std::string longName;
    std::string diskPlacement;  // empty: no local file
    uint32_t index = 0;
    const uint8_t* systemUse1 = nullptr;
    const uint8_t* systemUse2 = nullptr;
    uint32_t memory = 0;
    const void* data = nullptr;  // memory buffer, or an on-close file's context

    void SetName(const char* text) { name = text ? text : ""; }
    void SetDiskPlacement(const char* path) { diskPlacement = path ? path : ""; }
};

struct CDB_STATIC_NODE {
    PtrsList<CDB_STATIC_NODE> children;
    CDB_SESSION_FILE_INFO info;
    uint32_t folder = 0;
    uint32_t tag = 0;
};

struct CDB_BOOT_IMAGE {
    uint32_t parameter1 = 0;
    uint32_t parameter2 = 0;
    CDB_STATIC_NODE* node = nullptr;  // owned by the static tree
};

// The pool a disc of `freeBlocks` gets: per-file blocks, the file count and
// the last file's blocks (equal to the others when none is shorter). 0x1001A
// when not one file fits.
struct CdbPoolPlan {
    uint32_t perFile = 0;
    uint32_t count = 0;
    uint32_t lastBlocks = 0;
};
uint32_t CdbPlanPool(uint32_t freeBlocks, uint32_t blockSize, CdbPoolPlan* plan);
// A name's final three-character extension (after the last dot, in its last
// path component) replaced by the counter written "%03X", or "VBF" for 0;
// false when the name has no such extension.
bool CdbReplaceExtension(std::string* name, uint32_t counter);

class CCDBSession {
public:
    explicit CCDBSession(uint32_t poolMode);
    virtual ~CCDBSession();
    CCDBSession(const CCDBSession&) = delete;
    CCDBSession& operator=(const CCDBSession&) = delete;

    uint32_t OpenSession(uint8_t burner);
    uint32_t FormFS(const char* archiveFileName);
    uint32_t CreatePool();
    uint32_t OpenFile(const char* name, uint64_t* node, uint64_t* size);
    // Finishes the current pool file: 1 in *last when it was the pool's last.
    void CloseFile(bool* last);
    uint32_t WriteData(const void* data, uint32_t length);
    uint32_t FillBlocksUpTo(uint32_t target, bool announce, bool closeTime);
    uint32_t FillOncloseFiles();
    uint32_t CloseSession();
    uint32_t CancelSession();
    uint32_t GetImageData(uint32_t block, void* buffer);

    uint32_t AddMemoryFile(const void* data, uint32_t size, const char* name, uint32_t tag,
                           CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node, const char* longName,
                           const uint8_t* su1, const uint8_t* su2);
    uint32_t AddOncloseFile(void* context, const char* name, uint32_t size, CDB_STATIC_NODE** node);
    uint32_t AddNode(uint32_t folder, uint32_t tag, const char* name, const char* localPath,
                     uint32_t size, CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node,
                     const char* longName, const uint8_t* su1, const uint8_t* su2);
    uint32_t AddBootImage(CDB_STATIC_NODE* node, uint32_t parameter1, uint32_t parameter2);

    bool IsOpen() const { return m_open != 0; }
    bool IsFormed() const { return m_formed; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t FreeBlocks() const { return m_freeBlocks; }
    uint32_t UsableBlocks() const { return m_usableBlocks; }
    uint32_t PoolCount() const { return m_poolCount; }
    uint32_t PoolIndex() const { return m_poolIndex; }
    const CDB_SESSION_FILE_INFO* PoolFile(uint32_t i) const {
        return i < m_poolCount ? &m_pool[i] : nullptr;
    }
    uint64_t BytesWritten() const { return m_written; }
    const char* MediaTypeText() const { return m_mediaText; }
    const std::string& IsoPath() const { return m_isoPath; }
    bool WinPeMode() const { return m_winpe != 0; }
    uint64_t RootNode() const { return m_root; }

    // The text of a media type (empty for those without one).
    static const char* MediaTypeName(uint32_t type);
    // Asks for media until the drive holds a disc the burner (with these
    // capability bits) can write: 0, or 0x20091 when the user gives up.
    uint32_t InsertMedia(uint32_t capabilities);

    uint32_t m_cancelled = 0;
    uint32_t m_poolMode = 0;

private:
    int32_t Event(uint32_t event, void* first, void* second);
    uint32_t CreateISOFile();
    uint32_t CompleteISOFile();
    // Closes the image file; a whole one takes its name, any other goes.
    uint32_t FinishISOFile(bool whole);
    uint32_t WriteChunk(const uint8_t* data, uint32_t length);
    uint32_t WriteChunkOut(const uint8_t* data, uint32_t length);
    uint32_t Flush();
    uint32_t AddFilesToFS(PtrsList<CDB_STATIC_NODE>& list, uint64_t parent);
    uint32_t AddBootImages();
    uint32_t AddZeroFiles(PtrsList<CDB_STATIC_NODE>& list);
    uint32_t AddPoolFilesToFS();
    uint32_t RemoveFilesFromFS(PtrsList<CDB_STATIC_NODE>& list);
    uint32_t SetLocations(PtrsList<CDB_STATIC_NODE>& list);
    uint32_t FormWinPe();
    uint32_t FormRockRidge();
    bool BlockInFiles(uint32_t block) const;
    bool BlockInMemFiles(PtrsList<CDB_STATIC_NODE>& list, uint32_t block, uint8_t* buffer);
    uint32_t ImageBlock(uint32_t block, uint8_t* buffer);
    void ReleaseOutput();

    const char* m_archiveFileName = nullptr;
    std::string m_archiveName;
    PtrsList<CDB_STATIC_NODE> m_static;
    PtrsList<CDB_BOOT_IMAGE> m_boot;
    PtrsList<CDB_STATIC_NODE> m_onclose;
    PtrsList<CDB_STATIC_NODE> m_memory;
    _CDB_BURNER_INFO m_burnerInfo{};
    _CDB_MEDIA_INFO m_mediaInfo{};
    uint32_t m_blockSize = 2048;
    uint32_t m_usableBlocks = 0;
    uint32_t m_freeBlocks = 0;
    uint32_t m_imageSize = 0;
    uint64_t m_fs = 0;
    uint64_t m_root = 0;
    uint32_t m_writeSpeed = 0;
    uint8_t m_burner = 0xFF;
    uint32_t m_open = 0;
    bool m_formed = false;
    uint32_t m_sessionFlags = 0x980;
    uint32_t m_poolIndex = 0;
    uint32_t m_poolCount = 0;
    CDB_SESSION_FILE_INFO* m_pool = nullptr;
    _CDB_ISO9660_DATE_TIME m_date{};
    uint32_t m_bufferCapacity = 0;
    uint64_t m_written = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_pending = 0;
    uint32_t m_imageFile = 0;
    int64_t m_iso = -1;
    // The first chunk that did not reach the disc: the disc has a hole, so
    // its close fails.
    uint32_t m_writeFailure = 0;
    std::string m_isoPath;
    const char* m_mediaText = "";
    uint32_t m_winpe = 0;
    winpe_iso* m_winpeImage = nullptr;
};

// The volume file of a burn. Open, it writes the current pool file of the
// current session; an on-close file's writer is never opened.
class CCDBFile : public CNAFile {
public:
    explicit CCDBFile(uint8_t burner) : m_burner(burner) {}
    ~CCDBFile() override;

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
    uint32_t CloseFile() override;
    uint32_t ReadFile(void*, uint32_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t) override { return kNaFail; }
    uint32_t ReadFileEx(void*, uint32_t, uint64_t, uint32_t*) override { return kNaFail; }
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    // The output only goes forward: a write at the place the volume has
    // reached is a plain write (the archive writes a new volume's header at
    // offset 0 so), any other place is refused.
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t at) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t at, uint32_t* count) override;
    uint64_t GetFilePointer() override { return m_written; }
    uint32_t SetFilePointer(uint64_t) override { return 0; }
    uint64_t GetFileSize() override { return m_fileSize; }
    uint32_t SetFileSize(uint64_t size) override {
        m_fileSize = size;
        return 0;
    }
    uint32_t InternalMakeDir(const char*, int) override { return 0; }
    uint32_t MakeDir(const char*) override { return 0; }

    // An on-close file's writer takes at most its file's size.
    void SetLimit(uint64_t limit) { m_limit = limit; }
    bool IsOpen() const { return m_node != kNoNode; }

private:
    static constexpr uint64_t kNoNode = ~uint64_t{0};
    uint32_t Finish();

    uint64_t m_fileSize = 0;
    uint64_t m_written = 0;
    uint8_t m_burner;
    uint64_t m_node = kNoNode;
    uint64_t m_limit = ~uint64_t{0};
    CCDBSession* m_session = nullptr;  // an on-close writer's session

public:
    void BindSession(CCDBSession* session) { m_session = session; }
    uint32_t m_error = 0;  // the first failed write
};

// A failure of a disc closed when its last pool file was finished (by a
// destroyed volume file, which cannot answer it); CDB_CloseSessions answers
// it and clears it.
extern uint32_t g_cdbCloseFailure;
