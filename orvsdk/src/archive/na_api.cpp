#include "archive/na_api.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_errors.h"
#include "archive/hd_archive.h"

uint32_t naCrtArch(const archprms_* params, const IMGHDR* header, CHDArchive* parent,
                   CHDArchive* base, CHDArchive** handle) {
    if (handle == nullptr) {
        return kNaBadParam;
    }
    *handle = nullptr;
    auto* a = new (std::nothrow) CHDArchive;
    if (a == nullptr) {
        return kNaOutOfMemory;
    }
    const uint32_t rc = a->CreateArchive(params, header, parent, base);
    if (rc != 0) {
        delete a;
        return rc;
    }
    *handle = a;
    return 0;
}

uint32_t naOpenArch(const archprms_* params, IMGHDR** header, CHDArchive** handle, CHDArchive* base,
                    uint32_t openFlag) {
    if (handle == nullptr) {
        return kNaBadParam;
    }
    *handle = nullptr;
    auto* a = new (std::nothrow) CHDArchive;
    if (a == nullptr) {
        return kNaOutOfMemory;
    }
    const uint32_t rc = a->OpenArchive(params, header, base, nullptr, openFlag);
    if (rc != 0) {
        delete a;
        return rc;
    }
    *handle = a;
    return 0;
}

uint32_t naCloseArch(CHDArchive* handle) {
    delete handle;
    return 0;
}

uint32_t naReadHeader(CHDArchive* handle, IMGHDR** header) {
    return handle != nullptr ? handle->ReadHeader(header) : kNaBadParam;
}

uint32_t naUpdtArchHdr(CHDArchive* handle, const IMGHDR* header) {
    return handle != nullptr ? handle->UpdateHeader(header) : kNaBadParam;
}

void naFreeBuffer(void* bufferAddress) {
    if (bufferAddress == nullptr) {
        return;
    }
    auto** p = static_cast<void**>(bufferAddress);
    std::free(*p);
    *p = nullptr;
}

const arcdiskinfo_* naGetDiskInfo(CHDArchive* handle) {
    return handle != nullptr ? handle->GetDiskInfo() : nullptr;
}

uint32_t naGetCallbackError(CHDArchive* handle) {
    return handle != nullptr ? handle->LastSwitchResult() : kNaBadParam;
}

uint32_t naArchRW(uint32_t direction, CHDArchive* handle, imgblk_* header, uint8_t** bitmap,
                  void* data, uint32_t* units) {
    if (handle == nullptr) {
        return kNaBadParam;
    }
    if (direction == 1) {
        return handle->SequenceWriteBlock(header, bitmap != nullptr ? *bitmap : nullptr, data,
                                          units);
    }
    if (direction == 0) {
        uint8_t* got = nullptr;
        const uint32_t rc = handle->SequenceReadBlock(header, &got, data, units);
        if (bitmap != nullptr) {
            *bitmap = got;
        }
        return rc;
    }
    return kNaBadParam;
}

uint32_t naArchAbsRWInit(CHDArchive* handle) {
    return handle != nullptr ? handle->DirectAccessInit() : kNaBadParam;
}

uint32_t naArchAbsRW(uint32_t direction, CHDArchive* handle, uint64_t first, uint32_t count,
                     void* buffer) {
    return naArchAbsRW2(direction, handle, first, count, buffer, nullptr);
}

uint32_t naArchAbsRW2(uint32_t direction, CHDArchive* handle, uint64_t first, uint32_t count,
                      void* buffer, uint32_t* done) {
    return handle != nullptr ? handle->ReadWriteSectorsFull(direction, first, count, buffer, done)
                             : kNaBadParam;
}

