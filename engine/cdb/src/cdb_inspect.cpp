// The exported inspection functions: which volume descriptors an image or a
// disc track holds, its volume identifier, the import of its tree into an
// image being built, and the extraction of one file of such a tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_core.h"
#include "cdb/src/ccdb_disc_data_reader.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_image_handles.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/cdb";
// An extraction moves this many blocks at a time and calls the caller's callback once after each
// piece, so a 45-block file goes out as 20, 20 and 5 blocks with the callback seeing 20, 40 and
// 45.
constexpr unsigned int kPieceBlocks = 20;
// ISO 9660 leaves the first 16 blocks of a volume to the system, so its descriptors start at block
// 16. Both ends are included in a scan, which makes five blocks.
constexpr unsigned int kFirstDescriptor = 16;
constexpr unsigned int kLastDescriptor = 20;

// Gate of the exported functions below: it tests the flag that OsWrap_Init sets and OsWrap_Done
// clears. It only logs, so the caller itself must return CDB_WRONG_STATE on false.
bool Started(const char* function) {
    if (OsWrap_GetIsInitialized()) {
        return true;
    }
    CDB_LOG(
        "%s(): EXITing with failure, library was NOT initialized properly, status %ld ( 0x%X "
        ")\n",
        function, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
    return false;
}

// Hands the status back so that a caller can log and leave in one return statement.
int OutOfMemory(const char* function) {
    CDB_LOG("%s(): Out of memory. EXITing with failure, status %ld ( 0x%X)\n", function,
            Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
    return CDB_NO_MEMORY;
}

// Releases a data reader on every way out.
class ReaderHold {
public:
    // Takes over the reference the caller got from new and adds none of its own, so the caller
    // must not release the reader as well. A null pointer may be held; CheckReader is what turns
    // it into a status.
    explicit ReaderHold(Ccdb_BaseDataReader* reader) : m_reader(reader) {}
    ~ReaderHold() {
        if (m_reader != nullptr) {
            m_reader->Release();
        }
    }
    ReaderHold(const ReaderHold&) = delete;
    ReaderHold& operator=(const ReaderHold&) = delete;
    Ccdb_BaseDataReader* Get() const { return m_reader; }

private:
    Ccdb_BaseDataReader* m_reader;
};

// 0 when the reader may be used; else the logged status.
int CheckReader(const char* function, Ccdb_BaseDataReader* reader) {
    if (reader == nullptr) {
        return OutOfMemory(function);
    }
    const int status = static_cast<int>(reader->GetInitStatus());
    if (status != 0) {
        CDB_LOG(
            "%s(): Disc data reader was not initialized successfully. EXITing with failure, "
            "status %ld ( 0x%X)\n",
            function, Ld(status), Hx(status));
    }
    return status;
}

// The drive's disc reader and its track count. status is 0 when both are
// there, else the status of the step that failed: a reader's failure is
// logged here, a count's is left to the caller (countFailed).
struct OpenDisc {
    // The body runs after the defaults of count, status and countFailed are in place, so a reader
    // that fails leaves count at 0 and countFailed false. That lets a caller log a count failure
    // without logging a reader failure twice.
    OpenDisc(const char* function, unsigned char drive) : reader(new Ccdb_DiscDataReader(drive)) {
        status = CheckReader(function, reader.Get());
        if (status == 0) {
            status = reader.Get()->GetTrackCount(&count);
            countFailed = status != 0;
        }
    }
    Ccdb_BaseDataReader* Get() const { return reader.Get(); }

    ReaderHold reader;
    unsigned int count = 0;
    int status = 0;
    bool countFailed = false;
};

// Reads blocks first + 16 to first + 20 into block until visit, given each,
// says it has found what it looks for.
template <typename Visit>
int ScanDescriptors(const char* function, Ccdb_BaseDataReader* reader, unsigned int first,
                    unsigned char* block, Visit visit) {
    // One failed read fails the whole scan, even when earlier blocks were recognised. When visit
    // stops the scan, block still holds the descriptor that stopped it, which
    // cdbGetVolumeIdentifier relies on.
    for (unsigned int i = kFirstDescriptor; i <= kLastDescriptor; ++i) {
        const int status = reader->GetData(first + i, block, nullptr);
        if (status != 0) {
            CDB_LOG("%s(): EXITing with failure, GetData failed with status = %d ( 0x%X )\n",
                    function, status, Hx(status));
            return status;
        }
        if (visit(block)) {
            break;
        }
    }
    return 0;
}

// The flags start at 0 and Classify only raises them, so one object gathers the findings of
// several blocks and a disc with both ISO 9660 and UDF ends with both marked.
struct DescriptorFlags {
    int primary = 0;
    int supplementary = 0;
    int udf = 0;
    int bootRecord = 0;
};

// Byte 0 of a descriptor is its type and the five bytes after it are the standard's identifier.
// Other types under CD001, such as the terminator 255, raise no flag.
void Classify(const unsigned char* block, DescriptorFlags* flags) {
    if (std::memcmp(block + 1, "CD001", 5) == 0) {
        switch (block[0]) {
            case 0:
                flags->bootRecord = 1;
                break;
            case 1:
                flags->primary = 1;
                break;
            case 2:
                flags->supplementary = 1;
                break;
            default:
                break;
        }
        return;
    }
    // Four characters are compared, not five, so the closing digit is left open: NSR02 and NSR03
    // both count as UDF. Any one of the three identifiers is enough.
    if (block[0] == 0 &&
        (std::memcmp(block + 1, "BEA0", 4) == 0 || std::memcmp(block + 1, "NSR0", 4) == 0 ||
         std::memcmp(block + 1, "TEA0", 4) == 0)) {
        flags->udf = 1;
    }
}

// Reads blocks first + 16 to first + 20 and classifies them.
int ReadDescriptors(const char* function, Ccdb_BaseDataReader* reader, unsigned int first,
                    DescriptorFlags* flags) {
    Ccdb_MemoryManager buffer(static_cast<int>(kCdbBlockSize));
    auto* block = buffer.GetPUCHARData();
    if (block == nullptr) {
        return OutOfMemory(function);
    }
    // The visitor answers false each time so that all five blocks are read: the kinds of
    // descriptor sit in different blocks, and stopping at the first would hide the later ones.
    return ScanDescriptors(function, reader, first, block, [flags](const unsigned char* read) {
        Classify(read, flags);
        return false;
    });
}

// Each output may be null when the caller has no use for it. The callers come here only after a
// full scan succeeded, so on failure their outputs keep the values they had.
void Store(const DescriptorFlags& flags, int* primary, int* supplementary, int* udf,
           int* bootRecord) {
    if (primary != nullptr) {
        *primary = flags.primary;
    }
    if (supplementary != nullptr) {
        *supplementary = flags.supplementary;
    }
    if (udf != nullptr) {
        *udf = flags.udf;
    }
    if (bootRecord != nullptr) {
        *bootRecord = flags.bootRecord;
    }
}

// A disc's session as the import reads it: one track from block 0 to the
// session's end, whose descriptor blocks 16 to 20 are the session's own. A
// later session's tree names files of the sessions before it by their
// places on the disc, below the session's first block, where a track of
// its own would not reach.
class SessionView : public Ccdb_BaseDataReader {
public:
    // The view takes its own reference, so the disc reader lives at least as long as the view,
    // whatever OpenDisc releases. The end is added up in 64 bits because first + size may not fit
    // in 32.
    SessionView(Ccdb_BaseDataReader* disc, unsigned int first, unsigned int size)
        : m_disc(disc), m_first(first), m_end(uint64_t{first} + size) {
        m_disc->AddRef();
    }
    ~SessionView() override { m_disc->Release(); }

    // Only the descriptor blocks are moved; any other number is already a place on the disc. With
    // a session that starts at block 1000, block 16 reads 1016 and block 20 reads 1020, while
    // block 21 reads 21 and block 1200 reads 1200.
    int GetData(unsigned int block, void* buffer,
                _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override {
        if (block >= kFirstDescriptor && block <= kLastDescriptor) {
            block += m_first;
        }
        return m_disc->GetData(block, buffer, info);
    }
    // The size is the session's end counted from block 0, not the length of the session's own
    // track: first 1000 and size 500 give 1500. The cast loses nothing as long as the sum fits in
    // 32 bits, which cdbImportTrack checks before it builds the view.
    unsigned int GetTrackSizeInLBs(unsigned int track) override {
        return track == 1 ? static_cast<unsigned int>(m_end) : 0;
    }
    // Zero for the one track keeps block numbers absolute; returning the session's start would
    // have it added a second time to the descriptor blocks.
    unsigned int GetTrackFirstLBA(unsigned int) override { return 0; }
    int IsDataTrack(unsigned int track) override { return track == 1 ? 1 : 0; }
    int GetTrackCount(unsigned int* count) override {
        if (count == nullptr) {
            return CDB_INVALID;
        }
        *count = 1;
        return 0;
    }

private:
    Ccdb_BaseDataReader* m_disc;
    unsigned int m_first;
    uint64_t m_end;
};

// Underscores count as padding because OsWrap_DStringToWideString turns the blanks that fill a
// primary descriptor's field into '_'. The 16-bit form keeps its blanks as blanks. An underscore
// that truly ends a name is cut as well.
bool IsTrailing(unsigned short unit) {
    return unit == ' ' || unit == '_';
}

}  // namespace

// Whether track 1 of the drive holds a UDF recognition sequence. A
// rewritable DVD tells its one track from its ISO 9660 descriptor only, so
// one that holds UDF alone lists no track: its track starts at block 0.
int Ccdb_Core::TrackHoldsUdf(unsigned char drive, int* udf) {
    *udf = 0;
    // The output is already 0 at this point, so a caller that gets a failure status finds "no UDF"
    // in it and not a leftover value.
    OpenDisc disc("TrackHoldsUdf", drive);
    if (disc.status != 0) {
        return disc.status;
    }
    DescriptorFlags flags;
    const int status = ReadDescriptors(
        "TrackHoldsUdf", disc.Get(), disc.count >= 1 ? disc.Get()->GetTrackFirstLBA(1) : 0, &flags);
    if (status == 0) {
        *udf = flags.udf;
    }
    return status;
}

extern "C" {

// The image is taken as one volume that starts at block 0, so its blocks 16 to 20 are classified.
// The reader is released on each return through ReaderHold.
int cdbGetImageInfo(const char* path, int* primary, int* supplementary, int* udf, int* bootRecord) {
    const char* function = "cdbGetImageInfo";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    ReaderHold reader(new Ccdb_ImageFileDataReader(path));
    int status = CheckReader(function, reader.Get());
    if (status != 0) {
        return status;
    }
    DescriptorFlags flags;
    status = ReadDescriptors(function, reader.Get(), 0, &flags);
    if (status != 0) {
        return status;
    }
    Store(flags, primary, supplementary, udf, bootRecord);
    return 0;
}

int cdbGetTrackInfo(unsigned char drive, unsigned int track, int* primary, int* supplementary,
                    int* udf, int* bootRecord) {
    const char* function = "cdbGetTrackInfo";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    OpenDisc disc(function, drive);
    // OpenDisc has logged a failed reader itself but leaves a failed count to its caller, hence
    // the separate test before the common return.
    if (disc.countFailed) {
        CDB_LOG(
            "cdbGetTrackInfo(): EXITing with failure, GetTrackCount failed with status = %d ( "
            "0x%X ) \n",
            disc.status, Hx(disc.status));
    }
    if (disc.status != 0) {
        return disc.status;
    }
    const unsigned int count = disc.count;
    // Tracks are numbered from 1. On a disc without tracks the count is 0 and every number is
    // refused here, before a first block is asked for.
    if (track < 1 || track > count) {
        CDB_LOG(
            "cdbGetTrackInfo(): EXITing with failure, p__ULONG__TrackNumber = %d, but "
            "l__ULONG__TrackCount = %d, status = %d ( 0x%X ) \n",
            static_cast<int>(track), static_cast<int>(count), CDB_INVALID, Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    DescriptorFlags flags;
    // Descriptors are looked for relative to the track's start: a track at block 1000 is judged by
    // blocks 1016 to 1020.
    const int status =
        ReadDescriptors(function, disc.Get(), disc.Get()->GetTrackFirstLBA(track), &flags);
    if (status != 0) {
        return status;
    }
    Store(flags, primary, supplementary, udf, bootRecord);
    return 0;
}

int cdbImportImage(uint64_t fileSystemHandle, const char* path, int fromJoliet) {
    const char* function = "cdbImportImage";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    // The handle is resolved before the image is opened, so a bad handle costs no file access.
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    if (cdbi_GetFileSystem(fileSystemHandle, &fileSystem) != 0) {
        CDB_LOG(
            "cdbImportImage(): EXITing with failure, invalid input parameter, status %ld ( "
            "0x%X)\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    ReaderHold reader(new Ccdb_ImageFileDataReader(path));
    int status = CheckReader(function, reader.Get());
    if (status != 0) {
        return status;
    }
    // An image file is read as a disc of one track, so the track number is fixed at 1.
    status = fileSystem->ImportTrack(reader.Get(), 1, fromJoliet, 1);
    if (status != 0) {
        CDB_LOG(
            "cdbImportImage(): l__PCcdb_ISO9660FileSystem->ImportTrack() failed. EXITing with "
            "failure, status %ld ( 0x%X)\n",
            Ld(status), Hx(status));
    }
    return status;
}

int cdbImportTrack(uint64_t fileSystemHandle, unsigned char drive, unsigned int track,
                   int fromJoliet) {
    const char* function = "cdbImportTrack";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    if (cdbi_GetFileSystem(fileSystemHandle, &fileSystem) != 0) {
        CDB_LOG_AT(kSource, function,
                   "cdbImportTrack(): EXITing with failure, invalid input parameter, status %ld "
                   "( 0x%X)\n",
                   Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // The import runs on the ISO 9660 part of the file system, which may be absent: a file system
    // that answers null here can't take a disc's tree.
    Ccdb_ISO9660FileSystem* iso = fileSystem->GetISO9660FileSystem();
    if (iso == nullptr) {
        CDB_LOG_AT(kSource, function,
                   "cdbImportTrack(): GetISO9660 failed. EXITing with failure, invalid input "
                   "parameter, status %ld ( 0x%X)\n",
                   Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    OpenDisc disc(function, drive);
    if (disc.status != 0) {
        return disc.status;
    }
    if (track < 1 || track > disc.count) {
        CDB_LOG_AT(kSource, function,
                   "cdbImportTrack(): EXITing with failure, track %u of %u, status %ld ( 0x%X)\n",
                   track, disc.count, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const unsigned int first = disc.Get()->GetTrackFirstLBA(track);
    const unsigned int size = disc.Get()->GetTrackSizeInLBs(track);
    // SessionView reports its end as a 32-bit size, so a sum beyond that is refused. First
    // 0xFFFFFFF0 with size 0x20 gives 0x100000010, which cut to 32 bits would pass for a session
    // of 16 blocks.
    if (uint64_t{first} + size > 0xFFFFFFFFu) {
        return CDB_INVALID;
    }
    // Declared after disc, so it is destroyed first and gives back its reference to the disc
    // reader while OpenDisc still holds one.
    ReaderHold session(new SessionView(disc.Get(), first, size));
    if (session.Get() == nullptr) {
        return OutOfMemory(function);
    }
    // The track number is 1 whatever the caller asked for, since the view shows the chosen session
    // as its only track.
    const int status = iso->ImportTrack(session.Get(), 1, fromJoliet, 0);
    if (status != 0) {
        CDB_LOG_AT(kSource, function,
                   "cdbImportTrack(): l__PCcdb_ISO9660FileSystem->ImportTrack() failed. EXITing "
                   "with failure, status %ld ( 0x%X)\n",
                   Ld(status), Hx(status));
    }
    return status;
}

// Copies the node's content block by block into a buffer, writes it out in pieces and fixes the
// length at the end. The result is 0, an errno value or a CDB_ status. A run that fails or is
// aborted after the open leaves the partly written file in place.
int cdbExtractFile(uint64_t nodeHandle, const char* path, CDB_CALLBACK callback,
                   const void* context) {
    const char* function = "cdbExtractFile";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_MemoryManager buffer(static_cast<int>(kPieceBlocks * kCdbBlockSize));
    auto* data = buffer.GetPUCHARData();
    if (data == nullptr) {
        CDB_LOG("cdbExtractFile(): EXITing with failure, not enought memory, status %ld ( 0x%X)\n",
                Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    if (nodeHandle == 0 || path == nullptr) {
        CDB_LOG(
            "cdbExtractFile(): EXITing with failure, invalid input parameter, status %ld ( "
            "0x%X)\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_BaseTreeNode* node = nullptr;
    Ccdb_ContentReader* reader = nullptr;
    // An unknown handle and a node without content both leave reader null and so share one failure
    // below.
    if (cdbi_GetNode(nodeHandle, &node) == 0) {
        reader = node->GetContentReader();
    }
    if (reader == nullptr) {
        CDB_LOG(
            "cdbExtractFile(): EXITing with failure, No file reader object found, status %ld ( "
            "0x%X)\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }

    // The output is a new or emptied regular file; a symbolic link in its
    // place is refused rather than followed, and a device or a pipe is not
    // written (without O_NONBLOCK a pipe nobody reads would hold the open).
    _CDB_FILE_HANDLE file = {};
    int fd;
    // A signal may interrupt the open before it has done anything, so EINTR means try again.
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        struct stat st = {};
        // Opening can succeed on a device or on a pipe that has a reader, so the kind is checked
        // on the open descriptor. Checking the path beforehand would leave time for it to change
        // in between.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            // The errno value is set after the close, which could overwrite it, and the common
            // failure branch below takes its status from there.
            fd = -1;
            errno = EINVAL;
        }
    }
    if (fd < 0) {
        // Saved before logging, since the print calls may change errno.
        const int status = errno;
        CDB_LOG(
            "cdbExtractFile(): EXITing with failure, OsWrap_CreateFileEx( %p, <%s>) failed, "
            "status %ld ( 0x%X )\n",
            static_cast<void*>(&file), path, Ld(status), Hx(status));
        return status;
    }
    file.descriptor = fd;
    // The record was zeroed when declared and one byte is held back, so the stored path stays
    // terminated even when a long one is cut.
    std::strncpy(file.path, path, sizeof file.path - 1);

    const unsigned int blocks = reader->GetSizeInLBs();
    unsigned int high = 0;
    const unsigned int low = reader->GetSizeInUCHARs(&high);
    // Bytes used in the last block, or 0 when it is full. The mask needs a block size that is a
    // power of two, and the low word is enough because the high word adds only whole blocks. With
    // 2048-byte blocks a 5000-byte file has a tail of 904.
    const unsigned int tail = low & (kCdbBlockSize - 1);
    int status = 0;
    unsigned int done = 0;
    while (done < blocks && status == 0) {
        // The last piece is whatever remains, so the reads stay within the content and the buffer
        // is never overfilled.
        const unsigned int piece = blocks - done < kPieceBlocks ? blocks - done : kPieceBlocks;
        for (unsigned int i = 0; i < piece && status == 0; ++i) {
            status = reader->GetData(done + i, data + i * kCdbBlockSize, nullptr);
            if (status != 0) {
                CDB_LOG(
                    "cdbExtractFile(): EXITing with failure, l__PCcdb_ContentReader->GetData( "
                    "%ld, %p ) failed, status %ld ( 0x%X )\n",
                    static_cast<long>(done + i), static_cast<void*>(data + i * kCdbBlockSize),
                    Ld(status), Hx(status));
            }
        }
        if (status != 0) {
            break;
        }
        // Only the piece that ends the file is shortened. For 5000 bytes in three blocks of 2048
        // that is 6144 - (2048 - 904) = 5000.
        unsigned int bytes = piece * kCdbBlockSize;
        if (done + piece == blocks && tail != 0) {
            bytes -= kCdbBlockSize - tail;
        }
        // Zeros stay a hole: a sparse file comes out sparse.
        bool zeros = true;
        // The test covers the whole piece, so one nonzero byte anywhere in it has all of it
        // written. It stops at that byte, which keeps the cost low for ordinary data.
        for (unsigned int i = 0; i < bytes && zeros; ++i) {
            zeros = data[i] == 0;
        }
        // Moving the position forward leaves a gap that reads as zeros, because the file was
        // emptied at the open. When the seek succeeds neither branch runs and status stays 0.
        if (zeros && ::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) {
            status = errno;
        } else if (!zeros) {
            status = OsWrap_WriteFile(&file, data, bytes);
        }
        if (status != 0) {
            CDB_LOG(
                "cdbExtractFile(): EXITing with failure, WriteFile() for %ld LB failed, status "
                "%ld ( 0x%X )\n",
                static_cast<long>(done), Ld(status), Hx(status));
            break;
        }
        done += piece;
        // The callback gets the running total of blocks, not the size of the piece, and stops the
        // extraction with any nonzero answer. An answer like that after the final piece still ends
        // in CDB_ABORTED. An empty file has no pieces and so no callback.
        if (callback != nullptr && callback(done, context) != 0) {
            status = CDB_ABORTED;
        }
    }
    if (status == 0) {
        const off_t size = static_cast<off_t>(uint64_t{high} << 32 | low);
        // Seeking past the end doesn't lengthen a file. If the last piece was zeros, the file
        // would stop short without this call; a file of zeros only would stay empty.
        if (::ftruncate(fd, size) != 0) {
            status = errno;
        }
    }
    // The descriptor is closed on success and failure alike. A close error is reported only when
    // nothing failed earlier, so the first cause is the one the caller sees.
    const int closed = OsWrap_DestroyFile(&file);
    return status != 0 ? status : closed;
}

// The buffer needs room for maximum + 1 units, since the sized copies write their terminator after
// up to maximum units. A maximum of 0 is accepted and gives an empty string.
int cdbGetVolumeIdentifier(unsigned char drive, unsigned char track, unsigned short* buffer,
                           int maximum) {
    const char* function = "cdbGetVolumeIdentifier";
    if (!Started(function)) {
        return CDB_WRONG_STATE;
    }
    if (buffer == nullptr || maximum < 0) {
        CDB_LOG(
            "cdbGetVolumeIdentifier(): EXITing with failure, Invalid parameter, status %ld ( 0x%X "
            ")\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    OpenDisc disc(function, drive);
    if (disc.countFailed) {
        CDB_LOG(
            "cdbGetVolumeIdentifier(): l__PCcdb_BaseDataReader->GetTrackCount(...) failed. "
            "EXITing with failure, status %ld ( 0x%X)\n",
            Ld(disc.status), Hx(disc.status));
    }
    if (disc.status != 0) {
        return disc.status;
    }
    const unsigned int count = disc.count;
    // Track 0 is the last; a track the disc lacks would otherwise read the
    // descriptors at the disc's start and name another track's volume.
    const unsigned int number = track == 0 ? count : track;
    // On a disc without tracks, track 0 resolves to 0 and is refused here too.
    if (number < 1 || number > count) {
        CDB_LOG(
            "cdbGetVolumeIdentifier(): EXITing with failure, track %u of %u, status %ld ( 0x%X "
            ")\n",
            number, count, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_MemoryManager blockBuffer(static_cast<int>(kCdbBlockSize));
    auto* block = blockBuffer.GetPUCHARData();
    if (block == nullptr) {
        return CDB_NO_MEMORY;
    }
    int type = 0;
    // The first descriptor of type 1 or 2 in block order wins, and returning true leaves its
    // content in block for the copy below.
    const int status = ScanDescriptors(
        function, disc.Get(), disc.Get()->GetTrackFirstLBA(number), block,
        [&type](const unsigned char* read) {
            if (std::memcmp(read + 1, "CD001", 5) == 0 && (read[0] == 1 || read[0] == 2)) {
                type = read[0];
            }
            return type != 0;
        });
    if (status != 0) {
        return status;
    }
    // Finding no descriptor counts as success and leaves the buffer as it was, so a caller that
    // must tell the cases apart has to clear it first.
    if (type == 0) {
        return 0;
    }
    // The identifier field is 32 bytes (16 units for the 16-bit form); the
    // copies stop at its end.
    unsigned short wide[33] = {};
    if (type == 1) {
        char narrow[33] = {};
        std::memcpy(narrow, block + 40, 32);
        OsWrap_DStringToWideString(wide, narrow);
        OsWrap_WideStringSizedCopy(buffer, wide, static_cast<unsigned int>(maximum));
    } else {
        // The 16-bit form is stored big-endian and copied raw, so the copy to the buffer swaps
        // each unit: on a little-endian host the bytes 00 41 load as 0x4100 and come out as
        // 0x0041, 'A'.
        std::memcpy(wide, block + 40, 32);
        OsWrap_WideStringSizedReversedCopy(buffer, wide, static_cast<unsigned int>(maximum));
    }
    unsigned int length = OsWrap_WideStringLength(buffer);
    // Cuts the field's padding, so "DATA" followed by 28 blanks comes back as "DATA". The first
    // unit is kept in any case, so a field of blanks gives one unit and not an empty string.
    while (length > 1 && IsTrailing(buffer[length - 1])) {
        buffer[--length] = 0;
    }
    return 0;
}

}  // extern "C"
