/*
 * Burns an archive onto discs by standing between the archive writer and the burn layer's
 * sessions. Start brings the burn layer up, checks that the burner exists and sets
 * BurnArchiveCallback in the archive's parameters; the writer then gets its volumes through that
 * callback, each a BurnVolume around a session file. A failed open is kept in m_openFailure, where
 * the callback finds it when the writer asks for new media. Finish ends the archive first and the
 * sessions after it, and the destructor cancels a burn that was started but not finished.
 */
#include "entry/tools/orv_arc_burn.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_errors.h"
#include "archive/hd_archive.h"
#include "archive/imgref.h"
#include "archive/na_file.h"
#include "stub1/cdb_session.h"

namespace {

// Drive numbers stay below 'e', which is 101 in ASCII, so one byte holds either a number or an
// emulator letter without the two meeting.
constexpr uint8_t kMaxDrive = 99;

bool ParseBurner(const std::string& text, uint8_t* id) {
    if (text.size() == 1 && text[0] >= 'e' && text[0] <= 'h') {
        *id = uint8_t(text[0]);
        return true;
    }
    // At most two digits and no leading zero: "7" and "12" pass, "07" and "100" do not. A refusal
    // leaves *id as it was.
    if (text.empty() || text.size() > 2 || text[0] == '0') {
        return false;
    }
    // strtoul would accept a sign or a leading blank, so "+5" has to be stopped here.
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n == 0 || n > kMaxDrive) {
        return false;
    }
    *id = uint8_t(n);
    return true;
}

std::string LastComponent(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Every volume's name is the archive's with its extension counted on: a
// name without a three-character extension would give every pool file the
// same name.
bool HasThreeCharacterExtension(const std::string& path) {
    const std::string name = LastComponent(path);
    const size_t dot = name.rfind('.');
    // For "disk.img" the size is 8 and the dot is at 4, so 8 - 4 - 1 = 3 passes; ".img" has its
    // dot at 0 and counts as having no extension.
    return dot != std::string::npos && dot != 0 && name.size() - dot - 1 == 3;
}

// Tests the last component only and ignores case: "/boot/WinPE64.iso" passes, "/winpe/boot.iso"
// does not.
bool StartsWithWinPe(const std::string& path) {
    const std::string name = LastComponent(path);
    if (name.size() < 5) {
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != "winpe"[i]) {
            return false;
        }
    }
    return true;
}

// A disc volume: the session file, with its writes counted and the reason
// of a failed open kept (the archive asks for the next place again after a
// failed open and would lose it).
class BurnVolume : public CNAFile {
public:
    // Takes ownership of inner; owner is only borrowed and must outlive the volume.
    BurnVolume(CNAFile* inner, OrvArcBurn* owner) : m_inner(inner), m_owner(owner) {}

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        const uint32_t r = m_inner->OpenCreateFile(path, mode, access, word);
        if (r != 0 && m_owner->m_openFailure == 0) {
            m_owner->m_openFailure = r;
        }
        return r;
    }
    uint32_t CloseFile() override { return m_inner->CloseFile(); }
    uint32_t ReadFile(void* b, uint32_t n) override { return m_inner->ReadFile(b, n); }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at) override {
        return m_inner->ReadFileEx(b, n, at);
    }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        return m_inner->ReadFileEx(b, n, at, count);
    }
    uint32_t WriteFile(const void* b, uint32_t n) override {
        // The counter runs after the inner write whether or not that succeeded, and the result is
        // passed on unchanged.
        const uint32_t r = m_inner->WriteFile(b, n);
        Count();
        return r;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at) override {
        const uint32_t r = m_inner->WriteFileEx(b, n, at);
        Count();
        return r;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at, uint32_t* count) override {
        const uint32_t r = m_inner->WriteFileEx(b, n, at, count);
        Count();
        return r;
    }
    uint64_t GetFilePointer() override { return m_inner->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t at) override { return m_inner->SetFilePointer(at); }
    uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
    uint32_t SetFileSize(uint64_t size) override { return m_inner->SetFileSize(size); }
    uint64_t GetMaxFileSize() override { return m_inner->GetMaxFileSize(); }
    uint64_t GetMediaSize() override { return m_inner->GetMediaSize(); }
    uint32_t InternalMakeDir(const char* path, int isFilePath) override {
        return m_inner->InternalMakeDir(path, isFilePath);
    }
    uint32_t MakeDir(const char* path) override { return m_inner->MakeDir(path); }

