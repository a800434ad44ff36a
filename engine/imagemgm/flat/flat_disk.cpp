#include "imagemgm/flat/flat_disk.h"

#include <cstring>

#include "core/api/rwblock.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/flat/imdiskflat";
constexpr uint32_t kPassThrough = 0x200000;

// The access word for the file service from the open flags.
uint32_t AccessWord(uint32_t flags) {
    uint32_t mode = (flags & kOpenReadOnly) != 0 ? api::kFileRead | api::kFileShareRead
                                                 : api::kFileRead | api::kFileWrite;
    if ((flags & 0x40) != 0) {
        mode |= api::kFileShareRead;
    }
    if ((flags & 0x80) != 0) {
        mode |= api::kFileShareOther;
    }
    if ((flags & 0x2000) != 0) {
        mode |= kPassThrough;
    }
    return mode;
}

}  // namespace

ImDiskFlat::ImDiskFlat(const ImageParam& param)
    : api::CMemBased<ImDiskFlat>(param.memoryManager), m_param(param) {}

ImDiskFlat::~ImDiskFlat() {
    if (m_pPath != nullptr) {
        m_pMemMgr->Free(m_pPath);
    }
    if (m_param.log != nullptr) {
        m_param.log->Release();
    }
}

Result ImDiskFlat::Report(Result code, int line) {
    if (m_param.log != nullptr) {
        m_param.log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

Result ImDiskFlat::CopyPath(const char* path) {
    size_t n = std::strlen(path) + 1;
    m_pPath = static_cast<char*>(m_pMemMgr->Malloc(n, uint32_t{0}));
    if (m_pPath == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(m_pPath, path, n);
    return api::kOk;
}

Result ImDiskFlat::OpenFile(const char* path, uint32_t flags) {
    Result r = CopyPath(path);
    if (r != api::kOk) {
        return r;
    }
    m_mode = AccessWord(flags);
    r = m_param.fileIo->OpenCreate(path, "", api::kFileOpenExisting | m_mode, &m_pFile);
    if (r != api::kOk) {
        m_pFile = nullptr;
        Report(r, __LINE__);
        if ((flags & kOpenFallbackReadOnly) == 0) {
            return r;
        }
        if (m_param.log != nullptr) {
            m_param.log->Trace(api::kLogInfo, 4, "reopen as read-only ...");
        }
        m_mode = (m_mode & ~api::kFileWrite) | api::kFileShareRead;
        r = m_param.fileIo->OpenCreate(path, "", api::kFileOpenExisting | m_mode, &m_pFile);
        if (r != api::kOk) {
            m_pFile = nullptr;
            return Report(r, __LINE__);
        }
    }
    r = m_pFile->GetSize(&m_fileSize);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    if (m_fileSize < kMinimumBytes) {
        // Not a flat image; the caller decides what that means.
        return api::kErrNotImplemented;
    }
    return api::kOk;
}

Result ImDiskFlat::CreateFile(const char* path, uint32_t flags, ImageCreationInfo* info,
                              ImageDisk* parent) {
    uint64_t sectors = 0;
    if (parent != nullptr) {
        ImageInfo pinfo;
        parent->GetInfo(&pinfo);
        sectors = pinfo.size;
    } else if (info != nullptr) {
        sectors = info->size;
    }
    if (sectors == 0 || sectors > ~uint64_t{0} / kSectorSize) {
        return Report(api::kErrInvalid, __LINE__);
    }
    Result r = CopyPath(path);
    if (r != api::kOk) {
        return r;
    }
    m_mode = api::kFileRead | api::kFileWrite | ((flags * 256) & kPassThrough);
    r = m_param.fileIo->OpenCreate(path, "", api::kFileCreate | m_mode, &m_pFile);
    if (r != api::kOk) {
        m_pFile = nullptr;
        return Report(r, __LINE__);
    }
    // From here on a failure leaves no partial image behind.
    m_deleteOnClose = true;
    m_fileSize = sectors * kSectorSize;
    r = m_pFile->SetSize(m_fileSize);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    size_t done = 0;
    r = m_pFile->WriteBytes(0, nullptr, kSectorSize, &done, api::kRwZero);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    m_deleteOnClose = false;
    m_pParent = parent;
    return api::kOk;
}

void ImDiskFlat::Abandon() {
    m_pParent = nullptr;  // still the caller's
    Close();
}

Result ImDiskFlat::Close() {
    Result first = api::kOk;
    if (m_pParent != nullptr) {
        first = m_pParent->Close();
        m_pParent = nullptr;
    }
    if (m_pFile != nullptr) {
        Result r = m_pFile->Close();
        m_pFile = nullptr;
        if (r != api::kOk) {
            Report(r, __LINE__);
            if (first == api::kOk) {
                first = r;
            }
        }
    }
    if (m_deleteOnClose && m_pPath != nullptr) {
        Result r = m_param.fileIo->Delete(m_pPath);
        if (r != api::kOk && first == api::kOk) {
            first = Report(r, __LINE__);
        }
    }
    delete this;
    return first;
}

bool ImDiskFlat::InRange(uint64_t offset, size_t length) const {
    uint64_t end = DiskBytes();
    return offset <= end && length <= end - offset;
}

Result ImDiskFlat::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                             uint32_t flags) {
    done = 0;
    if (m_pFile == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    bool prefetch = (flags & api::kRwPrefetch) != 0;
    if (buffer == nullptr && !prefetch) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    if (!InRange(offset, length)) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (m_busy) {
        return Report(kErrBusy, __LINE__);
    }
    m_busy = true;
    size_t got = 0;
    Result r = m_pFile->ReadBytes(offset, buffer, length, &got, flags & api::kRwPrefetch);
    m_busy = false;
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    if (!prefetch && got != length) {
        // The file shrank under the image.
        done = got;
        return Report(api::kErrRead, __LINE__);
    }
    done = length;
    return api::kOk;
}

Result ImDiskFlat::WriteBytes(uint64_t offset, const void* buffer, size_t length, size_t& done,
                              uint32_t flags) {
    done = 0;
    bool zero = (flags & api::kRwZero) != 0;
    if (zero ? buffer != nullptr : buffer == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (m_pFile == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Report(api::kErrReadOnly, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    if (!InRange(offset, length)) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (m_busy) {
        return Report(kErrBusy, __LINE__);
    }
    m_busy = true;
    size_t put = 0;
    Result r = m_pFile->WriteBytes(offset, buffer, length, &put, zero ? api::kRwZero : 0);
    m_busy = false;
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    done = length;
    return api::kOk;
}

void ImDiskFlat::GetInfo(ImageInfo* info) {
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, sizeof(*info));
    info->vendor = kFormatFlat;
    info->size = m_fileSize / kSectorSize;
    info->sectorSize = kSectorSize;
    info->extents = 1;
    CalculateLBAGeometry(info->size, info->cylinders, info->heads, info->sectorsPerTrack);
}

void ImDiskFlat::GetExtentInfo(uint32_t index, ImageExtentInfo* info) {
    if (info == nullptr) {
        return;
    }
    info->size = index == 0 ? m_fileSize / kSectorSize : 0;
    info->blockSize = 0;
}

void ImDiskFlat::DeleteOnClose(bool remove) {
    m_deleteOnClose = remove;
    if (m_pParent != nullptr) {
        m_pParent->DeleteOnClose(remove);
    }
}

bool ImDiskFlat::IsReadOnly() {
    return (m_mode & api::kFileWrite) == 0;
}

Result ImDiskFlat::IoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    uint32_t file = 0;
    if (code == 2 || code == 3) {
        if (in == nullptr || inLength < (code == 2 ? 4u : 8u)) {
            return Report(api::kErrInvalid, __LINE__);
        }
        std::memcpy(&file, in, 4);
        if (file != 0) {
            if (m_param.log != nullptr) {
                m_param.log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                                   "Extent number '%d' is out of range.", file);
            }
            return api::kErrInvalid;
        }
    }
    switch (code) {
        case 1:
        case 2: {
            if (out == nullptr || outLength < 4) {
                return Report(api::kErrInvalid, __LINE__);
            }
            uint32_t one = 1;  // one file, of one part
            std::memcpy(out, &one, 4);
            if (returned != nullptr) {
                *returned = 4;
            }
            return api::kOk;
        }
        case 3: {
            uint32_t part = 0;
            std::memcpy(&part, static_cast<const uint8_t*>(in) + 4, 4);
            if (part != 0) {
                if (m_param.log != nullptr) {
                    m_param.log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                                       "Extent's file number '%d' is to large: nFiles = '%d'.",
                                       part, 1);
                }
                return api::kErrInvalid;
            }
            size_t need = std::strlen(m_pPath) + 1;
            if (returned != nullptr) {
                *returned = need;
            }
            if (out == nullptr) {
                if (returned != nullptr) {
                    return api::kOk;
                }
                if (m_param.log != nullptr) {
                    m_param.log->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                                       "You need to provide 'outBuf' or 'ret' argument.");
                }
                return api::kErrInvalid;
            }
            if (outLength < need) {
                if (m_param.log != nullptr) {
                    m_param.log->Trace(api::kLogTrace, 6,
                                       "Output buffer size is not sufficient to store the result.");
                }
                return api::kErrMoreData;
            }
            std::memcpy(out, m_pPath, need);
            return api::kOk;
        }
        default:
            return api::kErrNotImplemented;
    }
}

Result ImDiskFlat::GetAllocRange(uint64_t sector, uint64_t count, uint32_t, uint64_t* length,
                                 bool* allocated) {
    uint64_t size = m_fileSize / kSectorSize;
    if (sector >= size) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint64_t run = count < size - sector ? count : size - sector;
    if (length != nullptr) {
        *length = run;
    }
    if (allocated != nullptr) {
        *allocated = run != 0;
    }
    return api::kOk;
}

ImageDisk* ImDiskFlat::GetParent() {
    return m_pParent;
}

void ImDiskFlat::SetParent(ImageDisk* parent) {
    m_pParent = parent;
}

uint32_t ImDiskFlat::GetNumberOfParentPaths() {
    return 0;
}

const char* ImDiskFlat::GetParentPath(uint32_t) {
    return nullptr;
}

Result ImDiskFlat::OpenParent(uint32_t, ImageDisk** out, const void*, uint32_t) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kOk;  // a flat image names no parent
}

