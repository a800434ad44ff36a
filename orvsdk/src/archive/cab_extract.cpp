/*
 * Takes one entry out of a cabinet by running libmspack on a table of callbacks that lead to the
 * engine's file objects. ExtractFileFromCab builds a cabpack_api and hands its table to the
 * library; the Sys functions turn the library's opaque file pointers back into Handle objects and
 * forward to the owner's virtual methods, which work on CNAFile. An entry is decompressed twice,
 * first with its output thrown away and then into the target. The library reports just its own
 * error codes, so the file object's reason for a failed write is kept in the cabpack_api and
 * joined with the library's result at the end.
 */
#include "cab_extract.h"

#include <mspack.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "arc_file.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"

namespace {

// Library error 12 is no space on the target (not a code of every library
// build, so spelled here).
constexpr int kMspackErrNoSpace = 12;

// What the library holds for an open file.
struct Handle {
    cabpack_api* owner;
    CNAFile* file;  // null for a file of a check-only decompression
    // Tells a check-only output, which has no file and swallows data, from a handle that cannot be
    // written, and marks the files whose failed close counts as a write error.
    bool written;
    // Used and advanced by reads and set by seeks; writes go to the file object's own pointer and
    // leave this alone.
    uint64_t position;
};

}  // namespace

// The library's table first, so that its self pointer leads back here.
struct cabpack_api::System {
    // Has to stay the first member: Owner casts the library's table pointer straight to System.
    mspack_system table;
    cabpack_api* owner;
};

namespace {

// Valid only for the table inside a System. The library also calls through copies of the table, so
// SysAlloc and SysFree must not come here.
cabpack_api* Owner(mspack_system* self) {
    return reinterpret_cast<cabpack_api::System*>(self)->owner;
}

Handle* AsHandle(mspack_file* file) {
    return reinterpret_cast<Handle*>(file);
}

// Builds the handle the library passes to the other callbacks. Reading is always done from a real
// file; writing in check-only mode gets a handle with a null file, so nothing is created on the
// target.
mspack_file* SysOpen(mspack_system* self, const char* name, int mode) {
    cabpack_api* api = Owner(self);
    const bool writing = mode == MSPACK_SYS_OPEN_WRITE;
    CNAFile* file = nullptr;
    if (!(writing && api->CheckOnly())) {
        file = api->open(name, writing ? api->Target() : api->Source(), mode);
        if (file == nullptr) {
            return nullptr;
        }
    } else if (name == nullptr) {
        return nullptr;
    }
    auto* h = new (std::nothrow) Handle{api, file, writing, 0};
    if (h == nullptr) {
        // Without a handle the library could never close the file, so it is closed here; close()
        // ignores the null of a check-only open.
        api->close(file);
    }
    return reinterpret_cast<mspack_file*>(h);
}

// The library's close callback returns nothing, so a failure to flush a written file would be lost
// unless it is noted on the owner. A failed close of a file that was read does no harm to the
// output and is dropped.
void SysClose(mspack_file* file) {
    Handle* h = AsHandle(file);
    if (h == nullptr) {
        return;
    }
    if (h->file != nullptr) {
        const uint32_t r = h->owner->close(h->file);
        if (r != 0 && h->written) {
            h->owner->NoteWriteError(r);
        }
    }
    delete h;
}

int SysRead(mspack_file* file, void* buffer, int n) {
    Handle* h = AsHandle(file);
    return h == nullptr ? -1 : h->owner->read(h->file, &h->position, buffer, n);
}

int SysWrite(mspack_file* file, void* buffer, int n) {
    Handle* h = AsHandle(file);
    if (h == nullptr || n < 0) {
        return -1;
    }
    if (h->file == nullptr) {
        return h->written ? n : -1;  // check-only: the data goes nowhere
    }
    uint32_t error = 0;
    const int r = h->owner->write(h->file, buffer, n, &error);
    if (r != n) {
        // write() leaves the code at 0 when it refuses its arguments; kNaFail takes its place,
        // because a recorded 0 means that no write failed.
        h->owner->NoteWriteError(error != 0 ? error : kNaFail);
    }
    return r;
}

// Moves the handle's position without touching the file object; the next read passes that position
// along.
int SysSeek(mspack_file* file, off_t offset, int origin) {
    Handle* h = AsHandle(file);
    if (h == nullptr) {
        return -1;
    }
    return h->owner->seek(h->file, &h->position, int64_t(offset), origin) == 0 ? 0 : -1;
}

off_t SysTell(mspack_file* file) {
    Handle* h = AsHandle(file);
    return h == nullptr ? 0 : off_t(h->owner->tell(h->file, &h->position));
}

void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t n) {
    return std::malloc(n);
}

