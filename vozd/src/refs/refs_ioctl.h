// The control-code dispatch both volume kinds share: the code's row, the
// buffer checks, the caller's object (taken only from the volume's open
// objects), and the request the handler reads while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api/log.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"

namespace VOZD::refs_ioctl {

// One code of a volume's table.
template <class Volume>
struct IoRow {
    uint64_t Code;
    api::Result (Volume::*Handler)();
    size_t MinIn;   // 0: the input is optional
    size_t MinOut;  // 0: the output is optional
    bool PerObject;
    // An optional buffer that is given at all holds at least this much.
    size_t GivenIn = 0;
    size_t GivenOut = 0;
};

// The record of an open file or directory, and the directory it lies in
// (the root's is the root itself); null for any other object.
template <class File, class Dir, class Record>
Record* CastObject(CFSObject* object, const CFSObject* root, Dir** parent) {
    if (parent != nullptr) {
        *parent = nullptr;
    }
    if (object == nullptr) {
        return nullptr;
    }
    if (object->IsFile()) {
        auto* file = static_cast<File*>(object);
        if (parent != nullptr) {
            *parent = static_cast<Dir*>(file->GetParent());
        }
        return file->Record();
    }
    if (object->IsDir()) {
        auto* directory = static_cast<Dir*>(object);
        if (parent != nullptr) {
            CDir* up = directory->GetParent();
            *parent =
                up != nullptr ? static_cast<Dir*>(up) : (object == root ? directory : nullptr);
        }
        return directory->Record();
    }
    return nullptr;
}

// The request being handled, kept by the volume (one call at a time).
template <class Record, class Dir>
class CIoRequest {
protected:
    // The whole call of IoControl for the volume's table. `cast` gives the
    // record (and its directory) of an open object; a code the table lacks
    // is traced under `name` when one is given.
    template <class Volume, size_t N, class Cast>
    api::Result DispatchIo(Volume* volume, api::IBaseLog* log, const IoRow<Volume> (&rows)[N],
                           Cast cast, const char* name, uint64_t code, const void* in,
                           size_t inLength, void* out, size_t outLength, size_t* returned) {
        size_t local = 0;
        if (returned == nullptr) {
            returned = &local;
        }
        *returned = 0;
        const IoRow<Volume>* row = nullptr;
        for (const IoRow<Volume>& r : rows) {
            if (r.Code == code) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            if (log != nullptr && name != nullptr) {
                log->Trace(8, 0, "%s: control code %llu is not supported", name,
                           static_cast<unsigned long long>(code));
            }
            return api::kErrNotSupported;
        }
        if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) {
            return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
        }
        if (row->MinIn != 0 && (in == nullptr || inLength < row->MinIn)) {
            return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
        }
        if (row->MinOut != 0) {
            if (out == nullptr) {
                return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
            }
            if (outLength < row->MinOut) {
                return api::kErrBufferTooSmall;
            }
        }
        // What is given of an optional buffer is checked as for the others,
        // rather than half read or left unfilled.
        if (inLength != 0 && inLength < row->GivenIn) {
            return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
        }
        if (outLength != 0 && outLength < row->GivenOut) {
            return api::kErrBufferTooSmall;
        }
        CFSObject* object = nullptr;
        Record* record = nullptr;
        Dir* dir = nullptr;
        if (row->PerObject) {
            void* handle = nullptr;
            std::memcpy(&handle, in, sizeof(handle));
            // The caller's address is compared with this volume's open
            // objects before anything is read through it.
            if (handle == nullptr || !volume->IsOpenObject(handle)) {
                return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
            }
            object = static_cast<CFSObject*>(handle);
            record = cast(object, &dir);
            if (record == nullptr) {
                return refs1_ioctl::Refuse(log, api::kErrInvalid, __LINE__);
            }
        }
        m_ioIn = static_cast<const uint8_t*>(in);
        m_ioInLength = inLength;
        m_ioOut = static_cast<uint8_t*>(out);
        m_ioOutLength = outLength;
        m_ioReturned = returned;
        m_ioCode = code;
        m_ioObject = object;
        m_ioRecord = record;
        m_ioDir = dir;
        const api::Result status = (volume->*(row->Handler))();
        m_ioIn = nullptr;
        m_ioInLength = 0;
        m_ioOut = nullptr;
        m_ioOutLength = 0;
        m_ioReturned = nullptr;
        m_ioCode = 0;
        m_ioObject = nullptr;
        m_ioRecord = nullptr;
        m_ioDir = nullptr;
        return status;
    }

    const uint8_t* m_ioIn = nullptr;
    size_t m_ioInLength = 0;
    uint8_t* m_ioOut = nullptr;
    size_t m_ioOutLength = 0;
    size_t* m_ioReturned = nullptr;  // never null while a handler runs
    uint64_t m_ioCode = 0;
    CFSObject* m_ioObject = nullptr;
    Record* m_ioRecord = nullptr;
    Dir* m_ioDir = nullptr;
};

}  // namespace VOZD::refs_ioctl
