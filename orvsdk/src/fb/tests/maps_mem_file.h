// A file in memory behind IFile, for the map and backup-object tests: reads
// and writes at the current position, with a write that can be made to fail.
#pragma once

#include <cstring>
#include <vector>

#include "fb/fb_fsobject.h"

namespace FB::testing {

// Keeps the content in one byte vector and moves one position through it, so Read and Write behave
// like a sequential file handle. Create empties the content and rewinds, while Open just rewinds,
// which lets a test write, open again and read back. The writes and flushes counters record calls,
// and failWrite picks the write from which failures start. The remaining calls answer fixed values
// or kFbNotImplemented.
class CMemFile : public CFBBaseObject, public IFile {
public:
    FB_BEGIN_INTERFACE_MAP(CMemFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    // The write with this number (1 for the first) and every later one fail.
    int failWrite = 0;
    int writes = 0;
    int flushes = 0;

    uint32_t SetPath(const String&, IPropertyBag*) override { return 0; }
    String GetPath() override { return "/mem"; }
    bool Exists() override { return true; }
    uint32_t GetInfo(FILE_INFO*) override { return api::kFbNotImplemented; }
    uint32_t SetInfo(const FILE_INFO*, bool) override { return api::kFbNotImplemented; }
    uint32_t GetVolumeInfo(VOLUME_INFO*) override { return api::kFbNotImplemented; }
    uint32_t NewEnum(uint32_t, IFileSystemEnum**) override { return api::kFbNotImplemented; }
    uint32_t SetMasks(CComplexMask*, CComplexMask*) override { return 0; }
    bool TestMask() override { return true; }
    uint32_t GetFlags() override { return 0; }
    String GetPublicPath() override { return "/mem"; }
    uint32_t EmbedFileInfo(const FILE_INFO*) override { return 0; }
    uint32_t GetACL(String*) override { return 0; }
    uint32_t SetACL(const String&) override { return 0; }
    uint32_t SetNtACL(const uint8_t*, uint32_t) override { return 0; }
    uint32_t GetNtACL(const uint8_t**, uint32_t*) override { return 0; }

    uint32_t Create(uint32_t, uint32_t) override {
        bytes.clear();
        position = 0;
        return 0;
    }
    uint32_t Open(ACCESS_MODE, uint32_t) override {
        position = 0;
        return 0;
    }
    uint32_t Close() override { return 0; }
    uint32_t Read(void* buffer, uint32_t* length, uint64_t at) override {
        // An explicit offset is refused before the buffer, *length or the position is touched.
        if (at != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        // SetPosition takes any value, so the position may lie past the end. The comparison keeps
        // the unsigned subtraction from wrapping: 10 bytes with position 12 leave 0, not a huge
        // number.
        const uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
        const uint32_t n = *length > left ? uint32_t(left) : *length;
        if (n) {
            std::memcpy(buffer, bytes.data() + position, n);
        }
        position += n;
        *length = n;
        return 0;
    }
    uint32_t LogicalRead(void*, uint32_t, uint32_t*) override { return api::kFbNotImplemented; }
    uint32_t Write(const void* buffer, uint32_t* length, uint64_t at) override {
        // Counted before the checks, so a refused or failing call uses up a number too.
        ++writes;
        if (at != kCurrentPosition) {
            return api::kFbNotImplemented;
        }
        // With failWrite 2 the first write succeeds and the second fails, storing nothing and
        // leaving the position where it was.
        if (failWrite && writes >= failWrite) {
            *length = 0;
            return api::kFbVolumeFailed;
        }
        // A write inside the content overwrites in place. One past the end grows the vector, and
        // resize fills the gap with zeros: 10 bytes, position 12 and length 4 give 16 bytes, with
        // bytes 10 and 11 zero.
        if (bytes.size() < position + *length) {
            bytes.resize(position + *length);
        }
        if (*length) {
            std::memcpy(bytes.data() + position, buffer, *length);
        }
        position += *length;
        return 0;
    }
    uint32_t GetPosition(uint64_t* at) override {
        *at = position;
        return 0;
    }
    uint32_t SetPosition(uint64_t at) override {
        position = at;
        return 0;
    }
    uint32_t GetSize(uint64_t* size) override {
        *size = bytes.size();
        return 0;
    }
    uint32_t GetMaxSize(uint64_t* size) override {
        *size = ~uint64_t(0);
        return 0;
    }
    uint32_t Flush() override {
        ++flushes;
        return 0;
    }
    uint32_t Delete() override { return 0; }
};

}  // namespace FB::testing
