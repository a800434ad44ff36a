// The control-code dispatch the drivers share. A driver derives from
// CFsIoDispatch beside CFileSystem, overrides the On... handlers it has and
// answers its IoControl with Dispatch. The dispatcher checks the buffers
// against the code's table row and stores the request in members, where the
// handler finds it (one call at a time per driver).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CFsIoDispatch;

// One row of a driver's code table.
struct FsIoCodeSpec {
    uint64_t code;
    size_t minInput;     // 0: none required
    size_t minOutput;    // 0: none required
    bool optionalInput;  // the handler judges the input's length itself
    bool objectBased;    // the input begins with the driver's open object
    Result (CFsIoDispatch::*handler)();
};

class CFsIoDispatch {
public:
    // The table every driver starts from (the minimal lengths are those of
    // the NTFS driver); null for a code without a row.
    static const FsIoCodeSpec* DefaultSpec(uint64_t code);

protected:
    // `className` opens the traces, e.g. "CFileSystemNtfs".
    CFsIoDispatch(CFileSystem* fs, const char* className) : m_pIoFs(fs), m_ioClass(className) {}
    virtual ~CFsIoDispatch() = default;

    // The whole call of IoControl.
    Result Dispatch(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                    size_t* returned);

    // The row of a code for this driver: DefaultSpec unless a driver drops
    // codes or changes their lengths.
    virtual const FsIoCodeSpec* FindSpec(uint64_t code) const { return DefaultSpec(code); }

    // Traces that the code has no handler and answers kErrNotSupported.
    Result NotImplemented();

    virtual Result OnGetFsType();
    virtual Result OnGetVolumeBitmap();
    virtual Result OnGetFsVersion();
    virtual Result OnGetBytesPerVolume();
    virtual Result OnGetVolumeLcn2Lbo();
    virtual Result OnGetVolumeLbo2Lcn();
    virtual Result OnGetDirty();
    virtual Result OnSetDirty();
    virtual Result OnClearDirty();
    virtual Result OnGetFatBoot();
    virtual Result OnGetVolumeInfo();
    virtual Result OnGet8Dot3();
    virtual Result OnQueryFsExtend();
    virtual Result OnFsExtend();
    virtual Result OnFsResetLog();
    virtual Result OnFsWipe();
    virtual Result OnQueryFsShrink();
    virtual Result OnFsShrink();
    virtual Result OnFsMarkClusters();  // codes 35 and 36
    virtual Result OnFsSieve();
    virtual Result OnGetBadBlocks();
    virtual Result OnSetBadBlocks();
    virtual Result OnTrimRange();
    virtual Result OnGetRetrievalPointers();
    virtual Result OnSetRetrievalPointers();
    virtual Result OnGetCompression();
    virtual Result OnSetCompression();
    virtual Result OnGetSparse();
    virtual Result OnSetSparse();
    virtual Result OnGetSecurityDesc();
    virtual Result OnSetSecurityDesc();
    virtual Result OnMoveFile();
    virtual Result OnGetTimes();
    virtual Result OnSetTimes();
    virtual Result OnIsMetaFile();
    virtual Result OnSetShortName();
    virtual Result OnGetObjectId();
    virtual Result OnSetObjectId();
    virtual Result OnDeleteObjectId();
    virtual Result OnGetSizes();
    virtual Result OnSetValidData();
    virtual Result OnSetZeroData();
    virtual Result OnGetAttributes();
    virtual Result OnGetReparsePoint();
    virtual Result OnSetAttributes();
    virtual Result OnGetStreams();
    virtual Result OnSetStreams();
    virtual Result OnReadStream();
    virtual Result OnWriteStream();
    virtual Result OnCreateStream();
    virtual Result OnDeleteStream();
    virtual Result OnSetStreamSize();
    virtual Result OnOpenFork();
    virtual Result OnGetRawRecord();
    virtual Result OnGetRawRecordNum();
    virtual Result OnGetMftZone();
    virtual Result OnGetNtfsInfo();
    virtual Result OnMFTCompact();
    virtual Result OnGetNtfsEntriesCount();
    virtual Result OnMFTDefrag();
    virtual Result OnGetNtfsNames();
    virtual Result OnGetInodeNames();
    virtual Result OnGetInodesCount();

    // The request being handled.
    uint64_t m_ioCode = 0;
    const uint8_t* m_ioIn = nullptr;
    size_t m_ioInLength = 0;
    uint8_t* m_ioOut = nullptr;
    size_t m_ioOutLength = 0;
    size_t* m_ioReturned = nullptr;  // never null while a handler runs
    // The open object of an object-based code, found in the open tree.
    CFSObject* m_ioObject = nullptr;

    CFileSystem* m_pIoFs;
    const char* m_ioClass;

private:
    void IoTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace VOZD
