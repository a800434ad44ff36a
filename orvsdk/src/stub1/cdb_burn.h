// The engine's burn layer over the CD/DVD library: its start and stop with
// the burn log "cdb.log", the burner list (with the pseudo burners of the
// emulator), the burner record, and the conversion of the library's status
// values into engine result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/src/cdb_export.h"

class CNAFile;
class CCDBSession;
struct CDB_STATIC_NODE;

// What a disc session reads of the archive being burnt (the backup's
// parameters) and where it leaves an error for the archive to report.
class CdbBurnArchive {
public:
    virtual ~CdbBurnArchive() = default;
    // 0 no bootable media, 1 the first disc only, 2 every disc.
    virtual uint32_t BootableMode() const = 0;
    virtual const char* BootableImagePath() const = 0;
    // Where ISO files go; empty or null for the settings' choice.
    virtual const char* IsoDirectory() const = 0;
    virtual bool BurnEntireDisc() const = 0;
    virtual void SetPendingError(uint32_t code) = 0;
};

extern "C" {

// Called with 0 at start and 1 at stop, the context and two zeros.
typedef uint32_t (*CDB_STATUS_CALLBACK)(uint32_t code, void* context, void* reserved1,
                                        void* reserved2);
// Called with an event number, the archive being burnt and two event
// pointers.
typedef int32_t (*CDB_SESSION_CALLBACK)(uint32_t event, void* archive, void* first, void* second);

// Set by the engine's start flag 0x10: four pseudo burners that write image
// files, 'e' to 'h'.
extern int32_t g_enableCDBEmulator;

#pragma pack(push, 1)
// The engine's burner record, owned by the caller.
struct _CDB_ENGINE_BURNER_INFO {
    uint8_t id;  // filled in by the caller
    uint32_t capabilities;
    char vendor[256];
    char product[256];
};
#pragma pack(pop)
static_assert(sizeof(_CDB_ENGINE_BURNER_INFO) == 517);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, capabilities) == 1);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, vendor) == 5);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, product) == 261);

ORVSDK_API uint32_t CDB_Init(CDB_STATUS_CALLBACK callback, void* context);
ORVSDK_API uint32_t CDB_Done(void);
// count: in, the room in ids; out, the number of ids (also when there was
// not room for all of them: then 0x1001A).
ORVSDK_API uint32_t CDB_GetDrives(uint8_t* ids, uint8_t* count);
ORVSDK_API uint32_t CDB_GetBurnerInfo(_CDB_ENGINE_BURNER_INFO* info);

ORVSDK_API uint32_t CDB_GetBurnerID(void);
ORVSDK_API uint32_t CDB_SetSessionCallback(CDB_SESSION_CALLBACK callback, CdbBurnArchive* archive);
ORVSDK_API uint32_t CDB_IsSessionCallbackEmpty(void);
ORVSDK_API uint32_t CDB_GetCurrentDiskNum(void);
ORVSDK_API uint32_t CDB_ResetCurrentDiskNumber(void);
// A volume file bound to the burner, not open yet; the caller owns it.
ORVSDK_API CNAFile* CDB_CreateFile(uint8_t burner, uint32_t speedLevel);
// name: changed in place (its room must take the same length); disc, when
// given: the disc the name goes on.
ORVSDK_API uint32_t CDB_GetNextSplitName(char* name, uint32_t* disc);
ORVSDK_API const char* CDB_GetCurrentFileName(const char* name);
// The buffer is not copied: it must live until the disc is closed.
ORVSDK_API uint32_t CDB_AddMemoryFile(const void* data, uint32_t size, const char* name,
                                      uint32_t tag, CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node,
                                      const char* longName, const uint8_t* systemUse1,
                                      const uint8_t* systemUse2);
// Its content is asked for through event 8 while the disc closes.
ORVSDK_API uint32_t CDB_AddOncloseFile(void* context, const char* name, uint32_t size,
                                       CDB_STATIC_NODE** node);
ORVSDK_API uint32_t CDB_AddNode(uint32_t folder, uint32_t tag, const char* name,
                                const char* localPath, uint32_t size, CDB_STATIC_NODE* parent,
                                CDB_STATIC_NODE** node, const char* longName,
                                const uint8_t* systemUse1, const uint8_t* systemUse2);
ORVSDK_API uint32_t CDB_AddBootImage(CDB_STATIC_NODE* node, uint32_t parameter1,
                                     uint32_t parameter2);
ORVSDK_API uint32_t CDB_GetImageData(uint32_t block, void* buffer);
ORVSDK_API uint32_t CDB_GetDirEntryOffset(CDB_STATIC_NODE* node, uint32_t* sectionBlock,
                                          uint32_t* byteOffset);
ORVSDK_API uint32_t CDB_StartSessionWithoutPool(uint8_t burner, uint32_t speedLevel,
                                                const char* archiveFileName);
ORVSDK_API uint32_t CDB_CancelSession(void);
ORVSDK_API uint32_t CDB_CloseSessions(uint32_t resetDiskNumber);
ORVSDK_API uint32_t CDB_EjectDisc(void);

}  // extern "C"

// One row of the library-to-engine status table.
struct CdbErrorPair {
    int32_t library;
    uint32_t engine;
};
extern const CdbErrorPair cdbErrors[];
extern const size_t cdbErrorCount;

// The engine code of a library status; 0x11018 for a status not in the
// table.
uint32_t convertError(int32_t status);

// The session callback and its archive, installed per backup.
extern CDB_SESSION_CALLBACK g_sessionCallback;
extern CdbBurnArchive* g_sessionArchive;
// The disc being burnt, 0 for the first.
extern uint32_t g_CurrentDiskNumber;

// The one disc session, null between discs.
extern CCDBSession* g_pSession;
// Pool file names handed out in this burn, and split names consumed by the
// archive writer.
extern uint32_t g_splitExtention;
extern uint32_t g_curn;
// 0 fastest, 1 half speed, 2 lowest, 3 the drive's own.
extern uint32_t g_speedLevel;

// The pseudo burner's capacity in 2048-byte blocks and media type; false for
// any other id or with the emulator off.
bool CdbPseudoBurner(uint8_t id, uint32_t* capacity, uint32_t* mediaType);