namespace {

// The header's reference area [begin, end), or false when its lengths do
// not fit the header.
bool Area(const IMGHDR* h, uint8_t** begin, uint8_t** end) {
    if (h == nullptr || h->headerLength < IMGHDR::kFixedSize) {
        return false;
    }
    const uint64_t start = uint64_t{IMGHDR::kFixedSize} + h->varLength;
    const uint64_t stop = uint64_t{h->headerLength} - std::min(h->tailLength, h->headerLength);
    if (start > stop) {
        return false;
    }
    auto* base = reinterpret_cast<uint8_t*>(const_cast<IMGHDR*>(h));
    *begin = base + start;
    *end = base + stop;
    return true;
}

// Walks the header's records: the end of the list, or null when a record
// is too short or runs out of the area.
uint8_t* ListEnd(const IMGHDR* h, uint8_t* begin, uint8_t* end) {
    uint8_t* p = begin;
    for (uint32_t i = 0; i < h->refCount; ++i) {
        if (end - p < 2) {
            return nullptr;
        }
        const uint16_t n = reinterpret_cast<imgref_*>(p)->length;
        if (n < 4 || n > end - p) {
            return nullptr;
        }
        p += n;
    }
    return p;
}

// Whether p is the start of one of the records or the end of the list.
bool IsPlace(const IMGHDR* h, uint8_t* begin, uint8_t* listEnd, const uint8_t* at) {
    uint8_t* p = begin;
    for (uint32_t i = 0; i < h->refCount && p < listEnd; ++i) {
        if (p == at) {
            return true;
        }
        p += reinterpret_cast<imgref_*>(p)->length;
    }
    return at == listEnd;
}

imgref_* InsertAt(IMGHDR* h, const imgref_* record, uint8_t* at) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    if (record == nullptr || record->length < 4 || !Area(h, &begin, &end) || h->refCount == 255) {
        return nullptr;
    }
    uint8_t* listEnd = ListEnd(h, begin, end);
    if (listEnd == nullptr || (at != nullptr && !IsPlace(h, begin, listEnd, at))) {
        return nullptr;
    }
    if (at == nullptr) {
        at = begin;
    }
    const size_t n = record->length;
    if (size_t(end - listEnd) < n) {
        return nullptr;
    }
    // The record may lie in the area itself: copy it before moving.
    auto* copy = static_cast<uint8_t*>(std::malloc(n));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, record, n);
    std::memmove(at + n, at, size_t(listEnd - at));
    std::memcpy(at, copy, n);
    std::free(copy);
    ++h->refCount;
    return reinterpret_cast<imgref_*>(at);
}

}  // namespace

uint32_t naGetRefCnt(const IMGHDR* header) {
    return header->refCount;
}

imgref_* naGetFirstRef(IMGHDR* header) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    return Area(header, &begin, &end) ? reinterpret_cast<imgref_*>(begin) : nullptr;
}

imgref_* naGetNextRef(imgref_* record) {
    return record != nullptr
               ? reinterpret_cast<imgref_*>(reinterpret_cast<uint8_t*>(record) + record->length)
               : nullptr;
}

imgref_* naGetLastRef(IMGHDR* header) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    if (!Area(header, &begin, &end)) {
        return nullptr;
    }
    return reinterpret_cast<imgref_*>(ListEnd(header, begin, end));
}

imgref_* naInsertFirstRef(IMGHDR* header, const imgref_* record) {
    return InsertAt(header, record, nullptr);
}

imgref_* naInsertRef(IMGHDR* header, const imgref_* record, imgref_* position) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    if (position == nullptr || !Area(header, &begin, &end)) {
        return InsertAt(header, record, nullptr);
    }
    uint8_t* listEnd = ListEnd(header, begin, end);
    auto* at = reinterpret_cast<uint8_t*>(position);
    if (listEnd == nullptr || !IsPlace(header, begin, listEnd, at)) {
        return nullptr;
    }
    // After the record at the position; at the end of the list, appended.
    if (at != listEnd) {
        at += position->length;
    }
    return InsertAt(header, record, at);
}

imgref_* naRemoveRef(IMGHDR* header, imgref_* record) {
    uint8_t* begin = nullptr;
    uint8_t* end = nullptr;
    if (record == nullptr || !Area(header, &begin, &end)) {
        return nullptr;
    }
    uint8_t* listEnd = ListEnd(header, begin, end);
    auto* at = reinterpret_cast<uint8_t*>(record);
    if (listEnd == nullptr || at == listEnd || !IsPlace(header, begin, listEnd, at)) {
        return nullptr;
    }
    const size_t n = record->length;
    std::memmove(at, at + n, size_t(end - at) - n);
    std::memset(end - n, 0, n);
    --header->refCount;
    return record;
}