Result ImDiskFlat::SetParentLink(const char*, ImageDisk*) {
    return Report(api::kErrNotSupported, __LINE__);
}

uint32_t ImDiskFlat::GetNumberOfFiles() {
    return m_pFile != nullptr ? 1 : 0;
}

const char* ImDiskFlat::GetFilePath(uint32_t index) {
    return index == 0 && m_pFile != nullptr ? m_pPath : nullptr;
}

Result ImDiskFlat::GetFileInfo(uint32_t index, ImageFileInfo* info) {
    if (index != 0 || m_pFile == nullptr || info == nullptr) {
        return api::kOk;
    }
    ImageFileInfo record = {};
    record.mode = m_mode;
    Result r = m_pFile->GetSize(&record.size);
    if (r == api::kOk) {
        r = m_pFile->GetTimes(&record.times[0], &record.times[1], &record.times[2]);
    }
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    *info = record;
    return api::kOk;
}

Result ImDiskFlat::OpenForCommit() {
    return api::kOk;
}

Result ImDiskFlat::Commit() {
    return api::kOk;
}

Result ImDiskFlat::Open(IMultiPartFile*, uint32_t, const void*, uint32_t) {
    return Report(api::kErrNotSupported, __LINE__);
}

Result ImDiskFlat::Create(const char*, uint32_t, const void*, uint32_t, ImDisk*,
                          ImageCreationInfo*) {
    return Report(api::kErrNotSupported, __LINE__);
}

}  // namespace imagemgm