void SysFree(void* p) {
    std::free(p);
}

void SysCopy(void* source, void* destination, size_t n) {
    std::memcpy(destination, source, n);
}

// Accepts a bare file name and keeps the target inside its folder: "a.dll" passes, while "..",
// "x/a.dll" and "x\a.dll" do not. Backslash counts as a separator too, since cabinet names
// commonly use it.
bool PlainName(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strpbrk(name, "/\\") == nullptr;
}

// The recorded write error matters just for MSPACK_ERR_WRITE, where it separates a full volume
// from other write failures. Damaged data has no case of its own and falls to the default.
uint32_t MapLibraryError(int error, uint32_t writeError) {
    switch (error) {
        case MSPACK_ERR_OK:
            return 0;
        case MSPACK_ERR_OPEN:
            return api::kEngCannotOpen;
        case MSPACK_ERR_READ:
            return api::kEngRead;
        case MSPACK_ERR_WRITE:
            // The file object knows why: a full volume is told apart.
            return writeError != 0 && MapVozError(int32_t(writeError)) == api::kEngNoSpace
                       ? uint32_t(api::kEngNoSpace)
                       : uint32_t(api::kEngWrite);
        case MSPACK_ERR_NOMEMORY:
            return api::kEngNoMemory;
        case kMspackErrNoSpace:
            return api::kEngNoSpace;
        default:
            return kBioErrInternal;
    }
}

// Breaks stay suspended for the life of the object.
class SuspendedBreaks {
public:
    explicit SuspendedBreaks(ICabHost* host) : m_host(host) {
        if (m_host != nullptr) {
            m_host->SuspendBreaks();
        }
    }
    ~SuspendedBreaks() {
        if (m_host != nullptr) {
            m_host->ResumeBreaks();
        }
    }
    // A copy would resume breaks a second time for one suspension.
    SuspendedBreaks(const SuspendedBreaks&) = delete;
    SuspendedBreaks& operator=(const SuspendedBreaks&) = delete;

private:
    ICabHost* m_host;
};

}  // namespace

cabpack_api::cabpack_api(api::IDeviceRWBlock* source, api::IDeviceRWBlock* target, ICabHost* host)
    : m_source(source), m_target(target), m_host(host), m_system(new (std::nothrow) System{}) {
    // A failed allocation leaves the pointer null; system() then returns null, which the caller
    // has to test before it hands the table on.
    if (m_system != nullptr) {
        mspack_system& t = m_system->table;
        t.open = SysOpen;
        t.close = SysClose;
        t.read = SysRead;
        t.write = SysWrite;
        t.seek = SysSeek;
        t.tell = SysTell;
        t.message = SysMessage;
        t.alloc = SysAlloc;
        t.free = SysFree;
        t.copy = SysCopy;
        t.null_ptr = nullptr;
        // Must be set before the library opens its first file, as SysOpen finds this object
        // through it.
        m_system->owner = this;
    }
}

// Defined here because the header just declares System, and unique_ptr needs the complete type to
// delete it.
cabpack_api::~cabpack_api() = default;

mspack_system* cabpack_api::system() {
    return m_system != nullptr ? &m_system->table : nullptr;
}

// A volume device without a host yields null, which open() passes on as a failure to open. The
// caller owns the object returned.
CNAFile* cabpack_api::MakeFile(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        return CreateArcFile();
    }
    return m_host != nullptr ? m_host->CreateVolumeFile(device) : nullptr;
}

