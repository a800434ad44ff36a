/*
 * Burns an archive's volumes onto one disc after another, or into ISO files when the burner is a
 * pseudo one. A volume's open starts the session in g_pSession if there is none, runs OpenSession
 * and then FormFS, and takes the next pool file; writes then go through one staging buffer to the
 * drive or the image file. The whole disc layout is fixed in FormFS before the first byte goes
 * out, so files can be added only until then, usually from inside the event 3 callback. Output
 * runs strictly forward, and gaps between files are filled block by block from the built image.
 * CloseSession fills the rest of the disc, adds the on-close files and moves the global disc and
 * name counters on, which outlive the session so that numbering carries over to the next disc.
 */
#include "stub1/cdb_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "archive/arc_file.h"
#include "archive/winpe.h"
#include "stub1/model_root.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

const CdbDriveCalls* g_cdbDriveCalls = nullptr;
// Holds the first failure met while a volume was closed by its destructor, which can't return one.
// CDB_CloseSessions hands it out and sets it back to 0.
uint32_t g_cdbCloseFailure = 0;

namespace {

constexpr uint32_t kReserveBytes = 0x1400000;       // 20 MiB kept free on every disc
constexpr uint32_t kPoolFileBytes = 0x1F400000;     // 500 MiB
constexpr uint32_t kPoolRemainderBytes = 0x300000;  // 3 MiB
constexpr uint32_t kStagingBlocks = 16;
constexpr size_t kLayoutIsoDirectory = 1850;
constexpr int32_t kLayoutBurnEntireDisc = 49;

// The CD/DVD library's own drive calls, for real burners.
int LibBurnerInfo(uint8_t drive, _CDB_BURNER_INFO* info) {
    return cdbGetBurnerInfo(drive, info);
}
int LibMediaInfo(uint8_t drive, _CDB_MEDIA_INFO* info) {
    return cdbGetMediaInfo(drive, info);
}
int LibEject(uint8_t drive) {
    return cdbEjectDisc(drive);
}
int LibLoad(uint8_t drive) {
    return cdbLoadDisc(drive);
}
int LibErase(uint8_t drive, int quick) {
    // Bit 0 of the library's flags asks for the minimal blank.
    return cdbErase(drive, quick ? 1 : 0);
}
int LibGetSpeeds(uint8_t drive, uint16_t* read, uint16_t* maxRead, uint16_t* write,
                 uint16_t* maxWrite) {
    return cdbGetSpeeds(drive, read, maxRead, write, maxWrite);
}
int LibSetSpeeds(uint8_t drive, uint16_t read, uint16_t write) {
    return cdbSetSpeeds(drive, read, write);
}
int LibOpenSession(uint8_t drive, uint32_t flags, int mode) {
    return cdbOpenSession(drive, static_cast<int>(flags), mode);
}
// The library fills an int and a short of its own types, so the values pass through locals;
// starting them at 0 gives the caller defined values even if the library leaves them untouched on
// failure.
int LibSessionInfo(uint32_t* capacity, uint16_t* value) {
    unsigned int blocks = 0;
    unsigned short speed = 0;
    const int status = cdbGetSessionInfo(&blocks, &speed);
    *capacity = blocks;
    *value = speed;
    return status;
}
int LibCreateFile(const char* name, uint32_t blocks) {
    // The library takes a signed count, so a value above INT32_MAX would turn negative in the
    // cast; it is refused here instead.
    if (blocks > static_cast<uint32_t>(INT32_MAX)) {
        return CDB_INVALID;
    }
    // The library wants a writable char pointer, so it gets a private copy and the caller's
    // constant string is never handed out for writing.
    std::string copy = name ? name : "";
    return cdbCreateFile(copy.data(), static_cast<int>(blocks));
}
int LibWrite(const void* data, uint32_t length) {
    if (length > static_cast<uint32_t>(INT32_MAX)) {
        return CDB_INVALID;
    }
    return cdbWrite(const_cast<void*>(data), static_cast<int>(length));
}
int LibAbort() {
    return cdbAbort();
}
int LibCloseFile() {
    return cdbCloseFile();
}
int LibCloseSession() {
    return cdbCloseSession();
}
void LibRelease(uint8_t drive) {
    cdbReleaseDevice(drive);
}

// The entries are matched by position, so their order must follow the fields of CdbDriveCalls.
const CdbDriveCalls kLibraryDrive = {
    LibBurnerInfo, LibMediaInfo, LibEject,       LibLoad,         LibErase,
    LibGetSpeeds,  LibSetSpeeds, LibOpenSession, LibSessionInfo,  LibCreateFile,
    LibWrite,      LibAbort,     LibCloseFile,   LibCloseSession, LibRelease,
};

// A test's scripted drive when one is set, else the library's.
const CdbDriveCalls* Drive() {
    return g_cdbDriveCalls != nullptr ? g_cdbDriveCalls : &kLibraryDrive;
}

std::string BaseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The extension's dot in the last path component, npos when none.
size_t ExtensionDot(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t sep = name.find_last_of("/\\");
    // A dot before the last separator belongs to a folder: in "a.b/c" the dot is at 1 and the
    // separator at 3, so the name has no extension.
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) {
        return std::string::npos;
    }
    return dot;
}

// ISO 9660 names are upper case; the Rock Ridge name keeps the case.
std::string IsoName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char above 127 can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Rounds up to whole blocks: with 2048-byte blocks 2048 bytes take 1, 2049 take 2 and 0 take none.
// The sum is done in 64 bits so that a size near 4 GiB doesn't wrap. blockSize must not be 0.
uint32_t BlocksOf(uint64_t bytes, uint32_t blockSize) {
    return static_cast<uint32_t>((bytes + blockSize - 1) / blockSize);
}