private:
    void Count() {
        if (m_owner->Counter() != nullptr) {
            m_owner->Counter()();
        }
    }

    std::unique_ptr<CNAFile> m_inner;
    OrvArcBurn* m_owner;
};

uint32_t BurnArchiveCallback(uint32_t code, void* arg, void* context, void* result, void*) {
    auto* burn = static_cast<OrvArcBurn*>(context);
    // Only the low byte selects the request; higher bits are ignored.
    switch (code & 0xFF) {
        case kArcCbNextPart: {
            char* name = const_cast<char*>(imgRef_GetFileName(static_cast<imgref_*>(arg)));
            if (burn == nullptr || name == nullptr) {
                return kNaBadParam;
            }
            // The session names its pool files with the same counter.
            uint32_t disc = 0;
            return CDB_GetNextSplitName(name, &disc);
        }
        case kArcCbNewMedia:
            // Asked again after a volume could not be opened: nobody is
            // there to change the disc, so the reason ends the burn.
            return burn != nullptr && burn->m_openFailure != 0 ? burn->m_openFailure : kNaNoRoom;
        case kArcCbCreateMediaFile: {
            if (burn == nullptr || result == nullptr) {
                return kNaBadParam;
            }
            CNAFile* inner = CDB_CreateFile(burn->Burner(), 0);
            CNAFile* volume =
                inner != nullptr ? new (std::nothrow) BurnVolume(inner, burn) : nullptr;
            if (volume == nullptr) {
                // BurnVolume owns inner only once it exists, so a failed allocation has to free it
                // here; deleting a null inner does nothing.
                delete inner;
                return kNaOutOfMemory;
            }
            *static_cast<CNAFile**>(result) = volume;
            return 0;
        }
        case kArcCbCreateFile:
            // Every volume of a burn goes onto the discs.
            return kNaBadParam;
        case kArcCbFindPart:
        case kArcCbFindBase:
            return kNaCancelled;
        case kArcCbFreeSpace:
            // The largest 64-bit value is reported instead of a measured one.
            static_cast<arcfreespace_*>(arg)->freeBytes = ~uint64_t{0};
            return 0;
        default:
            return 0;
    }
}

const char* ReasonText(uint32_t reason) {
    switch (reason) {
        case 0:
            return "no disc";
        case 1:
            return "a disc it cannot write";
        default:
            return "a disc that holds data";
    }
}

// The type behind first depends on the event: a uint32_t reason for 10, a text for 12.
int32_t SessionCallback(uint32_t event, void*, void* first, void*) {
    switch (event) {
        case 5:
            // The volume identifier.
            std::memcpy(first, "ORV_ARC", 7);
            return 0;
        case 10: {
            const uint32_t reason = first != nullptr ? *static_cast<uint32_t*>(first) : 0;
            std::fprintf(stderr, "orv_arc: the burner holds %s; a blank disc is needed\n",
                         ReasonText(reason));
            return 0;
        }
        case 12:
            std::printf("iso %s\n", static_cast<const char*>(first));
            // Flushed at once, so a reader on a pipe sees each line as it comes.
            std::fflush(stdout);
            return 0;
        default:
            return 0;
    }
}

}  // namespace

