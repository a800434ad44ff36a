// Tagged data files: a stream of tagged records read front to back, closed
// by an end record and a 512-byte "FBVD" footer with a byte checksum.
// Templates are stored in them.
#pragma once

#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"

namespace VBF {

// Bytes of a record header: tag, size, header checksum.
inline constexpr uint32_t kTagHeaderSize = 9;
// Bytes of the footer at the end of a tagged data or list file.
inline constexpr uint32_t kFooterSize = 512;

// One record as the caller sees it; the caller owns the record itself.
struct VbfTagData {
    uint32_t tag;
    const void* data;
    uint32_t size;  // bytes of data
};

// A reader (OpenDataFile) or a writer (CreateDataFile) over a file the
// caller opened and closes.
class VbfDataFile {
public:
    // Frees the current record and the object; the file stays open.
    virtual void Destroy() = 0;
    // True once the end record is the current one.
    virtual bool IsEOF() = 0;
    // The current record (zeros when there is none). The data stays valid
    // until the next LoadNext, AddData or Destroy.
    virtual void GetData(VbfTagData* out) = 0;
    virtual uint32_t LoadNext() = 0;
    // Appends a record; without a data pointer `size` zero bytes follow a
    // zero header.
    virtual uint32_t AddData(const VbfTagData* record) = 0;
    // Writes the end record and the footer after the last record.
    virtual uint32_t Finalize() = 0;

protected:
    virtual ~VbfDataFile() = default;
};

// Opens a tagged data file for reading and loads its first record.
uint32_t OpenDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfDataFile** out);
// Truncates the file and returns a writer at its start.
uint32_t CreateDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFile* file,
                        VbfDataFile** out);

}  // namespace VBF
