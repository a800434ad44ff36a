// One named file out of a Microsoft cabinet, through libmspack with the
// engine's own file objects as the library's system: cabinets and targets on
// the host or on a volume the engine mounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "na_file.h"

namespace api {
class IDeviceRWBlock;
}

struct mspack_system;

// What the extraction needs of the engine above the file objects: files on a
// volume device, the break poll between cabinet entries and the suspension
// of breaks while a file is written.
class ICabHost {
public:
    // A new, unopened file object on the volume of the device, or null.
    virtual CNAFile* CreateVolumeFile(api::IDeviceRWBlock* device) = 0;
    // True once the user confirmed a break.
    virtual bool BreakRequested() = 0;
    // Nested pairs: breaks stay suspended until the outermost resume.
    virtual void SuspendBreaks() = 0;
    virtual void ResumeBreaks() = 0;

protected:
    ~ICabHost() = default;
};

// The library's system callbacks over CNAFile objects. Files opened for
// reading come from the source device, files opened for writing from the
// target device; without a device they are local files. Each open file
// keeps its own position: the library skips the reserved areas of signed
// cabinets from the current position, and a read at the end of a cut
// cabinet answers what there is, for the library to tell. Its remarks are
// dropped (every failure comes back as its result); allocation is plain
// heap memory, as the library calls it through copies of its table that
// lead back to no object.
class cabpack_api {
public:
    cabpack_api(api::IDeviceRWBlock* source, api::IDeviceRWBlock* target, ICabHost* host);
    virtual ~cabpack_api();
    cabpack_api(const cabpack_api&) = delete;
    cabpack_api& operator=(const cabpack_api&) = delete;

    // Mode 0 opens an existing file for reading, mode 1 creates one for
    // writing; null for any other mode or when the file cannot be opened.
    virtual CNAFile* open(const char* name, api::IDeviceRWBlock* device, int mode);
    // Closes and destroys; the close's own result (a buffered file writes
    // its last data there). Null is ignored.
    virtual uint32_t close(CNAFile* file);
    // Up to n bytes from the position: what was read, 0 at the end, -1 on a
    // failure or for a null file.
    virtual int read(CNAFile* file, uint64_t* position, void* buffer, int n);
    // Exactly n bytes at the file pointer: n, or -1 on a failure or for a
    // null file. The file object's code goes to *error.
    virtual int write(CNAFile* file, const void* buffer, int n, uint32_t* error);
    // Origin 0 from the start, 1 from the position, 2 from the end; -1 for a
    // null file, another origin or a position before the start.
    virtual int seek(CNAFile* file, uint64_t* position, int64_t offset, int origin);
    // 0 for a null file.
    virtual uint64_t getsize(CNAFile* file);
    virtual uint64_t tell(CNAFile* file, const uint64_t* position);

    // The library's table with this object beside it.
    struct System;
    // The system to hand the library; it lives as long as this object.
    mspack_system* system();

    api::IDeviceRWBlock* Source() const { return m_source; }
    api::IDeviceRWBlock* Target() const { return m_target; }
    // While set, files opened for writing take the data and store nothing:
    // a whole decompression is checked before the target is touched.
    void SetCheckOnly(bool on) { m_checkOnly = on; }
    bool CheckOnly() const { return m_checkOnly; }
    // The first failure of a write or of the close of a written file since
    // the last call (the file object's code), then 0 again.
    uint32_t TakeWriteError();
    void NoteWriteError(uint32_t code);
    // A new, unopened file object for the device (local without one).
    CNAFile* MakeFile(api::IDeviceRWBlock* device);

private:
    api::IDeviceRWBlock* m_source;
    api::IDeviceRWBlock* m_target;
    ICabHost* m_host;
    bool m_checkOnly = false;
    uint32_t m_writeError = 0;
    std::unique_ptr<System> m_system;
};

// Takes the file of that name (compared without regard to ASCII case with
// the cabinet's names, as whole names) out of the cabinet into the target
// folder under the new name (or the same name), or with a null folder only
// tells whether the cabinet holds it. The name given for the target must be
// a plain file name: it is never a path out of the folder. A cabinet whose
// data does not decompress writes nothing; a target that cannot be written
// completely is removed. Devices: null for the host; `host` serves volumes
// and breaks (null: host files only, no break poll).
// 0; 0x10060 a bad argument; 0x1001A no memory; 0x10023 the cabinet cannot
// be opened; 0x10063 no such file in it (or a read failure); 0x10062 a
// write failure; 0x11115 no space for the file; 0x10091 a break between
// entries; 0x10022 any other failure of the library (damaged data).
uint32_t ExtractFileFromCab(api::IDeviceRWBlock* sourceDevice, const char* cabinetPath,
                            api::IDeviceRWBlock* targetDevice, const char* targetFolder,
                            const char* fileName, const char* newName, ICabHost* host = nullptr);