const char* OrvArcCheckBurnOptions(const OrvArcBurnOptions& options, const std::string& archive) {
    uint8_t id = 0;
    if (!ParseBurner(options.burner, &id)) {
        return "--burn takes e, f, g, h or a drive number";
    }
    if (!HasThreeCharacterExtension(archive)) {
        return "--burn needs an ARCHIVE name with a three-character extension";
    }
    if (!options.winpe.empty() && !StartsWithWinPe(options.winpe)) {
        return "--winpe takes an image whose name starts with winpe";
    }
    return nullptr;
}

OrvArcBurn::OrvArcBurn(const OrvArcBurnOptions& options, WriteCounter countWrite)
    : m_options(options), m_countWrite(countWrite) {
    // The result is not looked at: a burner that does not parse leaves m_burner at 0, and
    // OrvArcCheckBurnOptions is what reports it.
    ParseBurner(m_options.burner, &m_burner);
}

OrvArcBurn::~OrvArcBurn() {
    // m_started is true only between a successful CDB_Init and the end of Finish, so a failed
    // start is not undone and a finished burn is not closed twice.
    if (m_started) {
        CDB_CancelSession();
        CDB_CloseSessions(1);
        CDB_Done();
    }
}

void OrvArcBurn::SetPendingError(uint32_t code) {
    // The first error wins; Finish returns it only when nothing else failed.
    if (m_pendingError == 0) {
        m_pendingError = code;
    }
}

uint32_t OrvArcBurn::Start(archprms_* params) {
    g_enableCDBEmulator = 1;
    uint32_t r = CDB_Init(nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    // From here an early return leaves the burn layer running, and Finish or the destructor shuts
    // it down.
    m_started = true;
    uint8_t ids[255] = {};
    // 255 is the largest capacity a uint8_t can state; an array of 256 would wrap to 0.
    uint8_t count = sizeof ids;
    r = CDB_GetDrives(ids, &count);
    if (r != 0) {
        return r;
    }
    if (std::memchr(ids, m_burner, count) == nullptr) {
        std::fprintf(stderr, "orv_arc: no burner %s\n", m_options.burner.c_str());
        return convertError(CDB_BAD_DRIVE);
    }
    m_isoDir = m_options.isoDir;
    if (m_isoDir.empty()) {
        // The ISO files go beside the archive's name, not into the
        // settings' folder (the current folder).
        const char* name = imgRef_GetFileName(params->ref);
        const std::string path = name != nullptr ? name : "";
        const size_t cut = path.find_last_of('/');
        // "/a/b.img" gives "/a", "/b.img" gives "/" and "b.img" gives ".".
        m_isoDir = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    }
    CDB_SetSessionCallback(SessionCallback, this);
    // 'f' to 'h' are 102 to 104 and select DVD; 'e' (101) and the drive numbers up to 99 fall
    // below and select CD.
    params->ref->media = m_burner >= 'f' ? kRefMediaDvd : kRefMediaCd;
    params->callback = BurnArchiveCallback;
    params->callbackContext = this;
    return 0;
}

uint32_t OrvArcBurn::Finish(std::unique_ptr<CHDArchive>* archive, uint32_t failed) {
    uint32_t closed = 0;
    // The pointer may be empty, when no archive was made; the sessions are still closed below.
    if (*archive) {
        if (failed != 0) {
            (*archive)->SetErrorFlag();
        }
        // The end of the archive goes onto the disc before it closes.
        closed = (*archive)->CloseCurrentPart(nullptr);
        // Destroyed while the burn layer is still up, because the archive's volumes wrap files of
        // its sessions.
        archive->reset();
    }
    if (failed != 0) {
        CDB_CancelSession();
    }
    const uint32_t sessions = CDB_CloseSessions(1);
    CDB_Done();
    m_started = false;
    if (failed != 0) {
        return failed;
    }
    if (closed != 0) {
        return closed;
    }
    // The earliest cause is returned: the caller's failure, then the archive's close, then the
    // sessions' close, and last an error left through SetPendingError.
    return sessions != 0 ? sessions : m_pendingError;
}