CNAFile* cabpack_api::open(const char* name, api::IDeviceRWBlock* device, int mode) {
    if (name == nullptr || (mode != MSPACK_SYS_OPEN_READ && mode != MSPACK_SYS_OPEN_WRITE)) {
        return nullptr;
    }
    CNAFile* file = MakeFile(device);
    if (file == nullptr) {
        return nullptr;
    }
    const uint32_t r = mode == MSPACK_SYS_OPEN_READ
                           ? file->OpenCreateFile(name, kNaOpenExisting, kNaRead, 0)
                           : file->OpenCreateFile(name, kNaCreate, kNaWrite, 0);
    if (r != 0) {
        // A file object that did not open is destroyed at once, so a null result leaves the caller
        // nothing to release.
        delete file;
        return nullptr;
    }
    return file;
}

// The object is deleted even when CloseFile fails, so the pointer is dead after the call whatever
// the result.
uint32_t cabpack_api::close(CNAFile* file) {
    if (file == nullptr) {
        return 0;
    }
    const uint32_t r = file->CloseFile();
    delete file;
    return r;
}

int cabpack_api::read(CNAFile* file, uint64_t* position, void* buffer, int n) {
    if (file == nullptr || position == nullptr || n < 0 || (buffer == nullptr && n > 0)) {
        return -1;
    }
    uint32_t count = 0;
    // A count above n would make the library use bytes that were never asked for, so it is a
    // failure. The position moves only on success, by the count really read.
    if (file->ReadFileEx(buffer, uint32_t(n), *position, &count) != 0 || count > uint32_t(n)) {
        return -1;
    }
    *position += count;
    return int(count);
}

// All or nothing for the caller: the result is n or -1, never a partial count. *error stays
// untouched when the arguments are refused, so preset it.
int cabpack_api::write(CNAFile* file, const void* buffer, int n, uint32_t* error) {
    if (file == nullptr || n < 0 || (buffer == nullptr && n > 0)) {
        return -1;
    }
    const uint32_t r = file->WriteFile(buffer, uint32_t(n));
    if (error != nullptr) {
        *error = r;
    }
    return r == 0 ? n : -1;
}

int cabpack_api::seek(CNAFile* file, uint64_t* position, int64_t offset, int origin) {
    if (file == nullptr || position == nullptr) {
        return -1;
    }
    int64_t base = 0;
    switch (origin) {
        case MSPACK_SYS_SEEK_START:
            break;
        case MSPACK_SYS_SEEK_CUR:
            base = int64_t(*position);
            break;
        case MSPACK_SYS_SEEK_END: {
            const uint64_t size = getsize(file);
            if (size == kNaBadSize) {
                return -1;
            }
            base = int64_t(size);
            break;
        }
        default:
            return -1;
    }
    // Tested before the addition, so the sum can neither go below 0 nor overflow. From position
    // 100 an offset of -30 gives 70, while -130 fails because 100 < 130. A position past the end
    // of the file is accepted.
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) {
        return -1;
    }
    *position = uint64_t(base + offset);
    return 0;
}

uint64_t cabpack_api::getsize(CNAFile* file) {
    return file != nullptr ? file->GetFileSize() : 0;
}

uint64_t cabpack_api::tell(CNAFile* file, const uint64_t* position) {
    return file != nullptr && position != nullptr ? *position : 0;
}

uint32_t cabpack_api::TakeWriteError() {
    const uint32_t r = m_writeError;
    m_writeError = 0;
    return r;
}

// The first code wins: when a write fails and the close after it fails as well, the write's code
// is the cause worth reporting.
void cabpack_api::NoteWriteError(uint32_t code) {
    if (m_writeError == 0) {
        m_writeError = code;
    }
}

