/*
 * Checks a control request against its table row and passes it to the virtual handler the row
 * names. Dispatch asks FindSpec for the row, tests both buffers against the row's least lengths,
 * resolves the object pointer of an object-based code, and then leaves the request in the m_io...
 * members, because handlers take no arguments. Each On... handler defined here is a fallback that
 * answers kErrNotSupported, so a driver overrides just the codes it can serve. The members are
 * filled right before the handler runs and emptied right after it, apart from m_ioCode, so a
 * handler must not keep them or call Dispatch again while it still needs them.
 */
#include "vozd/src/fs_io_dispatch.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/api/result.h"

namespace VOZD {

namespace {

// Bytes of the object pointer at the start of an object-based input.
constexpr size_t kObjectField = sizeof(void*);

}  // namespace

// The rows are static, so the returned pointer stays valid and a driver's FindSpec may hand it on
// unchanged. Some least lengths are the sizes of records in fs_ioctl.h: 320 for code 19 is
// VOZD_FILESYSTEM_STATISTICS, 200 for code 21 is VOZD_VOLUME_INFO, and 24 for codes 30 and 34 is
// the kLeastBytes of their records, so that input without the saver still passes. Change such a
// record and its row together.
const FsIoCodeSpec* CFsIoDispatch::DefaultSpec(uint64_t code) {
    // Minimal lengths are the NTFS driver's. An object-based row's input holds
    // at least the object pointer and its 8 further bytes.
    static const FsIoCodeSpec kCodes[] = {
        {1, 0, 8, false, false, &CFsIoDispatch::OnGetFsType},
        {10, 4, 8, false, false, &CFsIoDispatch::OnGetVolumeBitmap},
        {11, 0, 4, false, false, &CFsIoDispatch::OnGetFsVersion},
        {12, 0, 8, false, false, &CFsIoDispatch::OnGetBytesPerVolume},
        {13, 4, 8, false, false, &CFsIoDispatch::OnGetVolumeLcn2Lbo},
        {14, 8, 4, false, false, &CFsIoDispatch::OnGetVolumeLbo2Lcn},
        {16, 0, 4, false, false, &CFsIoDispatch::OnGetDirty},
        {17, 0, 0, true, false, &CFsIoDispatch::OnSetDirty},
        {18, 0, 0, true, false, &CFsIoDispatch::OnClearDirty},
        {19, 0, 320, false, false, &CFsIoDispatch::OnGetFatBoot},
        {21, 0, 200, false, false, &CFsIoDispatch::OnGetVolumeInfo},
        {22, 0, 4, false, false, &CFsIoDispatch::OnGet8Dot3},
        {29, 0, 8, false, false, &CFsIoDispatch::OnQueryFsExtend},
        {30, 24, 0, false, false, &CFsIoDispatch::OnFsExtend},
        {31, 0, 0, true, false, &CFsIoDispatch::OnFsResetLog},
        {32, 24, 0, true, false, &CFsIoDispatch::OnFsWipe},
        {33, 8, 8, true, false, &CFsIoDispatch::OnQueryFsShrink},
        {34, 24, 0, true, false, &CFsIoDispatch::OnFsShrink},
        {35, 16, 0, false, false, &CFsIoDispatch::OnFsMarkClusters},
        {36, 16, 0, false, false, &CFsIoDispatch::OnFsMarkClusters},
        {38, 0, 0, true, false, &CFsIoDispatch::OnFsSieve},
        {40, 0, 4, false, false, &CFsIoDispatch::OnGetBadBlocks},
        {41, 4, 0, false, false, &CFsIoDispatch::OnSetBadBlocks},
        {44, 40, 24, false, false, &CFsIoDispatch::OnTrimRange},
        {51, 32, 16, false, true, &CFsIoDispatch::OnGetRetrievalPointers},
        {53, 28, 0, false, true, &CFsIoDispatch::OnSetRetrievalPointers},
        {55, 16, 4, false, true, &CFsIoDispatch::OnGetCompression},
        {57, 36, 0, false, true, &CFsIoDispatch::OnSetCompression},
        {59, 16, 4, false, true, &CFsIoDispatch::OnGetSparse},
        {61, 32, 4, false, true, &CFsIoDispatch::OnSetSparse},
        {63, 16, 8, false, true, &CFsIoDispatch::OnGetSecurityDesc},
        {65, 24, 0, false, true, &CFsIoDispatch::OnSetSecurityDesc},
        {67, 48, 0, false, true, &CFsIoDispatch::OnMoveFile},
        {73, 16, 32, false, true, &CFsIoDispatch::OnGetTimes},
        {75, 48, 0, false, true, &CFsIoDispatch::OnSetTimes},
        {77, 16, 4, false, true, &CFsIoDispatch::OnIsMetaFile},
        {79, 19, 0, false, true, &CFsIoDispatch::OnSetShortName},
        {83, 16, 16, false, true, &CFsIoDispatch::OnGetObjectId},
        {85, 32, 0, false, true, &CFsIoDispatch::OnSetObjectId},
        {87, 16, 0, false, true, &CFsIoDispatch::OnDeleteObjectId},
        {89, 16, 32, false, true, &CFsIoDispatch::OnGetSizes},
        {91, 24, 0, false, true, &CFsIoDispatch::OnSetValidData},
        {93, 32, 0, false, true, &CFsIoDispatch::OnSetZeroData},
        {95, 16, 4, false, true, &CFsIoDispatch::OnGetAttributes},
        {97, 16, 4, false, true, &CFsIoDispatch::OnGetReparsePoint},
        {99, 20, 0, false, true, &CFsIoDispatch::OnSetAttributes},
        {121, 16, 48, false, true, &CFsIoDispatch::OnGetStreams},
        {123, 16, 0, false, true, &CFsIoDispatch::OnSetStreams},
        {125, 36, 0, false, true, &CFsIoDispatch::OnReadStream},
        {127, 36, 8, false, true, &CFsIoDispatch::OnWriteStream},
        {129, 28, 0, false, true, &CFsIoDispatch::OnCreateStream},
        {131, 28, 0, false, true, &CFsIoDispatch::OnDeleteStream},
        {133, 44, 0, false, true, &CFsIoDispatch::OnSetStreamSize},
        {140, 16, 8, false, true, &CFsIoDispatch::OnOpenFork},
        {151, 16, 12, false, true, &CFsIoDispatch::OnGetRawRecord},
        {152, 4, 12, false, false, &CFsIoDispatch::OnGetRawRecordNum},
        {153, 0, 8, false, false, &CFsIoDispatch::OnGetMftZone},
        {154, 0, 100, false, false, &CFsIoDispatch::OnGetNtfsInfo},
        {155, 0, 0, true, false, &CFsIoDispatch::OnMFTCompact},
        {157, 0, 24, false, false, &CFsIoDispatch::OnGetNtfsEntriesCount},
        {158, 16, 0, true, false, &CFsIoDispatch::OnMFTDefrag},
        {159, 8, 70, false, false, &CFsIoDispatch::OnGetNtfsNames},
        {512, 12, 0, false, false, &CFsIoDispatch::OnGetInodeNames},
        {513, 0, 48, false, false, &CFsIoDispatch::OnGetInodesCount},
    };

    // Rows are found by their code and not by position, so a new one may stand anywhere. The first
    // match wins, which means a second row for the same code would have no effect.
    for (const FsIoCodeSpec& spec : kCodes) {
        if (spec.code == code) {
            return &spec;
        }
    }
    // A code can be named in FsIoControlCode and still have no row: kIoForeignType (280) ends
    // here, and Dispatch answers it with kErrNotSupported unless the driver's FindSpec supplies a
    // row.
    return nullptr;
}

// The log is fetched from the file system for each trace. Without a file system or a log the text
// is dropped, so callers need no test of their own.
void CFsIoDispatch::IoTrace(const char* format, ...) {
    api::IBaseLog* log = m_pIoFs != nullptr ? m_pIoFs->GetLog() : nullptr;
    if (log == nullptr) {
        return;
    }
    // vsnprintf cuts a longer text to 255 characters and terminates it. The finished line then
    // goes to the log as an argument of "%s", so a percent sign in it is not taken for a format.
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    log->Trace(api::kLogTrace, 6, "%s", line);
}

// The code in the trace comes from m_ioCode, so the member has to be set before this is called.
Result CFsIoDispatch::NotImplemented() {
    IoTrace("%s::IoControl(%zu): is not implemented", m_ioClass, static_cast<size_t>(m_ioCode));
    return api::kErrNotSupported;
}

// Refusals come in a fixed order: unknown code, short input, missing output, short output, unknown
// object. The handler runs only when all of these tests pass, and its result is returned
// unchanged.
Result CFsIoDispatch::Dispatch(uint64_t code, const void* in, size_t inLength, void* out,
                               size_t outLength, size_t* returned) {
    // A caller may pass no cell for the returned length. The local one stands in for it, so
    // handlers can write through m_ioReturned without a test. It starts at 0, which is also what a
    // refused request reports.
    size_t local = 0;
    size_t* cell = returned != nullptr ? returned : &local;
    *cell = 0;
    // Stored ahead of the other members because NotImplemented reads it even when no row is found.
    m_ioCode = code;
    const FsIoCodeSpec* spec = FindSpec(code);
    // A null handler counts as no row, which lets a driver's own table drop a code by leaving its
    // handler empty.
    if (spec == nullptr || spec->handler == nullptr) {
        return NotImplemented();
    }
    const size_t codeNumber = static_cast<size_t>(code);
    // With optionalInput set, the length is left to the handler. A 10-byte input for code 34
    // therefore reaches OnFsShrink, while the same 10 bytes for code 30 are refused here, since
    // that row needs 24.
    if (!spec->optionalInput && spec->minInput != 0 &&
        (in == nullptr || inLength < spec->minInput)) {
        IoTrace("%s::IoControl(%zu): input buffer 0x%zx is too small", m_ioClass, codeNumber,
                in == nullptr ? size_t{0} : inLength);
        return api::kErrInvalid;
    }
    if (spec->minOutput != 0) {
        // A missing buffer and a short one get different answers: kErrInvalid here,
        // kErrBufferTooSmall below, so the caller can tell when a larger buffer would help.
        if (out == nullptr) {
            IoTrace("%s::IoControl(%zu): output buffer required", m_ioClass, codeNumber);
            return api::kErrInvalid;
        }
        if (outLength < spec->minOutput) {
            IoTrace("%s::IoControl(%zu): output buffer %zu is too small to return any data",
                    m_ioClass, codeNumber, outLength);
            return api::kErrBufferTooSmall;
        }
    }
    CFSObject* object = nullptr;
    if (spec->objectBased) {
        // The pointer comes from outside: it is only compared with the
        // addresses of the open tree, and used once found there.
        const void* named = nullptr;
        // The pointer is copied out byte by byte because the input buffer need not be aligned for
        // it. The length is tested again since a driver's row may ask for less input than a
        // pointer takes. A shorter input leaves `named` null and is refused below.
        if (in != nullptr && inLength >= kObjectField) {
            std::memcpy(&named, in, kObjectField);
        }
        // IsOpenObject finds the root, the open directories and the open files. A pointer to an
        // object that has since been closed fails here before anything is read through it.
        if (named == nullptr || m_pIoFs == nullptr || !m_pIoFs->IsOpenObject(named)) {
            IoTrace("%s::IoControl(%zu): invalid object handle %p", m_ioClass, codeNumber, named);
            return api::kErrInvalid;
        }
        // From here on the address is known to be that of an open object, so the cast gives the
        // handler a usable one.
        object = const_cast<CFSObject*>(static_cast<const CFSObject*>(named));
    }
    // A null buffer is stored with length 0 whatever length the caller gave, so a handler that
    // tests the length alone does not go on to read or write through null.
    m_ioIn = static_cast<const uint8_t*>(in);
    m_ioInLength = in != nullptr ? inLength : 0;
    m_ioOut = static_cast<uint8_t*>(out);
    m_ioOutLength = out != nullptr ? outLength : 0;
    m_ioReturned = cell;
    m_ioObject = object;
    // The call goes through a pointer to a virtual member, so the driver's override runs even
    // though the table names the CFsIoDispatch function.
    Result r = (this->*(spec->handler))();
    // The buffers belong to the caller and the object may be closed once the call is over, so
    // nothing of them is kept. m_ioCode stays until the next request.
    m_ioIn = nullptr;
    m_ioInLength = 0;
    m_ioOut = nullptr;
    m_ioOutLength = 0;
    m_ioReturned = nullptr;
    m_ioObject = nullptr;
    return r;
}

// This and the handlers below are what runs when a driver does not override them. The buffers have
// been checked by then, so a malformed request for an unsupported code gets the buffer error and
// not kErrNotSupported.
Result CFsIoDispatch::OnGetFsType() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetVolumeBitmap() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetFsVersion() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetBytesPerVolume() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetVolumeLcn2Lbo() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetVolumeLbo2Lcn() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetDirty() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetDirty() {
    return NotImplemented();
}

Result CFsIoDispatch::OnClearDirty() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetFatBoot() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetVolumeInfo() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGet8Dot3() {
    return NotImplemented();
}

Result CFsIoDispatch::OnQueryFsExtend() {
    return NotImplemented();
}

Result CFsIoDispatch::OnFsExtend() {
    return NotImplemented();
}

Result CFsIoDispatch::OnFsResetLog() {
    return NotImplemented();
}

Result CFsIoDispatch::OnFsWipe() {
    return NotImplemented();
}

Result CFsIoDispatch::OnQueryFsShrink() {
    return NotImplemented();
}

Result CFsIoDispatch::OnFsShrink() {
    return NotImplemented();
}

// Two rows lead here, for codes 35 and 36. An override tells marking used from marking free by
// m_ioCode.
Result CFsIoDispatch::OnFsMarkClusters() {
    return NotImplemented();
}

Result CFsIoDispatch::OnFsSieve() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetBadBlocks() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetBadBlocks() {
    return NotImplemented();
}

Result CFsIoDispatch::OnTrimRange() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetRetrievalPointers() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetRetrievalPointers() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetCompression() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetCompression() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetSparse() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetSparse() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetSecurityDesc() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetSecurityDesc() {
    return NotImplemented();
}

Result CFsIoDispatch::OnMoveFile() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetTimes() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetTimes() {
    return NotImplemented();
}

Result CFsIoDispatch::OnIsMetaFile() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetShortName() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetObjectId() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetObjectId() {
    return NotImplemented();
}

Result CFsIoDispatch::OnDeleteObjectId() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetSizes() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetValidData() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetZeroData() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetAttributes() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetReparsePoint() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetAttributes() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetStreams() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetStreams() {
    return NotImplemented();
}

Result CFsIoDispatch::OnReadStream() {
    return NotImplemented();
}

Result CFsIoDispatch::OnWriteStream() {
    return NotImplemented();
}

Result CFsIoDispatch::OnCreateStream() {
    return NotImplemented();
}

Result CFsIoDispatch::OnDeleteStream() {
    return NotImplemented();
}

Result CFsIoDispatch::OnSetStreamSize() {
    return NotImplemented();
}

Result CFsIoDispatch::OnOpenFork() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetRawRecord() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetRawRecordNum() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetMftZone() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetNtfsInfo() {
    return NotImplemented();
}

Result CFsIoDispatch::OnMFTCompact() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetNtfsEntriesCount() {
    return NotImplemented();
}

Result CFsIoDispatch::OnMFTDefrag() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetNtfsNames() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetInodeNames() {
    return NotImplemented();
}

Result CFsIoDispatch::OnGetInodesCount() {
    return NotImplemented();
}

}  // namespace VOZD