bool StartsWithWinPe(const std::string& name) {
    static const char kWord[] = "winpe";
    if (name.size() < 5) {
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != kWord[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits the free space into files of 500 MiB, and turns what is left into one more file if it is
// at least 3 MiB. With 2048-byte blocks that is 256000 and 1536 blocks: 2000000 free blocks give 7
// full files and 208000 over, so 8 files with the last one 208000 long. The plan is cleared first,
// so a failure leaves it all zero.
uint32_t CdbPlanPool(uint32_t freeBlocks, uint32_t blockSize, CdbPoolPlan* plan) {
    *plan = {};
    if (blockSize == 0) {
        return kCdbBadParam;
    }
    const uint32_t perFile = kPoolFileBytes / blockSize;
    const uint32_t remainderMin = kPoolRemainderBytes / blockSize;
    uint32_t count = freeBlocks / perFile;
    const uint32_t remainder = freeBlocks % perFile;
    // A smaller rest is left unused when there are two or more files: 513000 blocks give two files
    // of 256000, and the last 1000 blocks stay out of the pool.
    const bool extra = remainder >= remainderMin;
    if (extra) {
        ++count;
    }
    // Reached when less than 3 MiB is free: 1000 blocks make neither a full file nor a large
    // enough rest.
    if (count == 0) {
        return kCdbNoMemory;
    }
    plan->perFile = perFile;
    plan->count = count;
    // A single file takes all the free space, whether that is less than a full file (200000
    // blocks) or a full one plus a rest too small for its own file (257000 blocks).
    if (count == 1) {
        plan->perFile = freeBlocks;
        plan->lastBlocks = freeBlocks;
    } else {
        plan->lastBlocks = extra ? remainder : perFile;
    }
    return 0;
}

// Changes only an extension of exactly three characters and otherwise returns false with the name
// untouched. Counter 0 gives "a.VBF", 1 gives "a.001" and 26 gives "a.01A", as the number is
// hexadecimal. From 0x1000 on the extension has four digits, so a caller with a fixed buffer must
// check the counter first.
bool CdbReplaceExtension(std::string* name, uint32_t counter) {
    const size_t dot = ExtensionDot(*name);
    if (dot == std::string::npos || name->size() - dot - 1 != 3) {
        return false;
    }
    char ext[16];
    if (counter == 0) {
        std::snprintf(ext, sizeof ext, "VBF");
    } else {
        std::snprintf(ext, sizeof ext, "%03X", counter);
    }
    name->resize(dot + 1);
    name->append(ext);
    return true;
}

CCDBSession::CCDBSession(uint32_t poolMode) : m_poolMode(poolMode) {}

CCDBSession::~CCDBSession() {
    // Must come first: for an open session it still reads the pool, the buffer and the file system
    // to finish the disc. For a session that isn't open it returns at once.
    CloseSession();
    delete[] m_buffer;
    delete[] m_pool;
    if (m_winpeImage) {
        winpe_close(m_winpeImage);
    }
    if (m_fs) {
        cdbDestroyFileSystem(&m_fs);
    }
    if (m_iso >= 0) {
        FinishISOFile(false);
    }
}

// With no callback installed the answer is 0. For events 3, 4, 13 and 15 that means go on, but for
// event 10 it means the disc is refused, so a burn without a callback never waits for a disc to be
// changed.
int32_t CCDBSession::Event(uint32_t event, void* first, void* second) {
    if (g_sessionCallback == nullptr) {
        return 0;
    }
    return g_sessionCallback(event, g_sessionArchive, first, second);
}

// The type indexes the table directly, so the order of the names matters. The table ends at 13;
// types 15 and 16, which InsertMedia accepts, get an empty text. The strings are static, so the
// session can keep the pointer.
const char* CCDBSession::MediaTypeName(uint32_t type) {
    static const char* const kNames[] = {
        "",
        "CD-ROM",
        "CD-R",
        "CD-RW",
        "DVD-ROM",
        "DVD-R",
        "DVD-RAM",
        "DVD-RW RO",
        "DVD-RW SR",
        "DVD+RW",
        "DVD+R",
        "DD (Double Density) CD-ROM",
        "DD (Double Density) CD-R",
        "DD (Double Density) CD-RW",
    };
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "";
}

// Loops until the drive holds a disc that can be written or the callback refuses. Event 10 carries
// a reason (0 the media can't be read, 1 it can't be used, 2 it holds data) and the number of the
// wanted disc, counted from 1. caps is the burner's capability mask; each media type below is tied
// to one bit of it. m_mediaInfo is set only on success.
uint32_t CCDBSession::InsertMedia(uint32_t caps) {
    const CdbDriveCalls* d = Drive();
    for (;;) {
        _CDB_MEDIA_INFO info{};
        if (d->getMediaInfo(m_burner, &info) != 0) {
            d->eject(m_burner);
            uint32_t reason = 0;
            uint32_t disc = g_CurrentDiskNumber + 1;
            if (g_sessionCallback == nullptr || Event(10, &reason, &disc) == 0) {
                return kCdbMediaRefused;
            }
            d->load(m_burner);
            continue;
        }
        const uint32_t t = info.discType;
        // These types don't have to be blank: a disc that isn't blank counts as holding data only
        // if some of its blocks are in use.
        const bool rewritable = t == 6 || t == 9 || t == 16;
        const bool holdsData = info.blank == 0 && (!rewritable || info.usedBlocks != 0);
        bool usable = false;
        switch (t) {
            // The types that also test holdsData here can't be reused, so a written one is turned
            // down with reason 1. A written disc of the other types passes as usable and leads to
            // the question with reason 2 further down.
            case 2:
            case 12:
                usable = (caps & 0x1) && !holdsData;
                break;
            case 3:
            case 13:
                usable = caps & 0x2;
                break;
            case 5:
                usable = (caps & 0x4) && !holdsData;
                break;
            case 6:
                usable = caps & 0x10;
                break;
            case 7:
            case 8:
                usable = caps & 0x8;
                break;
            case 9:
                usable = caps & 0x40;
                break;
            case 10:
                usable = (caps & 0x20) && !holdsData;
                break;
            case 15:
                usable = (caps & 0x80) && !holdsData;
                break;
            case 16:
                usable = caps & 0x100;
                break;
            default:
                break;
        }
        uint32_t disc = g_CurrentDiskNumber + 1;
        if (!usable) {
            d->eject(m_burner);
            uint32_t reason = 1;
            if (g_sessionCallback == nullptr || Event(10, &reason, &disc) == 0) {
                return kCdbMediaRefused;
            }
            continue;
        }
        if (!holdsData) {
            m_mediaInfo = info;
            return 0;
        }
        if (g_sessionCallback == nullptr) {
            return kCdbMediaRefused;
        }
        uint32_t reason = 2;
        const int32_t answer = Event(10, &reason, &disc);
        if (answer == 0) {
            return kCdbMediaRefused;
        }
        // Answer 1 asks for the quick erase, 2 for the full one, 3 for another disc and 0 ends the
        // search; any other value just reads the media again. Event 11 announces the erase with 0
        // for quick and 1 for full.
        if (answer == 1) {
            d->load(m_burner);
            uint32_t kind = 0;
            Event(11, &kind, nullptr);
            // A rewritable disc is accepted as it is, with no erase: its old content is simply
            // written over.
            if (rewritable) {
                m_mediaInfo = info;
                return 0;
            }
            // The erase status isn't looked at because the loop reads the media again: a disc that
            // still holds data brings the same question back, and a blank one is accepted.
            d->erase(m_burner, 1);
        } else if (answer == 2) {
            d->load(m_burner);
            uint32_t kind = 1;
            Event(11, &kind, nullptr);
            d->erase(m_burner, 0);
            // Returned without another reading, so m_mediaInfo describes the disc as it was before
            // the erase.
            if (rewritable) {
                m_mediaInfo = info;
                return 0;
            }
        } else if (answer == 3) {
            d->eject(m_burner);
        }
    }
}

// Prepares the burner and finds out how much fits on the disc. A pseudo burner gets made-up burner
// and media records; a real one goes through InsertMedia, the speed setting and the library's own
// session, which reports the capacity. m_open is set only near the end, so after a failure the
// next OpenCreateFile starts again from here on the same session object.
uint32_t CCDBSession::OpenSession(uint8_t burner) {
    m_burner = burner;
    Event(0, nullptr, nullptr);
    uint32_t capacity = 0;
    uint32_t mediaType = 0;
    const bool pseudo = CdbPseudoBurner(burner, &capacity, &mediaType);
    if (pseudo) {
        m_imageFile = 1;
        _CDB_ENGINE_BURNER_INFO engine{};
        engine.id = burner;
        CDB_GetBurnerInfo(&engine);
        m_burnerInfo = {};
        m_burnerInfo.burnerFlags = engine.capabilities;
        std::snprintf(m_burnerInfo.vendor, sizeof m_burnerInfo.vendor, "%s", engine.vendor);
        std::snprintf(m_burnerInfo.product, sizeof m_burnerInfo.product, "%s", engine.product);
        m_mediaInfo = {};
        m_mediaInfo.discType = mediaType;
        m_mediaInfo.blockLength = 2048;
        m_mediaInfo.blank = 1;
    } else {
        // getBurnerInfo is the one entry of the drive table that may be null; the others are
        // called without a test.
        const int status = Drive()->getBurnerInfo ? Drive()->getBurnerInfo(burner, &m_burnerInfo)
                                                  : cdbGetBurnerInfo(burner, &m_burnerInfo);
        if (status != 0) {
            return static_cast<uint32_t>(status);
        }
    }
    CdbBurnerEvent burnerEvent{m_burnerInfo.product, m_burnerInfo.vendor, m_burnerInfo.burnerFlags};
    Event(1, &burnerEvent, nullptr);
    if (!pseudo) {
        const uint32_t r = InsertMedia(m_burnerInfo.burnerFlags);
        if (r != 0) {
            return r;
        }
        uint16_t read = 0, maxRead = 0, write = 0, maxWrite = 0;
        int status = Drive()->getSpeeds(burner, &read, &maxRead, &write, &maxWrite);
        if (status != 0) {
            return convertError(status);
        }
        // Level 0 asks for the drive's maximum, level 1 for half of it (7056 becomes 3528) and
        // level 2 for 1. Level 3 skips the setting and leaves the drive as it is.
        uint16_t wanted = maxWrite;
        if (g_speedLevel == 2) {
            wanted = 1;
        } else if (g_speedLevel == 1) {
            wanted = static_cast<uint16_t>(maxWrite / 2);
        }
        if (g_speedLevel != 3) {
            status = Drive()->setSpeeds(burner, read, wanted);
            if (status != 0) {
                return convertError(status);
            }
        }
        // The speeds are read again because the drive may settle on another value than the one
        // asked for; event 2 then reports what was really set.
        status = Drive()->getSpeeds(burner, &read, &maxRead, &write, &maxWrite);
        if (status != 0) {
            return convertError(status);
        }
        m_writeSpeed = write;
        status = Drive()->openSession(burner, m_sessionFlags, 1);
        if (status != 0) {
            return static_cast<uint32_t>(status);
        }
        uint16_t value = 0;
        status = Drive()->getSessionInfo(&capacity, &value);
        if (status != 0) {
            return static_cast<uint32_t>(status);
        }
    } else {
        m_writeSpeed = g_speedLevel == 2 ? 1 : 0;
    }
    m_open = 1;
    // The block length divides sizes all through the session, so a media record that leaves it at
    // 0 must not get through.
    m_blockSize = m_mediaInfo.blockLength ? m_mediaInfo.blockLength : 2048;
    // With 2048-byte blocks the reserve is 10240 blocks, so a capacity of 2000000 leaves 1989760
    // usable. A capacity at or below the reserve gives 0 instead of wrapping to a huge number.
    const uint32_t reserve = kReserveBytes / m_blockSize;
    m_usableBlocks = capacity > reserve ? capacity - reserve : 0;
    m_mediaText = MediaTypeName(m_mediaInfo.discType);
    CdbDiscEvent disc{m_writeSpeed, m_usableBlocks, m_mediaText};
    Event(2, &disc, nullptr);
    return 0;
}

// Fixes the disc's whole layout. It makes the file system or opens the WinPE image, lets the
// callback add its files during event 3, places everything including the pool, and reads back
// where each file begins. Until it has come that far m_formed stays false, and CloseSession then
// writes no image.
uint32_t CCDBSession::FormFS(const char* archiveFileName) {
    if (!m_open) {
        return kCdbAborted;
    }
    if (archiveFileName == nullptr) {
        return kCdbBadParam;
    }
    // Set before event 3, because the Add calls made there test against this count and reduce it.
    m_freeBlocks = m_usableBlocks;
    if (CdbBurnArchive* archive = g_sessionArchive) {
        const uint32_t mode = archive->BootableMode();
        const char* image = archive->BootableImagePath();
        // Mode 2 puts the boot image on every disc, mode 1 only on disc 0. The image must have a
        // file name starting with "winpe" in either case; with any other name the disc gets the
        // ordinary file system.
        if ((mode == 2 || (mode == 1 && g_CurrentDiskNumber == 0)) && image != nullptr &&
            StartsWithWinPe(BaseName(image))) {
            m_winpe = 1;
            if (winpe_open(image, &m_winpeImage, m_freeBlocks) != 0) {
                m_winpe = 0;
                m_winpeImage = nullptr;
                archive->SetPendingError(kCdbCannotOpen);
                return kCdbCannotOpen;
            }
        }
    }
    m_archiveName = archiveFileName;
    m_archiveFileName = m_archiveName.c_str();
    // A WinPE image brings its own file tree, so no Rock Ridge file system is made and m_fs stays
    // null; GetImageData refuses on such a disc for that reason.
    if (!m_winpe) {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        // tm_year already counts from 1900, while tm_mon starts at 0 and needs the added 1.
        m_date.yearsSince1900 = static_cast<uint8_t>(local.tm_year);
        m_date.month = static_cast<uint8_t>(local.tm_mon + 1);
        m_date.day = static_cast<uint8_t>(local.tm_mday);
        m_date.hour = static_cast<uint8_t>(local.tm_hour);
        m_date.minute = static_cast<uint8_t>(local.tm_min);
        m_date.second = static_cast<uint8_t>(local.tm_sec);
        m_date.gmtOffset = 12;
        int status = cdbCreateRockRidgeFileSystem(1, &m_date, &m_fs);
        if (status != 0) {
            return convertError(status);
        }
        // Event 5 lets the callback fill fixed fields in this block: the volume name in bytes 0 to
        // 31, the volume set name in 32 to 159 and the abstract file name in 288 to 324. Each copy
        // goes into a zeroed array one byte longer than the field, so a field used to its full
        // length is still terminated.
        char labels[325] = {};
        Event(5, labels, nullptr);
        char volume[33] = {};
        char volumeSet[129] = {};
        char abstractFile[38] = {};
        std::memcpy(volume, labels, 32);
        std::memcpy(volumeSet, labels + 32, 128);
        std::memcpy(abstractFile, labels + 288, 37);
        char application[] = "VERIDAN_CD;";
        status = cdbPutFSVolumeIdentifier(m_fs, volume);
        if (status == 0) {
            status = cdbPutISO9660Labels(m_fs, nullptr, volumeSet, nullptr, nullptr, application,
                                         nullptr, abstractFile, nullptr);
        }
        if (status == 0) {
            status = cdbGetFileSystemRootNode(m_fs, &m_root);
        }
        if (status != 0) {
            return convertError(status);
        }
    }
    // The moment for the callback to add its files: the block size and the free count are known,
    // and nothing has been placed yet. An answer other than 0 stops the forming and is returned
    // unchanged as the result.
    const int32_t answer = Event(3, nullptr, nullptr);
    if (answer != 0) {
        return static_cast<uint32_t>(answer);
    }
    uint32_t r = m_winpe ? FormWinPe() : FormRockRidge();
    if (r != 0) {
        return r;
    }
    // FormRockRidge has read the places of the pool and on-close files itself; those of memory and
    // static files are read here, after the final build. In a WinPE image the places came back
    // from the calls that added the files.
    if (!m_winpe) {
        r = SetLocations(m_memory);
        if (r == 0) {
            r = SetLocations(m_static);
        }
        if (r != 0) {
            return r;
        }
    }
    // The drive has to be told the track's size before the first write, so this waits for the
    // final image size. An image file is created later, by CreateISOFile.
    if (!m_imageFile) {
        const int status = Drive()->createFile("DbImage", m_imageSize);
        if (status != 0) {
            return static_cast<uint32_t>(status);
        }
    }
    // From here on the Add calls refuse new files and CloseSession will write the image. This
    // holds even if event 4 answers with something other than 0, which becomes the result of this
    // method.
    m_formed = true;
    return static_cast<uint32_t>(Event(4, nullptr, nullptr));
}

// Adds the on-close and memory files first and only then asks the image how much is free, so the
// pool is planned from the space that is really left. Each add call returns the file's first block
// in location.
uint32_t CCDBSession::FormWinPe() {
    for (size_t i = m_onclose.GetCount(); i-- > 0;) {
        CDB_SESSION_FILE_INFO& f = m_onclose.Get(i)->info;
        if (winpe_add_onclose_file(m_winpeImage, IsoName(f.name).c_str(), f.size, &f.location) !=
            0) {
            return kCdbInternal;
        }
    }
    for (size_t i = m_memory.GetCount(); i-- > 0;) {
        CDB_SESSION_FILE_INFO& f = m_memory.Get(i)->info;
        if (winpe_add_memory_file(m_winpeImage, IsoName(f.name).c_str(), f.size, &f.location) !=
            0) {
            return kCdbInternal;
        }
    }
    m_freeBlocks = winpe_get_free_ls_count(m_winpeImage);
    if (m_poolMode) {
        const uint32_t r = CreatePool();
        if (r != 0) {
            return r;
        }
        for (uint32_t i = 0; i < m_poolCount; ++i) {
            CDB_SESSION_FILE_INFO& f = m_pool[i];
            // The size goes in and out through a pointer, so size and block count are both taken
            // from what the image hands back; OpenFile derives the volume's room from that count.
            uint32_t size = f.size;
            if (winpe_add_archive_file(m_winpeImage, IsoName(f.name).c_str(), &size, &f.location) !=
                0) {
                return kCdbInternal;
            }
            f.size = size;
            f.blocks = size / m_blockSize;
        }
    }
    // The image counts as filling all usable blocks, so without a pool CloseSession writes the
    // disc up to that end.
    m_imageSize = m_usableBlocks;
    return 0;
}

// Adds files by size alone, with a null path: the library reserves their blocks but knows no
// content. Content comes later, from BlockInMemFiles for memory files and from event 8 for
// on-close files. Going from the tail to the head adds them in reverse of the order in which they
// were given.
uint32_t CCDBSession::AddZeroFiles(PtrsList<CDB_STATIC_NODE>& list) {
    for (size_t i = list.GetCount(); i-- > 0;) {
        CDB_SESSION_FILE_INFO& f = list.Get(i)->info;
        const int status = cdbAddRockRidgeTreeNode(
            m_root, 0, 0, nullptr, &m_date, IsoName(f.name).c_str(), f.longName.c_str(),
            static_cast<int>(f.size), reinterpret_cast<const char*>(f.systemUse1),
            reinterpret_cast<const char*>(f.systemUse2), &f.node);
        if (status != 0) {
            return convertError(status);
        }
    }
    return 0;
}

// Adds one folder level, first its files and then its subfolders, each followed by its own
// content. A folder's node must exist before the recursion, because its children are attached to
// it.
uint32_t CCDBSession::AddFilesToFS(PtrsList<CDB_STATIC_NODE>& list, uint64_t parent) {
    for (size_t i = 0; i < list.GetCount(); ++i) {
        CDB_STATIC_NODE* n = list.Get(i);
        if (n->folder) {
            continue;
        }
        CDB_SESSION_FILE_INFO& f = n->info;
        const char* path = f.diskPlacement.empty() ? nullptr : f.diskPlacement.c_str();
        const int status = cdbAddRockRidgeTreeNode(
            parent, 0, 0, path, &m_date, IsoName(f.name).c_str(), f.longName.c_str(),
            static_cast<int>(f.size), reinterpret_cast<const char*>(f.systemUse1),
            reinterpret_cast<const char*>(f.systemUse2), &f.node);
        if (status != 0) {
            if (path == nullptr) {
                return convertError(status);
            }
            // A local file the library can't take is put to the callback: 0 leaves it out and goes
            // on, anything else fails the burn. Node 0 marks the file as left out, and
            // SetLocations and AddBootImages read that value later.
            if (Event(13, const_cast<char*>(path), nullptr) != 0) {
                return convertError(status);
            }
            f.node = 0;
        }
    }
    for (size_t i = 0; i < list.GetCount(); ++i) {
        CDB_STATIC_NODE* n = list.Get(i);
        if (!n->folder) {
            continue;
        }
        CDB_SESSION_FILE_INFO& f = n->info;
        const int status = cdbAddRockRidgeTreeNode(
            parent, 1, 0, nullptr, &m_date, IsoName(f.name).c_str(), f.longName.c_str(), 0,
            reinterpret_cast<const char*>(f.systemUse1),
            reinterpret_cast<const char*>(f.systemUse2), &f.node);
        if (status != 0) {
            return convertError(status);
        }
        const uint32_t r = AddFilesToFS(n->children, f.node);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Must run after the static tree has been added: AddBootImage only noted the file, and the library
// node it needs is set by AddFilesToFS.
uint32_t CCDBSession::AddBootImages() {
    for (size_t i = 0; i < m_boot.GetCount(); ++i) {
        CDB_BOOT_IMAGE* b = m_boot.Get(i);
        const int status = cdbAddISO9660BootImageFile(m_fs, static_cast<int>(b->parameter1),
                                                      static_cast<int>(b->parameter2), 0, 0, 0,
                                                      b->node->info.node);
        if (status != 0) {
            return convertError(status);
        }
    }
    return 0;
}

// Skips entries without a node. A node that is removed must be added again before its location is
// asked for; FormRockRidge does so with AddZeroFiles.
uint32_t CCDBSession::RemoveFilesFromFS(PtrsList<CDB_STATIC_NODE>& list) {
    for (size_t i = 0; i < list.GetCount(); ++i) {
        CDB_SESSION_FILE_INFO& f = list.Get(i)->info;
        if (f.node != 0) {
            const int status = cdbRemoveTreeNode(&f.node);
            if (status != 0) {
                return convertError(status);
            }
        }
    }
    return 0;
}

uint32_t CCDBSession::AddPoolFilesToFS() {
    for (uint32_t i = m_poolCount; i-- > 0;) {
        CDB_SESSION_FILE_INFO& f = m_pool[i];
        const int status = cdbAddRockRidgeTreeNode(
            m_root, 0, 0, nullptr, &m_date, IsoName(f.name).c_str(), f.longName.c_str(),
            static_cast<int>(f.size), nullptr, nullptr, &f.node);
        if (status != 0) {
            return convertError(status);
        }
    }
    return 0;
}

// Builds the image twice, because the pool's size depends on what everything else takes. If the
// first build without the pool needs 9760 of 1989760 usable blocks, 1980000 are free: 7 pool files
// of 256000 blocks and an eighth of 188000. The second build includes them and gives the final
// size and places.
uint32_t CCDBSession::FormRockRidge() {
    uint32_t r = AddZeroFiles(m_onclose);
    if (r == 0) {
        r = AddZeroFiles(m_memory);
    }
    if (r == 0) {
        r = AddFilesToFS(m_static, m_root);
    }
    if (r == 0) {
        r = AddBootImages();
    }
    if (r != 0) {
        return r;
    }
    int size = 0;
    int status = cdbBuildImage(m_fs);
    if (status == 0) {
        status = cdbGetImageSizeInLBs(m_fs, &size);
    }
    if (status != 0) {
        return convertError(status);
    }
    m_imageSize = static_cast<uint32_t>(size);
    if (m_imageSize > m_usableBlocks) {
        return kCdbNoMemory;
    }
    m_freeBlocks = m_usableBlocks - m_imageSize;
    if (m_poolMode) {
        r = CreatePool();
        if (r != 0) {
            return r;
        }
    }
    // Second pass: the pool files join the tree. The static tree and its
    // boot entries stay as they are: the boot catalogue points at their
    // nodes, so removing and adding them again would leave it pointing at
    // destroyed ones.
    r = RemoveFilesFromFS(m_memory);
    if (r == 0) {
        r = AddPoolFilesToFS();
    }
    if (r == 0) {
        r = AddZeroFiles(m_memory);
    }
    if (r != 0) {
        return r;
    }
    status = cdbBuildImage(m_fs);
    if (status == 0) {
        status = cdbGetImageSizeInLBs(m_fs, &size);
    }
    if (status != 0) {
        return convertError(status);
    }
    m_imageSize = static_cast<uint32_t>(size);
    // The pool was cut to fill all the free space, so its own directory entries can push the
    // second build past the usable size. The 20 MiB kept back in OpenSession take up that growth:
    // with 1989760 usable blocks the limit here is 2000000.
    if (m_imageSize > m_usableBlocks + kReserveBytes / m_blockSize) {
        return kCdbNoMemory;
    }
    // These places hold only after the second build, which may have moved what the first one had
    // laid out.
    for (uint32_t i = 0; i < m_poolCount; ++i) {
        int block = 0;
        status = cdbGetFileLocation(m_pool[i].node, &block);
        if (status != 0) {
            return convertError(status);
        }
        m_pool[i].location = static_cast<uint32_t>(block);
    }
    for (size_t i = 0; i < m_onclose.GetCount(); ++i) {
        CDB_SESSION_FILE_INFO& f = m_onclose.Get(i)->info;
        int block = 0;
        status = cdbGetFileLocation(f.node, &block);
        if (status != 0) {
            return convertError(status);
        }
        f.location = static_cast<uint32_t>(block);
    }
    return 0;
}

uint32_t CCDBSession::SetLocations(PtrsList<CDB_STATIC_NODE>& list) {
    for (size_t i = 0; i < list.GetCount(); ++i) {
        CDB_STATIC_NODE* n = list.Get(i);
        // Folders have no content to find, and node 0 marks a file that never got into the tree.
        // The children are visited in either case.
        if (n->info.node != 0 && !n->folder) {
            int block = 0;
            const int status = cdbGetFileLocation(n->info.node, &block);
            if (status != 0) {
                return convertError(status);
            }
            n->info.location = static_cast<uint32_t>(block);
        }
        const uint32_t r = SetLocations(n->children);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Cuts the free blocks into pool files and names them after the archive. The extension counter is
// global and goes on from disc to disc: if the first disc takes 8 files, "VBF" and "001" to "007",
// the next one starts with "008".
uint32_t CCDBSession::CreatePool() {
    if (m_archiveFileName == nullptr) {
        return kCdbBadParam;
    }
    CdbPoolPlan plan;
    const uint32_t r = CdbPlanPool(m_freeBlocks, m_blockSize, &plan);
    if (r != 0) {
        return r;
    }
    delete[] m_pool;
    m_pool = new CDB_SESSION_FILE_INFO[plan.count];
    m_poolCount = plan.count;
    m_poolIndex = 0;
    std::string name = BaseName(m_archiveName);
    for (uint32_t i = 0; i < plan.count; ++i) {
        CdbReplaceExtension(&name, g_splitExtention);
        ++g_splitExtention;
        CDB_SESSION_FILE_INFO& f = m_pool[i];
        f.SetName(name.c_str());
        f.longName = name;
        f.blocks = i + 1 == plan.count ? plan.lastBlocks : plan.perFile;
        // Fits in 32 bits, since the largest pool file, a single one with its small rest included,
        // stays below 503 MiB.
        f.size = f.blocks * m_blockSize;
        f.index = i;
    }
    return 0;
}

// Derives the ISO name from the archive and the disc number: "/b/a.vbf" on disc 0 becomes
// "/b/a_0.iso". The archive's own ISO folder comes before the one from the settings. If neither is
// given, or the folder can't be made, the file goes next to the archive.
uint32_t CCDBSession::CreateISOFile() {
    std::string path = m_archiveName;
    const size_t dot = ExtensionDot(path);
    if (dot != std::string::npos) {
        path.resize(dot);
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%u.iso", g_CurrentDiskNumber);
    path += suffix;
    std::string folder;
    if (g_sessionArchive && g_sessionArchive->IsoDirectory() && *g_sessionArchive->IsoDirectory()) {
        folder = g_sessionArchive->IsoDirectory();
    } else if (t_Layout__* layout = CModelRoot::GetLayout()) {
        folder = layout->text(kLayoutIsoDirectory);
    }
    if (!folder.empty()) {
        std::unique_ptr<CNAFile> maker(CreateArcFile());
        if (maker && maker->InternalMakeDir(folder.c_str(), 0) == 0) {
            // The ISO goes into the folder under the archive's own name.
            const char last = folder.back();
            path = folder + (last == '/' || last == '\\' ? "" : "/") + BaseName(path);
        }
    }
    // The callback is told the final name, not the ".part" name the data is first written under.
    Event(12, const_cast<char*>(path.c_str()), nullptr);
    // The image is written under a passing name and takes its own only
    // when the disc is closed whole: a burn that fails or is cut off never
    // leaves a file that looks like a finished disc (nor replaces one).
    const std::string part = path + ".part";
    m_iso = utf8_creat(part.c_str(), 0600);
    if (m_iso < 0) {
        return kCdbFileIo;
    }
    // Set only once the file exists, as FinishISOFile builds the ".part" name from it.
    m_isoPath = path;
    return 0;
}

// Closes the file before deciding its fate, because a delayed write error may show up only at the
// close. The ".part" file gets its real name only if the disc is whole and the close worked; in
// all other cases, a failed rename included, it is deleted. m_iso is reset at once so that the
// descriptor isn't closed twice.
uint32_t CCDBSession::FinishISOFile(bool whole) {
    const std::string part = m_isoPath + ".part";
    uint32_t result = utf8_close(m_iso) == 0 ? 0 : kCdbFileIo;
    m_iso = -1;
    if (whole && result == 0) {
        if (utf8_rename(part.c_str(), m_isoPath.c_str()) != 0) {
            result = kCdbFileIo;
        }
    }
    if (!whole || result != 0) {
        utf8_unlink(part.c_str());
    }
    return result;
}

uint32_t CCDBSession::CompleteISOFile() {
    // A disc ends where its last used pool file ends; the blocks after it
    // are never recorded. An image file must still hold every block its
    // volume descriptor counts, or readers fail on the files there: the
    // rest is a hole, read as zeros.
    if (m_iso < 0 || m_iso > INT_MAX) {
        return 0;
    }
    const int fd = static_cast<int>(m_iso);
    const off_t end = static_cast<off_t>(uint64_t{m_imageSize} * m_blockSize);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return kCdbFileIo;
    }
    // The file is only ever made longer, never cut.
    if (st.st_size < end && ::ftruncate(fd, end) != 0) {
        return kCdbFileIo;
    }
    return 0;
}

// Takes the next pool file in order and brings the output to its first byte. The size it returns
// is the room reserved for the file, which becomes the volume's write limit. The image file is
// created here on the first volume of a disc.
uint32_t CCDBSession::OpenFile(const char* name, uint64_t* node, uint64_t* size) {
    if (m_pool == nullptr) {
        return kCdbFileIo;
    }
    if (m_poolIndex >= m_poolCount) {
        return kCdbInternal;
    }
    if (m_imageFile && m_iso < 0) {
        const uint32_t r = CreateISOFile();
        if (r != 0) {
            return r;
        }
    }
    Event(6, const_cast<char*>(name), nullptr);
    const CDB_SESSION_FILE_INFO& f = m_pool[m_poolIndex];
    if (f.location != 0) {
        // The target is inclusive: for a file at block 300 this writes up to block 299, and the
        // archive's first byte then starts block 300.
        const uint32_t r = FillBlocksUpTo(f.location - 1, false, false);
        if (r != 0) {
            return r;
        }
    }
    *node = f.node;
    *size = uint64_t{f.blocks} * m_blockSize;
    return 0;
}

void CCDBSession::CloseFile(bool* last) {
    ++m_poolIndex;
    *last = m_poolIndex >= m_poolCount;
}

// Keeps the first failure, so CloseSession can still report it if the code that got the error
// carried on.
uint32_t CCDBSession::WriteChunk(const uint8_t* data, uint32_t length) {
    const uint32_t r = WriteChunkOut(data, length);
    if (r != 0 && m_writeFailure == 0) {
        m_writeFailure = r;
    }
    return r;
}

uint32_t CCDBSession::WriteChunkOut(const uint8_t* data, uint32_t length) {
    if (length == 0) {
        return 0;
    }
    if (m_imageFile) {
        if (m_iso < 0) {
            return 0;
        }
        uint32_t done = 0;
        // A write to a file may take fewer bytes than asked for, so the rest is offered again
        // until all of it is out.
        while (done < length) {
            const int64_t n = utf8_write(m_iso, data + done, length - done);
            if (n <= 0) {
                return kCdbDeviceIo;
            }
            done += static_cast<uint32_t>(n);
        }
        return 0;
    }
    return convertError(Drive()->write(data, length));
}

// Collects data so that the output gets chunks of 16 blocks, 32768 bytes with 2048-byte blocks.
// With 30000 bytes pending and 70000 arriving, 2768 fill the buffer, two full chunks go out
// straight from the caller's memory, and the last 1696 wait in the buffer. Only Flush sends a
// shorter chunk.
uint32_t CCDBSession::WriteData(const void* data, uint32_t length) {
    if (m_buffer == nullptr) {
        m_bufferCapacity = kStagingBlocks * m_blockSize;
        m_buffer = new (std::nothrow) uint8_t[m_bufferCapacity]();
        if (m_buffer == nullptr) {
            return kCdbNoMemory;
        }
    }
    const auto* in = static_cast<const uint8_t*>(data);
    // Counts bytes as soon as they are taken in, those still in the buffer included:
    // FillBlocksUpTo and FillOncloseFiles work out the output position from this number.
    m_written += length;
    if (m_pending + length < m_bufferCapacity) {
        std::memcpy(m_buffer + m_pending, in, length);
        m_pending += length;
        return 0;
    }
    const uint32_t head = m_bufferCapacity - m_pending;
    std::memcpy(m_buffer + m_pending, in, head);
    m_pending = 0;
    uint32_t r = WriteChunk(m_buffer, m_bufferCapacity);
    in += head;
    length -= head;
    while (r == 0 && length >= m_bufferCapacity) {
        r = WriteChunk(in, m_bufferCapacity);
        in += m_bufferCapacity;
        length -= m_bufferCapacity;
    }
    std::memset(m_buffer, 0, m_bufferCapacity);
    if (r == 0) {
        std::memcpy(m_buffer, in, length);
        m_pending = length;
    }
    return r;
}

// Sends what is left without padding it. After a successful fill the count is already a whole
// number of blocks, so the last write ends on a block boundary.
uint32_t CCDBSession::Flush() {
    if (m_buffer == nullptr || m_pending == 0) {
        return 0;
    }
    const uint32_t r = WriteChunk(m_buffer, m_pending);
    m_pending = 0;
    std::memset(m_buffer, 0, m_bufferCapacity);
    return r;
}

bool CCDBSession::BlockInFiles(uint32_t block) const {
    // Without a pool every block is the image's own (a session without pool
    // would otherwise write nothing but zeros).
    if (m_pool == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < m_poolCount; ++i) {
        const CDB_SESSION_FILE_INFO& f = m_pool[i];
        // Testing the start first keeps the subtraction from wrapping. A file at 300 with 10
        // blocks covers 300 to 309.
        if (block >= f.location && block - f.location < f.blocks) {
            return true;
        }
    }
    return false;
}

// Looks for a memory file covering the block and copies that part of it from the caller's buffer,
// which must therefore live until the disc is closed. Static files from disk lack the memory flag
// and are left to the library. Files in a WinPE image have no library node, so there the location
// alone decides.
bool CCDBSession::BlockInMemFiles(PtrsList<CDB_STATIC_NODE>& list, uint32_t block,
                                  uint8_t* buffer) {
    for (size_t i = 0; i < list.GetCount(); ++i) {
        CDB_STATIC_NODE* n = list.Get(i);
        const CDB_SESSION_FILE_INFO& f = n->info;
        if (!n->folder && f.memory && f.data && f.size && (f.node != 0 || m_winpe) &&
            block >= f.location && block - f.location < BlocksOf(f.size, m_blockSize)) {
            const uint64_t offset = uint64_t{block - f.location} * m_blockSize;
            // The last block is usually only partly used: a file of 5000 bytes takes three blocks
            // of 2048, and the third holds 904 bytes followed by zeros.
            const uint64_t n2 = std::min<uint64_t>(m_blockSize, f.size - offset);
            std::memset(buffer, 0, m_blockSize);
            std::memcpy(buffer, static_cast<const uint8_t*>(f.data) + offset, n2);
            return true;
        }
        if (BlockInMemFiles(n->children, block, buffer)) {
            return true;
        }
    }
    return false;
}

// Gives the content of one block of the finished disc. Memory files come before the library
// because the library was told their size but not their data. Pool blocks read as zeros: the
// archive's real data never passes through here, so this serves only the room that no volume has
// filled.
uint32_t CCDBSession::ImageBlock(uint32_t block, uint8_t* buffer) {
    if (BlockInFiles(block)) {
        std::memset(buffer, 0, m_blockSize);
        return 0;
    }
    // A WinPE image takes no static tree: its nodes have no place there.
    if (BlockInMemFiles(m_memory, block, buffer) ||
        (!m_winpe && BlockInMemFiles(m_static, block, buffer))) {
        return 0;
    }
    if (m_winpe) {
        std::memset(buffer, 0, m_blockSize);
        return winpe_read(m_winpeImage, buffer, block, 1) == 0 ? 0 : kCdbInternal;
    }
    return static_cast<uint32_t>(cdbGetImageData(m_fs, static_cast<int>(block), buffer));
}

// Writes the image from the current position up to and including target. With 5000 bytes written
// and 2048-byte blocks, 1144 zeros complete block 2; for target 9 it then writes blocks 3 to 9. If
// the output is already past target, only the padding is done.
uint32_t CCDBSession::FillBlocksUpTo(uint32_t target, bool announce, bool closeTime) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[m_blockSize]());
    if (!block) {
        return kCdbNoMemory;
    }
    // A volume may end in the middle of a block. Without the padding all later blocks would be
    // shifted against the places in the directory. The buffer is still all zeros at this point.
    const uint64_t tail = m_written % m_blockSize;
    if (tail != 0) {
        const uint32_t r = WriteData(block.get(), static_cast<uint32_t>(m_blockSize - tail));
        if (r != 0) {
            return r;
        }
    }
    uint64_t current = m_written / m_blockSize;
    const uint64_t start = current;
    const uint64_t todo = target >= current ? target - current : 0;
    if (announce) {
        // Tells the callback how many MiB are to come: 256000 blocks of 2048 bytes give 500. The
        // 64-bit product can't overflow on a large disc.
        uint32_t mib = static_cast<uint32_t>((uint64_t{m_blockSize} / 1024 * todo) / 1024);
        Event(14, &mib, nullptr);
    }
    // A value no percentage can have, so the first block always leads to a report.
    uint32_t last = 101;
    while (current <= target) {
        uint32_t r = ImageBlock(static_cast<uint32_t>(current), block.get());
        if (r == 0) {
            r = WriteData(block.get(), m_blockSize);
        }
        if (r != 0) {
            return r;
        }
        ++current;
        uint32_t percent = 100;
        if (start < target && todo != 0) {
            percent =
                static_cast<uint32_t>(std::min<uint64_t>(100, (current - start) * 100 / todo));
        }
        // Reports only when the percentage changes, not for each block. An answer other than 0
        // cancels the burn: CloseSession then fills nothing more and deletes a ".part" file. The
        // second event pointer is set only while the disc is closing, so the callback can tell the
        // two phases apart.
        if (percent != last) {
            last = percent;
            if (Event(15, &percent, closeTime ? &percent : nullptr) != 0) {
                m_cancelled = 1;
                Event(16, nullptr, nullptr);
                if (!m_imageFile) {
                    Drive()->abort();
                }
                return kCdbAborted;
            }
        }
    }
    return 0;
}

// Writes the files whose content is known only at the end of the burn. For each it fills up to the
// file's start, lets event 8 write the content through a temporary volume bound to this session,
// and fills the rest of the file's blocks from the image.
uint32_t CCDBSession::FillOncloseFiles() {
    for (size_t i = 0; i < m_onclose.GetCount(); ++i) {
        CDB_SESSION_FILE_INFO& f = m_onclose.Get(i)->info;
        const uint32_t blocks = BlocksOf(f.size, m_blockSize);
        const uint32_t lastBlock = f.location + (blocks ? blocks - 1 : 0);
        // The output goes strictly forward: a file it has passed already
        // cannot get its content any more.
        if (uint64_t{f.location} * m_blockSize < m_written) {
            return kCdbInternal;
        }
        uint32_t r = f.location != 0 ? FillBlocksUpTo(f.location - 1, false, true) : 0;
        if (r != 0) {
            return r;
        }
        CCDBFile file(m_burner);
        file.BindSession(this);
        // Holds the callback to the size the file was added with; a longer content would run into
        // the blocks that follow.
        file.SetLimit(f.size);
        Event(8, const_cast<void*>(f.data), &file);
        // The answer to event 8 isn't used. The volume keeps the first write error, so a failure
        // the callback doesn't pass on still ends the burn.
        if (file.m_error != 0) {
            return file.m_error;
        }
        r = FillBlocksUpTo(lastBlock, false, true);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Marks the session and stops a real drive, but frees nothing. The object stays in g_pSession
// until CloseSession runs, which skips the filling because of the mark and drops an unfinished
// image file.
uint32_t CCDBSession::CancelSession() {
    m_cancelled = 1;
    if (!m_imageFile && m_open && Drive()) {
        Drive()->abort();
        Drive()->release(m_burner);
    }
    return 0;
}

// Returns the library's own view of a block, without the memory files' content that ImageBlock
// adds. It works only between the making of the file system in FormFS and the end of CloseSession.
uint32_t CCDBSession::GetImageData(uint32_t block, void* buffer) {
    if (m_fs == 0) {
        return kCdbBadParam;
    }
    return static_cast<uint32_t>(cdbGetImageData(m_fs, static_cast<int>(block), buffer));
}

// Lets go of the drive or the image file, whichever was used. It depends on m_imageFile and
// m_burner, so CloseSession must call it before resetting them.
void CCDBSession::ReleaseOutput() {
    if (m_imageFile) {
        if (m_iso >= 0) {
            utf8_close(m_iso);
            m_iso = -1;
        }
    } else if (Drive()) {
        Drive()->closeFile();
        Drive()->closeSession();
        Drive()->release(m_burner);
    }
}

// Finishes the disc: fills up to the last needed block, writes the on-close files, flushes, frees
// the image and releases the output. It returns the first failure but still cleans up after one. A
// second call does nothing because m_open is cleared, so the destructor may call it again.
uint32_t CCDBSession::CloseSession() {
    if (!m_open) {
        return 0;
    }
    Event(7, nullptr, nullptr);
    uint32_t result = 0;
    if (!m_cancelled && m_formed && m_imageFile && m_iso < 0) {
        // A session without pool makes its image file only now.
        result = CreateISOFile();
    }
    if (result == 0 && !m_cancelled && m_formed) {
        bool entire = g_sessionArchive && g_sessionArchive->BurnEntireDisc();
        if (t_Layout__* layout = CModelRoot::GetLayout()) {
            entire = entire || GetLayoutKeyValue(layout, kLayoutBurnEntireDisc) != 0;
        }
        if (m_pool != nullptr && m_poolCount != 0) {
            // m_poolIndex counts the closed pool files, so after 3 of them the last used one is
            // index 2; with none closed, file 0 is taken. A request for the entire disc goes on to
            // the last pool file, and its unused room is written as zeros.
            uint32_t lastFile = entire ? m_poolCount - 1 : (m_poolIndex ? m_poolIndex - 1 : 0);
            if (lastFile >= m_poolCount) {
                lastFile = m_poolCount - 1;
            }
            const CDB_SESSION_FILE_INFO& f = m_pool[lastFile];
            result = FillBlocksUpTo(f.location + f.blocks - 1, true, true);
        } else if (m_imageSize != 0) {
            // Without a pool the disc ends with the image.
            result = FillBlocksUpTo(m_imageSize - 1, true, true);
        }
        if (result == 0) {
            result = FillOncloseFiles();
        }
        // A failed on-close file fails the burn; what was written still goes out.
        const uint32_t flushed = Flush();
        if (result == 0) {
            result = flushed;
        }
        // Picks up a write error that was returned earlier in the burn but not acted on, so the
        // disc isn't reported as good.
        if (result == 0) {
            result = m_writeFailure;
        }
        if (result == 0 && m_imageFile) {
            result = CompleteISOFile();
        }
    } else if (m_cancelled && !m_imageFile && Drive()) {
        Drive()->abort();
    }
    // The image sources may be freed only now, as the filling above read its blocks from them.
    if (m_winpeImage) {
        winpe_close(m_winpeImage);
        m_winpeImage = nullptr;
    }
    if (m_fs) {
        cdbDestroyFileSystem(&m_fs);
        m_root = 0;
    }
    if (m_imageFile && m_iso >= 0) {
        // The file gets its final name only if all went well; otherwise the ".part" file is
        // deleted.
        const uint32_t r = FinishISOFile(result == 0 && m_formed && !m_cancelled);
        if (result == 0) {
            result = r;
        }
    }
    // A disc whose image was never formed was not burnt.
    if (result == 0 && (m_formed || m_cancelled)) {
        Event(9, nullptr, nullptr);
    }
    ReleaseOutput();
    m_imageFile = 0;
    m_burner = 0xFF;
    m_open = 0;
    m_formed = false;
    m_burnerInfo = {};
    m_mediaInfo = {};
    m_usableBlocks = m_freeBlocks = m_imageSize = 0;
    m_writeFailure = 0;
    delete[] m_pool;
    m_pool = nullptr;
    m_poolCount = 0;
    // Counted for each session that was open, whether its burn worked or not.
    ++g_CurrentDiskNumber;
    // Moves the name counter to the first pool file of the next disc, skipping pool files this
    // disc didn't use. With 8 files planned and 5 used, the next disc's files start at "008", and
    // the counter must stand at 8 too.
    g_curn = g_splitExtention;
    return result;
}

// Registers a file whose data stays in the caller's memory. It goes under the given parent or,
// without one, into the memory list. A file larger than the free count is refused here, while
// AddNode lets it pass.
uint32_t CCDBSession::AddMemoryFile(const void* data, uint32_t size, const char* name, uint32_t tag,
                                    CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node,
                                    const char* longName, const uint8_t* su1, const uint8_t* su2) {
    // A file added once the image is built has no place in it.
    if (m_formed || name == nullptr || (data == nullptr && size != 0)) {
        return kCdbBadParam;
    }
    const uint32_t blocks = BlocksOf(size, m_blockSize);
    if (blocks > m_freeBlocks) {
        return kCdbBadParam;
    }
    m_freeBlocks -= blocks;
    auto* n = new CDB_STATIC_NODE;
    n->tag = tag;
    n->info.SetName(name);
    n->info.longName = longName ? longName : name;
    n->info.size = size;
    n->info.blocks = blocks;
    n->info.systemUse1 = su1;
    n->info.systemUse2 = su2;
    n->info.memory = 1;
    n->info.data = data;
    if (parent) {
        parent->children.AddTail(n);
    } else {
        m_memory.AddTail(n);
    }
    if (node) {
        *node = n;
    }
    return 0;
}

uint32_t CCDBSession::AddOncloseFile(void* context, const char* name, uint32_t size,
                                     CDB_STATIC_NODE** node) {
    if (m_formed || name == nullptr) {
        return kCdbBadParam;
    }
    const uint32_t blocks = BlocksOf(size, m_blockSize);
    if (blocks > m_freeBlocks) {
        return kCdbBadParam;
    }
    m_freeBlocks -= blocks;
    auto* n = new CDB_STATIC_NODE;
    n->info.SetName(name);
    n->info.longName = name;
    n->info.size = size;
    n->info.blocks = blocks;
    // The context is kept in the data field and comes back as the first pointer of event 8. The
    // memory flag isn't set, so BlockInMemFiles never reads it as file content.
    n->info.data = context;
    m_onclose.AddTail(n);
    if (node) {
        *node = n;
    }
    return 0;
}

// Adds a file or folder to the static tree. With a local path a file's size is taken from the
// disk, not from the caller, and a path that doesn't exist fails at once instead of later in the
// build.
uint32_t CCDBSession::AddNode(uint32_t folder, uint32_t tag, const char* name,
                              const char* localPath, uint32_t size, CDB_STATIC_NODE* parent,
                              CDB_STATIC_NODE** node, const char* longName, const uint8_t* su1,
                              const uint8_t* su2) {
    if (node) {
        *node = nullptr;
    }
    if (m_formed || name == nullptr) {
        return kCdbBadParam;
    }
    if (localPath != nullptr) {
        struct stat st {};
        if (::stat(localPath, &st) != 0) {
            return kCdbCannotOpen;
        }
        if (!folder) {
            size = static_cast<uint32_t>(std::min<uint64_t>(st.st_size, UINT32_MAX));
        }
    }
    const uint32_t blocks = folder ? 0 : BlocksOf(size, m_blockSize);
    // The count stops at 0 instead of refusing the file. It is only an estimate: FormRockRidge
    // works it out again from the built image and fails there if the files don't fit.
    m_freeBlocks = blocks > m_freeBlocks ? 0 : m_freeBlocks - blocks;
    auto* n = new CDB_STATIC_NODE;
    n->folder = folder ? 1 : 0;
    n->tag = tag;
    n->info.SetName(name);
    n->info.longName = longName ? longName : name;
    n->info.SetDiskPlacement(localPath);
    n->info.size = folder ? 0 : size;
    n->info.blocks = blocks;
    n->info.systemUse1 = su1;
    n->info.systemUse2 = su2;
    if (parent) {
        parent->children.AddTail(n);
    } else {
        m_static.AddTail(n);
    }
    if (node) {
        *node = n;
    }
    return 0;
}

// Only notes the file and its two parameters, because the library node doesn't exist until the
// tree is built; AddBootImages passes them on then. No node means no boot image and isn't an
// error.
uint32_t CCDBSession::AddBootImage(CDB_STATIC_NODE* node, uint32_t parameter1,
                                   uint32_t parameter2) {
    if (node == nullptr) {
        return 0;
    }
    if (m_formed || node->folder) {
        return kCdbBadParam;
    }
    auto* b = new CDB_BOOT_IMAGE;
    b->parameter1 = parameter1;
    b->parameter2 = parameter2;
    b->node = node;
    m_boot.AddTail(b);
    return 0;
}

// The volume file.

CCDBFile::~CCDBFile() {
    // A volume closed earlier has no open node, so the disc isn't advanced twice. If the session
    // is already gone there is nothing to finish.
    if (IsOpen() && g_pSession != nullptr) {
        const uint32_t r = Finish();
        if (r != 0 && g_cdbCloseFailure == 0) {
            g_cdbCloseFailure = r;
        }
    }
}

// Gives up the volume's place in the pool and, if it was the last one on the disc, closes and
// deletes the whole session. The next OpenCreateFile then finds g_pSession null and starts the
// next disc. g_pSession must not be null on entry.
uint32_t CCDBFile::Finish() {
    m_node = kNoNode;
    CCDBSession* s = g_pSession;
    bool last = false;
    s->CloseFile(&last);
    if (!last) {
        return 0;
    }
    const uint32_t r = s->CloseSession();
    g_pSession = nullptr;
    delete s;
    return r;
}

// The first volume of a disc opens and forms the session; later ones just take the next pool file.
// The path names the disc's pool files when the disc is formed. A session that fails stays in
// g_pSession until CDB_CloseSessions ends it.
uint32_t CCDBFile::OpenCreateFile(const char* path, uint32_t, uint32_t, uint32_t) {
    if (path == nullptr || IsOpen()) {
        return kCdbBadParam;
    }
    if (g_pSession == nullptr) {
        g_pSession = new CCDBSession(1);
    }
    CCDBSession* s = g_pSession;
    if (!s->IsOpen()) {
        uint32_t r = s->OpenSession(m_burner);
        if (r == 0) {
            r = s->FormFS(path);
        }
        if (r != 0) {
            return r;
        }
    }
    uint64_t node = 0;
    uint64_t size = 0;
    const uint32_t r = s->OpenFile(path, &node, &size);
    if (r != 0) {
        return r;
    }
    m_node = node;
    m_fileSize = size;
    m_limit = size;
    m_written = 0;
    return 0;
}

uint32_t CCDBFile::CloseFile() {
    if (!IsOpen() || g_pSession == nullptr) {
        return 0;
    }
    return Finish();
}

uint32_t CCDBFile::WriteFile(const void* buffer, uint32_t n) {
    // A volume made for an on-close file carries its session with it; ordinary volumes use the
    // global one.
    CCDBSession* s = m_session ? m_session : g_pSession;
    // A volume that is neither open nor an on-close file's writer has no
    // place in the output.
    if (s == nullptr || (!IsOpen() && m_session == nullptr)) {
        return kCdbInternal;
    }
    // Past its room the file would write over the files after it.
    if (m_written + n > m_limit) {
        if (m_error == 0) {
            m_error = kCdbFileIo;
        }
        return kCdbFileIo;
    }
    const uint32_t r = s->WriteData(buffer, n);
    m_written += n;
    if (r != 0 && m_error == 0) {
        m_error = r;
    }
    return r;
}

uint32_t CCDBFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t at) {
    // Discs are written strictly forward, so a position is accepted only if it is exactly where
    // the volume already stands.
    if (at != m_written) {
        return kNaFail;
    }
    return WriteFile(buffer, n);
}

// The count is all or nothing: after a failure it is 0, even if part of the data went out.
uint32_t CCDBFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t at, uint32_t* count) {
    const uint32_t r = WriteFileEx(buffer, n, at);
    if (count) {
        *count = r == 0 ? n : 0;
    }
    return r;
}

// The C functions over the current session.

CCDBSession* g_pSession = nullptr;
uint32_t g_splitExtention = 0;
uint32_t g_curn = 0;
uint32_t g_speedLevel = 0;

namespace {
char g_currentName[4096];
}

extern "C" {

uint32_t CDB_GetBurnerID(void) {
    return 0;
}

// Both pointers are kept as given, so the archive must stay alive until they are replaced or until
// CDB_CloseSessions clears them.
uint32_t CDB_SetSessionCallback(CDB_SESSION_CALLBACK callback, CdbBurnArchive* archive) {
    g_sessionCallback = callback;
    g_sessionArchive = archive;
    return 0;
}

uint32_t CDB_IsSessionCallbackEmpty(void) {
    return g_sessionCallback == nullptr ? 1 : 0;
}

uint32_t CDB_GetCurrentDiskNum(void) {
    return g_CurrentDiskNumber;
}

uint32_t CDB_ResetCurrentDiskNumber(void) {
    g_CurrentDiskNumber = 0;
    return 0;
}

CNAFile* CDB_CreateFile(uint8_t burner, uint32_t speedLevel) {
    // Only noted here; OpenSession applies it when the volume's disc is opened.
    g_speedLevel = speedLevel;
    return new (std::nothrow) CCDBFile(burner);
}

uint32_t CDB_GetNextSplitName(char* name, uint32_t* disc) {
    if (g_pSession == nullptr) {
        return kCdbAborted;
    }
    if (name == nullptr) {
        return kCdbBadParam;
    }
    if (disc) {
        *disc = g_CurrentDiskNumber;
    }
    std::string text = name;
    // The name is changed in place: a fourth digit would not fit.
    if (!CdbReplaceExtension(&text, 1)) {
        return 0;
    }
    // Three hexadecimal digits end at FFF. The check comes before the counter moves, so a refused
    // call uses up no name.
    if (g_curn + 1 > 0xFFF) {
        return kCdbBadParam;
    }
    ++g_curn;
    CdbReplaceExtension(&text, g_curn);
    // Copies without the terminator: the new extension is as long as the old one, so the
    // terminator already in the caller's buffer is still in the right place.
    std::memcpy(name, text.data(), text.size());
    // g_splitExtention is one past this disc's last pool file. With files 0 to 7 it is 8, so the
    // name "008" belongs to the next disc.
    if (disc && g_curn == g_splitExtention) {
        *disc = g_CurrentDiskNumber + 1;
    }
    return 0;
}

// With a session, gives the name of the current pool file, or the text "NULL" if there is none.
// Without one, it works out the name the next disc's first pool file will get, without using it
// up. That result lies in a shared buffer which the next such call overwrites.
const char* CDB_GetCurrentFileName(const char* name) {
    if (g_pSession != nullptr) {
        const CDB_SESSION_FILE_INFO* f = g_pSession->PoolFile(g_pSession->PoolIndex());
        return f ? f->name.c_str() : "NULL";
    }
    std::string text = name ? name : "";
    CdbReplaceExtension(&text, g_splitExtention);
    std::snprintf(g_currentName, sizeof g_currentName, "%s", text.c_str());
    return g_currentName;
}

uint32_t CDB_AddMemoryFile(const void* data, uint32_t size, const char* name, uint32_t tag,
                           CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node, const char* longName,
                           const uint8_t* systemUse1, const uint8_t* systemUse2) {
    if (g_pSession == nullptr) {
        return kCdbBadParam;
    }
    return g_pSession->AddMemoryFile(data, size, name, tag, parent, node, longName, systemUse1,
                                     systemUse2);
}

uint32_t CDB_AddOncloseFile(void* context, const char* name, uint32_t size,
                            CDB_STATIC_NODE** node) {
    if (g_pSession == nullptr) {
        return kCdbBadParam;
    }
    return g_pSession->AddOncloseFile(context, name, size, node);
}

uint32_t CDB_AddNode(uint32_t folder, uint32_t tag, const char* name, const char* localPath,
                     uint32_t size, CDB_STATIC_NODE* parent, CDB_STATIC_NODE** node,
                     const char* longName, const uint8_t* systemUse1, const uint8_t* systemUse2) {
    // Cleared here as well, because without a session the method that clears it is never reached.
    if (node) {
        *node = nullptr;
    }
    if (g_pSession == nullptr) {
        return kCdbBadParam;
    }
    return g_pSession->AddNode(folder, tag, name, localPath, size, parent, node, longName,
                               systemUse1, systemUse2);
}

uint32_t CDB_AddBootImage(CDB_STATIC_NODE* node, uint32_t parameter1, uint32_t parameter2) {
    if (node == nullptr) {
        return 0;
    }
    if (g_pSession == nullptr) {
        return kCdbBadParam;
    }
    return g_pSession->AddBootImage(node, parameter1, parameter2);
}

uint32_t CDB_GetImageData(uint32_t block, void* buffer) {
    if (g_pSession == nullptr || buffer == nullptr) {
        return kCdbBadParam;
    }
    return g_pSession->GetImageData(block, buffer);
}

// Returns 1 on success and 0 on failure, the reverse of the result codes around it. The node must
// already be in the library's tree, which happens while the disc is formed.
uint32_t CDB_GetDirEntryOffset(CDB_STATIC_NODE* node, uint32_t* sectionBlock,
                               uint32_t* byteOffset) {
    if (node == nullptr || node->info.node == 0 || sectionBlock == nullptr ||
        byteOffset == nullptr) {
        return 0;
    }
    return cdbGetNodeDirEntryOffset(node->info.node, sectionBlock, byteOffset) == 0 ? 1 : 0;
}

// Burns a complete disc in one call, with no archive volumes on it. The callback adds the files
// during event 3, and CloseSession writes the whole image. If opening or forming fails, the
// session stays in place for CDB_CloseSessions, and another start before that gets kCdbInternal.
uint32_t CDB_StartSessionWithoutPool(uint8_t burner, uint32_t speedLevel,
                                     const char* archiveFileName) {
    if (g_pSession != nullptr) {
        return kCdbInternal;
    }
    g_speedLevel = speedLevel;
    auto* s = new CCDBSession(0);
    g_pSession = s;
    uint32_t r = s->OpenSession(burner);
    if (r == 0) {
        r = s->FormFS(archiveFileName);
    }
    if (r != 0) {
        return r;
    }
    r = s->CloseSession();
    delete s;
    g_pSession = nullptr;
    g_sessionCallback = nullptr;
    g_sessionArchive = nullptr;
    g_splitExtention = 0;
    g_curn = 0;
    g_CurrentDiskNumber = 0;
    return r;
}

uint32_t CDB_CancelSession(void) {
    if (g_pSession != nullptr) {
        g_pSession->CancelSession();
    }
    return 0;
}

// Ends the burn, usually with a last disc whose pool wasn't used up and which no volume has
// therefore closed. The name counters go back to 0 so the next archive starts with "VBF" again;
// the disc number is kept unless a reset is asked for.
uint32_t CDB_CloseSessions(uint32_t resetDiskNumber) {
    uint32_t r = 0;
    if (CCDBSession* s = g_pSession) {
        r = s->CloseSession();
        g_pSession = nullptr;
        delete s;
    }
    g_sessionCallback = nullptr;
    g_sessionArchive = nullptr;
    g_splitExtention = 0;
    g_curn = 0;
    if (resetDiskNumber) {
        g_CurrentDiskNumber = 0;
    }
    // The result of closing this session comes first; only if it is 0 does a failure saved by a
    // volume's destructor show through.
    if (r == 0) {
        r = g_cdbCloseFailure;
    }
    g_cdbCloseFailure = 0;
    return r;
}

uint32_t CDB_EjectDisc(void) {
    return kCdbCannotEject;
}

}  // extern "C"