// Walks the cabinet's entries and handles the first whose name matches; later duplicates are never
// reached. Once the cabinet is open, all paths leave the loop by break or by its end, so that the
// cabinet and the decompressor are released below.
uint32_t ExtractFileFromCab(api::IDeviceRWBlock* sourceDevice, const char* cabinetPath,
                            api::IDeviceRWBlock* targetDevice, const char* targetFolder,
                            const char* fileName, const char* newName, ICabHost* host) {
    if (cabinetPath == nullptr || fileName == nullptr || fileName[0] == '\0') {
        return api::kEngBadParam;
    }
    std::string target;
    if (targetFolder != nullptr) {
        // Without a new name the entry's own name must be plain as well: "bin\a.dll" is refused
        // here, but can be extracted when newName is "a.dll".
        const char* leaf = newName != nullptr && newName[0] != '\0' ? newName : fileName;
        // The target is always a file of the folder, whatever the names say.
        if (!PlainName(leaf)) {
            return api::kEngBadParam;
        }
        target = targetFolder;
        // Exactly one slash is added when needed: "/tmp" and "/tmp/" both lead to "/tmp/a.dll".
        if (target.empty() || target.back() != '/') {
            target += '/';
        }
        target += leaf;
    }

    int selftest = MSPACK_ERR_OK;
    MSPACK_SYS_SELFTEST(selftest);
    if (selftest != MSPACK_ERR_OK) {
        return kBioErrInternal;  // a library built for another file offset width
    }
    std::unique_ptr<cabpack_api> files(new (std::nothrow)
                                           cabpack_api(sourceDevice, targetDevice, host));
    if (files == nullptr || files->system() == nullptr) {
        return api::kEngNoMemory;
    }
    mscab_decompressor* cabd = mspack_create_cab_decompressor(files->system());
    if (cabd == nullptr) {
        return api::kEngNoMemory;
    }
    uint32_t result = api::kEngRead;  // no entry of that name
    mscabd_cabinet* cab = cabd->open(cabd, const_cast<char*>(cabinetPath));
    if (cab == nullptr) {
        result = api::kEngCannotOpen;
    } else {
        for (mscabd_file* f = cab->files; f != nullptr; f = f->next) {
            // Polled before each entry and so before any writing; an abort here leaves the target
            // untouched.
            if (host != nullptr && host->BreakRequested()) {
                result = kBioErrAborted;
                break;
            }
            if (f->filename == nullptr || strcasecmp(f->filename, fileName) != 0) {
                continue;
            }
            // With no folder the question is just whether the entry exists, so its data is not
            // decompressed and may still be damaged.
            if (targetFolder == nullptr) {
                result = 0;
                break;
            }
            // The whole decompression first, into nothing: a damaged
            // cabinet leaves the target as it was.
            files->SetCheckOnly(true);
            int e = cabd->extract(cabd, f, const_cast<char*>(target.c_str()));
            // Switched off before the result is looked at, as the second extraction has to open a
            // real file.
            files->SetCheckOnly(false);
            if (e == MSPACK_ERR_OK) {
                // Lives to the end of this block, so breaks are held off during the removal of a
                // partial file as well as during the writing.
                SuspendedBreaks quiet(host);
                // Clears the record, so that the code taken after the extraction belongs to that
                // extraction alone.
                files->TakeWriteError();
                e = cabd->extract(cabd, f, const_cast<char*>(target.c_str()));
                const uint32_t writeError = files->TakeWriteError();
                // A close that could not write the last data fails too.
                if (e == MSPACK_ERR_OK && writeError != 0) {
                    e = MSPACK_ERR_WRITE;
                }
                result = MapLibraryError(e, writeError);
                // After MSPACK_ERR_OPEN nothing was written, so a file already standing under that
                // name is not deleted.
                if (e != MSPACK_ERR_OK && e != MSPACK_ERR_OPEN) {
                    // No half-written file stays behind.
                    std::unique_ptr<CNAFile> remover(files->MakeFile(targetDevice));
                    if (remover != nullptr) {
                        remover->DeleteFile(target.c_str());
                    }
                }
            } else {
                result = MapLibraryError(e, 0);
            }
            break;
        }
        // The entries belong to the cabinet, so f is invalid from here on.
        cabd->close(cabd, cab);
    }
    // The decompressor still uses the table inside files, so it has to go first; files is released
    // on return.
    mspack_destroy_cab_decompressor(cabd);
    return result;
}
