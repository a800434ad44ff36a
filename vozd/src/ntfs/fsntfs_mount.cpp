// The volume's mount: boot sector, geometry, the system files read at
// mount, the root directory, the teardown.
#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

// LoadLog compares the first four bytes of $LogFile with this value and its byte-swapped twin
// below. A match in either order means the file already holds this driver's own journal, so the
// NTFS log reader is skipped.
constexpr uint32_t kLogMagic = 0x4A4E4C78;
constexpr uint32_t kLogMagicSwapped = 0x784C4E4A;
// The two limits cap what SizeFromField accepts for a file record (64 KB) and an index buffer (1
// MB). Buffers are later allocated from these sizes, so a wild boot field is refused before it
// costs memory.
constexpr uint32_t kMaxRecordSize = 0x10000;
constexpr uint32_t kMaxIndexSize = 0x100000;
// A real $AttrDef is 2560 bytes; a larger table is not trusted.
constexpr uint64_t kMaxAttrDefBytes = 0x10000;
constexpr uint32_t kUpcaseBytes = 0x20000;
constexpr uint32_t kAttrBitmapType = 0xB0;

// Tries each exponent up to 25 and returns the one that matches: 512 gives 9, 4096 gives 12. A
// size that matches none also gives 9, so the caller cannot tell it from a real 512 and has to
// check the size itself.
uint8_t Shift(uint64_t size) {
    for (uint8_t b = 0; b <= 25; ++b)
        if ((uint64_t{1} << b) == size)
            return b;
    return 9;
}

// Subtracting one flips the lowest set bit and everything below it, so the AND is zero only when
// one bit was set. Zero would pass that test too and is therefore excluded first.
bool IsPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Bytes of a signed size field (records, index buffers); 0 when invalid.
uint32_t SizeFromField(int8_t v, uint32_t cluster, uint32_t limit) {
    // A positive field counts clusters: 1 with 4096-byte clusters gives 4096 bytes. The product is
    // formed in 64 bits, so it cannot wrap before it is compared with the limit.
    if (v > 0) {
        const uint64_t bytes = uint64_t(uint8_t(v)) * cluster;
        return IsPowerOfTwo(uint8_t(v)) && bytes <= limit ? uint32_t(bytes) : 0;
    }
    // A negative field is a power-of-two exponent, which allows records smaller than a cluster:
    // -10 gives 1 << 10 = 1024 bytes. A field of 0 arrives here as exponent 0 and is refused by
    // the lower bound of 8.
    const int e = -int(v);
    // The upper bound of 31 keeps the 32-bit shift in the return defined; -128 becomes 128 and
    // stops here.
    if (e < 8 || e > 31 || (uint64_t{1} << e) > limit)
        return 0;
    return uint32_t{1} << e;
}

// Widens a plain ASCII literal to 16-bit units for the name lookups. No terminator is written and
// the room in `out` is not checked: "$Reparse" fills an eight-unit buffer exactly, so a longer
// name needs a larger buffer at the caller.
const uint16_t* Name(const char* text, uint16_t* out, uint32_t* length) {
    uint32_t n = 0;
    for (; text[n] != 0; ++n)
        out[n] = uint8_t(text[n]);
    *length = n;
    return out;
}

// The windowed bitmaps need the full memory manager interface, which the
// engine's managers have.
CWndBitmap* NewWindowBitmap(api::IBaseMemoryManager* mm) {
    // A manager without the full interface gives null here, just as a missing object would.
    // Callers report both as kErrNoMemory.
    auto* full = dynamic_cast<api::IMemoryManager*>(mm);
    return full != nullptr ? api::MemNew<CWndBitmap>(mm, full, nullptr) : nullptr;
}

// A system file's record read outside the record cache; destroyed with the
// object.
class TempRecord {
public:
    // The constructor reads nothing. The image is loaded by CheckSystemRecord or by an explicit
    // Init, so Image() and the attributes must not be used before one of them succeeded.
    TempRecord(CFileSystemNtfs* volume, uint32_t number)
        : m_record(new (volume->Memory()) CFileMFTRecord(volume->Memory(), volume, number)) {}
    // Deleted rather than released, because the record was never entered in the cache. An
    // attribute that has to outlive this object must go through Detach first.
    ~TempRecord() { delete m_record; }
    // A copy would delete the same record twice.
    TempRecord(const TempRecord&) = delete;
    TempRecord& operator=(const TempRecord&) = delete;
    CFileMFTRecord* Get() const { return m_record; }

private:
    CFileMFTRecord* m_record;
};

// Loads `number` (when not loaded) and checks its primary name.
Result CheckSystemRecord(CFileMFTRecord* rec, uint32_t number, const char* name,
                         api::IBaseLog* log) {
    // Accepting null here lets callers pass the result of an allocation straight in and have it
    // reported as kErrNoMemory.
    if (rec == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // A record that already has its image is not read again, which lets LoadMFT call this for the
    // $MFT record it initialised itself.
    if (rec->Image() == nullptr) {
        const Result r = rec->Init(number);
        if (r != api::kOk)
            return r;
    }
    // A record that reads correctly may still be a freed one, whose old contents say nothing about
    // the live volume.
    if (!rec->InUse())
        return NTFS_FAIL(log, api::kErrInconsistent);
    uint16_t buf[16];
    uint32_t length = 0;
    Name(name, buf, &length);
    // The name ties the record number to the expected system file. Without it, a sound record read
    // from the wrong place would be used as, say, $Bitmap.
    if (rec->CompareFileName(buf, length) != api::kOk) {
        if (log != nullptr)
            log->Trace(2, 0, "Record r=%x is not %s", number, name);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    return api::kOk;
}

// The unnamed $DATA (or the named one) of a system file; kErrInconsistent
// when it is missing or resident, compressed or sparse where that is not
// allowed.
Result SystemData(CFileMFTRecord* rec, const char* streamName, bool allowResident, CAttribute** out,
                  api::IBaseLog* log) {
    uint16_t buf[16];
    uint32_t length = 0;
    const uint16_t* name = streamName != nullptr ? Name(streamName, buf, &length) : nullptr;
    const Result r = rec->LoadAttributeEx(out, kAttrData, name, length, nullptr, false, 0, 0);
    // To a general caller a missing attribute may be normal; a system file without its data is
    // damage, so the code is changed to kErrInconsistent.
    if (r == api::kErrNotFound)
        return NTFS_FAIL(log, api::kErrInconsistent);
    if (r != api::kOk)
        return r;
    const CAttribute* a = *out;
    // `allowResident` relaxes only the first half of the test. Compressed and sparse streams are
    // refused in both cases, since the callers go on to use the runs as plain clusters. `*out` is
    // already set at this point and still belongs to the record.
    if ((!allowResident && a->IsResident()) || (a->Flags() & (kAttrCompressed | kAttrSparse)) != 0)
        return NTFS_FAIL(log, api::kErrInconsistent);
    return api::kOk;
}

// Takes the cached attribute object out of its file record.
CAttribute* Detach(CFileMFTRecord* rec, CAttribute* a) {
    // The record keeps its cached attributes in two slots. Clearing the one that holds this object
    // ends the record's claim on it, so the caller becomes the owner and later frees it with
    // DeleteAttributeObject.
    if (rec->m_DataAttr == a)
        rec->m_DataAttr = nullptr;
    else if (rec->m_OtherAttr == a)
        rec->m_OtherAttr = nullptr;
    // The record is often a TempRecord that dies at the end of the calling function, so a back
    // pointer to it would dangle.
    a->m_File = nullptr;
    return a;
}

}  // namespace

// Only builds the object; the device is first touched in Init. Null comes back when there is no
// memory manager to allocate from.
CFileSystem* CreateFsNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr)
        return nullptr;
    return new (mm) CFileSystemNtfs(mm, sm, time, log);
}

// ---------------------------------------------------------------------------
// Boot sector

bool CFileSystemNtfs::CheckNTFSBoot(const uint8_t* boot, bool trace) {
    // With `trace` off the log pointer is null, which silences the refusals and the size messages
    // alike. BootSectorSound uses this to test a sector quietly.
    api::IBaseLog* log = trace ? GetLog() : nullptr;
    auto refuse = [&](const char* text) {
        if (log != nullptr)
            log->Trace(4, 2, "%s", text);
        return false;
    };
    if (std::memcmp(boot + ntfs_boot::kOem, "NTFS    ", 8) != 0 &&
        std::memcmp(boot + ntfs_boot::kOem, "BHFS    ", 8) != 0)
        return refuse("NTFS: Invalid boot signature");
    const NtfsBootFields f = LoadNtfsBoot(boot);
    if ((f.bytesPerSector & 0xFF) != 0 || f.bytesPerSector < 512)
        return refuse("NTFS: Invalid sector size");
    if (f.endMarker != 0xAA55)
        return refuse("NTFS: Invalid magic");
    // Zero has to be refused before the divisions by the cluster size below. The largest accepted
    // value, 0x80, makes 64 KB clusters with 512-byte sectors.
    if (f.sectorsPerCluster == 0 || f.sectorsPerCluster > 0x80 ||
        !IsPowerOfTwo(f.sectorsPerCluster))
        return refuse("NTFS: Invalid cluster size");
    const uint64_t spc = f.sectorsPerCluster;
    // The sector count is divided instead of multiplying the cluster number, because a corrupt
    // 64-bit cluster number could wrap in the product and look small.
    if (f.mftLcn >= f.totalSectors / spc) {
        if (log != nullptr)
            log->Trace(4, 2, "NTFS: Invalid MFT zone: %llx * %x >= %llx",
                       static_cast<unsigned long long>(f.mftLcn), unsigned(spc),
                       static_cast<unsigned long long>(f.totalSectors));
        return false;
    }
    if (f.mftMirrLcn >= f.totalSectors / spc)
        return refuse("NTFS: Invalid MFTCopy");
    const uint32_t cluster = uint32_t(spc) * f.bytesPerSector;
    // Zero is SizeFromField's mark for an invalid field. Once this passes, InitFromBoot can repeat
    // the conversion without testing the result.
    if (SizeFromField(f.clustersPerRecord, cluster, kMaxRecordSize) == 0)
        return refuse("NTFS: Invalid MFT record size");
    if (SizeFromField(f.clustersPerIndex, cluster, kMaxIndexSize) == 0)
        return refuse("NTFS: Invalid Index size");
    api::IDeviceRWBlock* dev = GetDevice();
    const uint64_t devBytes = dev != nullptr ? dev->GetNumberOfBytes() : 0;
    // The boot sector's count leaves out the volume's last sector, which holds the backup boot
    // sector, hence the + 1. The product is taken in 128 bits since a 64-bit sector count times
    // the sector size may not fit in 64.
    const unsigned __int128 need =
        (static_cast<unsigned __int128>(f.totalSectors) + 1) * f.bytesPerSector;
    // A short device is only reported here. InitFromBoot turns it into a read-only mount, while
    // BootSectorSound refuses it.
    if (log != nullptr && devBytes != 0 && devBytes < need)
        log->Trace(4, 2, "NTFS: Boot's size of Volume is greater then allowed in RWBlock!!");
    if (log != nullptr) {
        uint32_t h = 0;
        const uint64_t gb = FormatSizeGb(f.totalSectors * f.bytesPerSector, &h);
        log->Trace(4, 2, "Boot is accepted as NTFS of size %u.%02u Gb", unsigned(gb), h);
    }
    return true;
}

namespace {

// Whether `size` bytes at `offset` of the device read as a sound MFT
// record in use inside the first `volume` bytes; with `firstLcn`, also
// as $MFT's own record, whose unnamed $DATA starts at that cluster.
bool ReadsAsMftRecord(api::IDeviceRWBlock* dev, api::IBaseMemoryManager* mm,
                      unsigned __int128 offset, uint32_t size, unsigned __int128 volume,
                      const uint64_t* firstLcn) {
    // The whole record has to lie inside the volume. The caller has already shown that the volume
    // fits the device, so the offset also fits the 64 bits it is narrowed to for the read.
    if (size < 256 || offset + size > volume)
        return false;
    uint8_t* b = static_cast<uint8_t*>(mm->Malloc(size, 0));
    if (b == nullptr)
        return false;
    // Frees the buffer on each of the many returns below.
    struct Freer {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Freer() { mm->Free(p); }
    } freer{mm, b};
    if (dev->ReadBytes(uint64_t(offset), b, size, 0) != api::kOk)
        return false;
    // The fixups put back the sector-end bytes that were replaced when the record was written.
    // They must be undone before any field is read, and a result other than 1 means a torn or
    // foreign record.
    if (size >= ntfs_msh::kStride && CFileSystemNtfs::CorrectFixups(b, size, true) != 1)
        return false;
    // `inUse` bounds the attribute walk below, so it is checked against the buffer size before it
    // is relied on.
    const uint32_t inUse = NtfsLoad32(b, ntfs_rec::kBytesInUse);
    if (NtfsLoad32(b, ntfs_rec::kSignature) != kNtfsSigFile ||
        (NtfsLoad16(b, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) == 0 || inUse > size)
        return false;
    // The mirror's caller passes no cluster: a sound record in use is enough there.
    if (firstLcn == nullptr)
        return true;
    // Walks the attributes from the first one. The condition guarantees that the common header
    // lies inside the used bytes before its type and length are read.
    for (uint32_t a = NtfsLoad16(b, ntfs_rec::kAttrOffset); a + ntfs_attr::kCommonSize <= inUse;) {
        const uint32_t type = NtfsLoad32(b, a + ntfs_attr::kType);
        const uint32_t length = NtfsLoad32(b, a + ntfs_attr::kLength);
        // Attributes are sorted by type, so a type beyond $DATA means the unnamed $DATA is not
        // there. The minimum length makes each step advance, and the maximum keeps the attribute
        // inside the used bytes; `inUse - a` cannot go below zero because of the loop condition.
        if (type == kNtfsEndMarker || type > kAttrData || length < ntfs_attr::kCommonSize ||
            length > inUse - a)
            return false;
        if (type == kAttrData && b[a + ntfs_attr::kNameLength] == 0) {
            // $MFT's data has to be non-resident, and this piece must start at cluster 0 of the
            // file; a later piece would give the wrong first cluster.
            if (b[a + ntfs_attr::kNonResident] == 0 || length < ntfs_attr::kNonResidentSize ||
                NtfsLoad64(b, a + ntfs_attr::kLowestVcn) != 0)
                return false;
            const uint32_t at = a + NtfsLoad16(b, a + ntfs_attr::kPairsOffset);
            if (at >= a + length)
                return false;
            // The first byte of a run holds two sizes: the low half for the run length, the high
            // half for the cluster offset. 0x31 means one length byte and three offset bytes.
            const uint32_t lengthBytes = b[at] & 0xF, offsetBytes = b[at] >> 4;
            // No offset bytes would mean a hole, which cannot hold the first record. The last test
            // keeps the header, length and offset bytes inside the attribute.
            if (lengthBytes == 0 || offsetBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
                at + 1 + lengthBytes + offsetBytes > a + length)
                return false;
            uint64_t lcn = 0;
            // The offset is little-endian and is gathered from its top byte down. For the run 31
            // 40 00 00 0C the offset bytes 00 00 0C give 0x0C, then 0x0C00, then 0x0C0000. The
            // first run's offset counts from zero, so this is the cluster number itself.
            for (uint32_t i = offsetBytes; i-- > 0;)
                lcn = lcn << 8 | b[at + 1 + lengthBytes + i];
            if (offsetBytes < 8 && (b[at + lengthBytes + offsetBytes] & 0x80) != 0)
                return false;  // a negative first cluster
            return lcn == *firstLcn;
        }
        a += length;
    }
    // The attributes ended without an unnamed $DATA, so this is not $MFT's own record.
    return false;
}

}  // namespace

// A stricter test than CheckNTFSBoot: it also wants the jump, the zero fields and a device large
// enough, and then reads the records both cluster numbers point to. A sector that merely looks
// like NTFS fails when no file records are found there.
bool CFileSystemNtfs::BootSectorSound(const uint8_t* boot) {
    using namespace ntfs_boot;
    if (!CheckNTFSBoot(boot, false))
        return false;
    // A short jump over the parameters with its NOP, or a near jump.
    if (!((boot[kJump] == 0xEB && boot[kJump + 2] == 0x90) || boot[kJump] == 0xE9))
        return false;
    // The FAT fields that NTFS keeps zero.
    if (NtfsLoad16(boot, kReservedSectors) != 0 || NtfsLoad16(boot, kUnused2) != 0 ||
        NtfsLoad32(boot, kUnused3) != 0)
        return false;
    // Covers each byte from kUnused1 up to, but not including, the media byte.
    for (size_t i = kUnused1; i < kMedia; ++i)
        if (boot[i] != 0)
            return false;
    const NtfsBootFields f = LoadNtfsBoot(boot);
    // Cluster 0 begins with the boot sector, so neither table can start there, and the mirror is
    // no second copy if it shares $MFT's cluster.
    if (f.mftLcn == 0 || f.mftMirrLcn == 0 || f.mftLcn == f.mftMirrLcn)
        return false;
    api::IDeviceRWBlock* dev = GetDevice();
    if (dev == nullptr)
        return false;
    const unsigned __int128 volume =
        static_cast<unsigned __int128>(f.totalSectors) * f.bytesPerSector;
    // The extra sector is the backup boot sector behind the volume. Here a missing one is a
    // refusal, not just a message.
    if (volume + f.bytesPerSector > dev->GetNumberOfBytes())
        return false;
    const uint32_t cluster = uint32_t(f.sectorsPerCluster) * f.bytesPerSector;
    const uint32_t record = SizeFromField(f.clustersPerRecord, cluster, kMaxRecordSize);
    // $MFT's record must also name this very cluster as its own start, which ties the boot sector
    // to this volume rather than to leftovers of an older one.
    return ReadsAsMftRecord(dev, GetMemMgr(), static_cast<unsigned __int128>(f.mftLcn) * cluster,
                            record, volume, &f.mftLcn) &&
           ReadsAsMftRecord(dev, GetMemMgr(),
                            static_cast<unsigned __int128>(f.mftMirrLcn) * cluster, record, volume,
                            nullptr);
}

// Compares a boot sector with the geometry the mount is running on, without reading the device. It
// relies on InitFromBoot and the loaders having filled the members.
bool CFileSystemNtfs::BootMatchesMount(const uint8_t* boot) {
    const NtfsBootFields f = LoadNtfsBoot(boot);
    const uint32_t cluster = uint32_t(f.sectorsPerCluster) * f.bytesPerSector;
    // All sizes are compared after conversion, so two encodings of one size count as equal: with
    // 4096-byte clusters, 1 and -12 both mean 4096.
    if (f.bytesPerSector != m_SectorSize || cluster != m_ClusterSize ||
        f.totalSectors != m_VolumeBytes >> m_SectorBits ||
        SizeFromField(f.clustersPerRecord, cluster, kMaxRecordSize) != m_RecordSize ||
        SizeFromField(f.clustersPerIndex, cluster, kMaxIndexSize) != m_IndexSize)
        return false;
    // The clusters $MFT and $MFTMirr start at, as the loaded records say.
    uint32_t lcn = 0;
    CAttribute* mft = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    // Without $MFT's loaded data attribute there is nothing to compare with, and the answer is no.
    if (mft == nullptr || !mft->GetFirstLcn(&lcn) || f.mftLcn != lcn)
        return false;
    // A mount without a loaded mirror cannot contradict the boot sector, so that alone is
    // accepted. GetFirstLcn has to run before the comparison, since it replaces the value that
    // `lcn` still holds from $MFT.
    return m_MirrorData == nullptr || (m_MirrorData->GetFirstLcn(&lcn) && f.mftMirrLcn == lcn);
}

namespace {

// Dumps the sector before it is judged, so a refused boot sector also leaves its fields in the
// log. Nothing here may rely on the values being valid.
void TraceBoot(api::IBaseLog* log, const uint8_t* boot, uint64_t sector, api::IDeviceRWBlock* dev) {
    if (log == nullptr)
        return;
    const NtfsBootFields f = LoadNtfsBoot(boot);
    log->Trace(32, 8, "======NTFSBoot->le(%llx)======", static_cast<unsigned long long>(sector));
    bool printable = true;
    // One byte outside 0x20 to 0x7E, or a percent sign, is enough to have the whole field written
    // as a hexadecimal number instead.
    for (int i = 0; i < 8; ++i) {
        const uint8_t c = boot[ntfs_boot::kOem + i];
        printable = printable && c >= 0x20 && c <= 0x7E && c != '%';
    }
    if (printable)
        log->Trace(32, 8, "OEM: %.8s", reinterpret_cast<const char*>(boot + ntfs_boot::kOem));
    else
        log->Trace(32, 8, "OEM: %016llx",
                   static_cast<unsigned long long>(NtfsLoad64(boot, ntfs_boot::kOem)));
    const uint32_t devSector = dev->GetSectorSize();
    log->Trace(
        32, 8, "Device: %llx sectors x %x %s",
        static_cast<unsigned long long>(devSector != 0 ? dev->GetNumberOfBytes() / devSector : 0),
        devSector, dev->IsReadOnly() ? "ro" : "rw");
    log->Trace(32, 8, "Total: %llx sectors x %x", static_cast<unsigned long long>(f.totalSectors),
               f.bytesPerSector);
    log->Trace(32, 8, "Cluster: %x sectors (%u K)", f.sectorsPerCluster,
               unsigned(uint32_t(f.sectorsPerCluster) * f.bytesPerSector / 1024));
    log->Trace(32, 8, "MFT: %llx, MFTMirr: %llx", static_cast<unsigned long long>(f.mftLcn),
               static_cast<unsigned long long>(f.mftMirrLcn));
    log->Trace(32, 8, "Record: %d, Index: %d", f.clustersPerRecord, f.clustersPerIndex);
    log->Trace(32, 8, "Magic: %02x %02x", boot[0x1FE], boot[0x1FF]);
    log->Trace(32, 8, "==============================");
}

}  // namespace

// Sector 0 is tried first. The copy at the end is used only when the caller passes `backup`,
// either because sector 0 was refused or because `takeBackup` asks for it. The geometry members
// are then derived in order, each from the ones before. `copy` receives the accepted sector, with
// its size shortened if the device is short.
Result CFileSystemNtfs::InitFromBoot(bool* backup, uint8_t* copy, bool takeBackup) {
    api::IBaseLog* log = GetLog();
    api::IDeviceRWBlock* dev = GetDevice();
    if (dev == nullptr)
        return NTFS_FAIL(log, api::kErrNotMounted);
    const uint32_t devSector = dev->GetSectorSize();
    m_DeviceBytes = dev->GetNumberOfBytes();
    m_DeviceShort = false;
    uint8_t* boot = static_cast<uint8_t*>(GetMemMgr()->Malloc(512, 0));
    if (boot == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    struct Freer {
        api::IBaseMemoryManager* mm;
        uint8_t* p;
        ~Freer() { mm->Free(p); }
    } freer{GetMemMgr(), boot};
    Result r = ReadProbeBytes(dev, 0, boot, 512);
    if (r == api::kErrNotRecognised)
        return r;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (backup != nullptr)
        *backup = false;
    m_BootAt = 0;
    TraceBoot(log, boot, 0, dev);
    // `takeBackup` skips the check of sector 0, so even a valid first sector is passed over.
    if ((takeBackup && backup != nullptr) || !CheckNTFSBoot(boot)) {
        uint64_t at = 0;
        // ReadEndBoot overwrites the same buffer, so everything below works on whichever sector
        // was accepted. ReInit passes no `backup`, so a mount with a bad first sector ends here.
        if (backup == nullptr || !ReadEndBoot(boot, &at))
            return NTFS_FAIL(log, api::kErrNotRecognised);
        TraceBoot(log, boot, devSector != 0 ? at / devSector : 0, dev);
        if (!CheckNTFSBoot(boot))
            return NTFS_FAIL(log, api::kErrNotRecognised);
        *backup = true;
        m_BootAt = at;
    }
    const NtfsBootFields f = LoadNtfsBoot(boot);
    m_SectorSize = f.bytesPerSector;
    m_SectorBits = Shift(m_SectorSize);
    // With different sector sizes the device size becomes an upper bound. A device with 4096-byte
    // sectors under a volume with 512-byte sectors gains 4095 bytes, up to seven volume sectors,
    // before it is tested for being too short.
    if (devSector != 0 && devSector != m_SectorSize) {
        m_DeviceBytes += devSector - 1;
        if (log != nullptr)
            log->Trace(4, 2, "Assume media has at most 0x%llx sectors x x%x",
                       static_cast<unsigned long long>(m_DeviceBytes / m_SectorSize), m_SectorSize);
    }
    m_ClusterSize = uint32_t(f.sectorsPerCluster) * m_SectorSize;
    m_ClusterBits = Shift(m_ClusterSize);
    m_ClusterMask = m_ClusterSize - 1;
    // As a mask this rounds down to a cluster start: for 4096 it is -4096, or 0xFFFFF000.
    m_ClusterNegMask = -int32_t(m_ClusterSize);
    m_RecordSize = SizeFromField(f.clustersPerRecord, m_ClusterSize, kMaxRecordSize);
    m_IndexSize = SizeFromField(f.clustersPerIndex, m_ClusterSize, kMaxIndexSize);
    m_RecordBits = Shift(m_RecordSize);
    // 4096-byte records on 1024-byte clusters take four clusters. A record no larger than a
    // cluster gives 1, not a fraction.
    m_ClustersPerRecord = m_RecordSize > m_ClusterSize ? m_RecordSize >> m_ClusterBits : 1;
    m_Serial = f.serial;
    m_MftLcn = uint32_t(f.mftLcn);
    m_MftMirrLcn = uint32_t(f.mftMirrLcn);
    // Keeps the shift below from losing high bits. With 512-byte sectors the limit is 2^55
    // sectors.
    if (f.totalSectors >= (uint64_t{1} << (64 - m_SectorBits)))
        return NTFS_FAIL(log, api::kErrInvalid);
    m_VolumeBytes = f.totalSectors << m_SectorBits;
    const unsigned __int128 need =
        (static_cast<unsigned __int128>(f.totalSectors) + 1) * m_SectorSize;
    if (m_DeviceBytes < need) {
        // The backup sector or part of the volume is missing: the mount is
        // kept read-only, so nothing is written past the device's end.
        m_DeviceShort = true;
        if (log != nullptr) {
            uint32_t h1 = 0, h2 = 0;
            const uint64_t g1 = FormatSizeGb(m_VolumeBytes, &h1);
            const uint64_t g2 = FormatSizeGb(m_DeviceBytes, &h2);
            log->Trace(4, 2,
                       "RAW NTFS volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. "
                       "Mount in read-only",
                       unsigned(g1), h1, unsigned(g2), h2);
        }
    }
    if (copy != nullptr) {
        std::memcpy(copy, boot, 512);
        // The member and the count stored in the copy are shortened together, so a caller that
        // uses the copy sees the same volume size as the mount.
        if (m_DeviceShort && m_DeviceBytes >= 2 * uint64_t{m_SectorSize}) {
            if (log != nullptr)
                log->Trace(4, 2, "Truncate Volume Size");
            m_VolumeBytes = VolumeBytesOn(m_DeviceBytes);
            NtfsStore64(copy, ntfs_boot::kTotalSectors, m_VolumeBytes >> m_SectorBits);
        }
    }
    if (m_ClusterSize < m_SectorSize) {
        if (log != nullptr)
            log->Trace(4, 2, "Bytes per cluster < bytes per sector");
        return NTFS_FAIL(log, api::kErrNotRecognised);
    }
    const uint64_t clusters = m_VolumeBytes >> m_ClusterBits;
    // Cluster numbers are kept in 32 bits throughout, so a volume with more clusters cannot be
    // addressed.
    if (clusters > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrInvalid);
    m_TotalClusters = uint32_t(clusters);
    // This function runs again after a journal replay, when the buffers of the first pass still
    // exist and the geometry may have changed.
    GetMemMgr()->Free(m_PairBuffer);
    GetMemMgr()->Free(m_RecordBuffer);
    m_PairBuffer = static_cast<uint8_t*>(GetMemMgr()->Malloc(2ull * m_RecordSize, 1));
    // Sized for the larger of a record and a cluster, so it can take either: 4096 bytes for
    // 1024-byte records on 4096-byte clusters.
    m_RecordBuffer = static_cast<uint8_t*>(
        GetMemMgr()->Malloc(m_RecordSize > m_ClusterSize ? m_RecordSize : m_ClusterSize, 1));
    if (m_PairBuffer == nullptr || m_RecordBuffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // The block is a cluster, capped at 4096: 1024-byte clusters give 1024 and 64 KB clusters give
    // 4096.
    m_BlockSize = m_ClusterSize < 4096 ? m_ClusterSize : 4096;
    m_BlockBits = Shift(m_BlockSize);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Mount

Result CFileSystemNtfs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                             uint64_t* status) {
    if (status != nullptr)
        *status = 0;
    if (devices == nullptr || count == 0 || devices[0] == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // Has to come before ReInit, which asks GetDevice for the device at once.
    SetDevices(devices, count, flags);
    const Result r = ReInit(flags, status);
    if (r != api::kOk)
        return r;
    api::IBaseLog* log = GetLog();
    if (log != nullptr) {
        // The low half of the 64-bit serial, split into two groups of four digits, is the form in
        // which Windows shows a volume serial.
        const uint32_t low = uint32_t(m_Serial);
        log->Trace(4, 2, "Volume %04X-%04X is initiated as NTFS %d.%d %s, %s, label: \"%s\"",
                   low >> 16, low & 0xFFFF, m_NtfsVersion >> 8, m_NtfsVersion & 0xFF,
                   (m_State & kNtfsDirty) != 0 ? "(dirty)" : "",
                   (flags & kNtfsOptCaseSensitive) != 0 ? "casesensitive" : "caseinsensitive",
                   m_Label != nullptr ? U2A(m_Label, m_LabelLength, nullptr) : "");
        const uint64_t freeRecords = m_MftBitmap != nullptr ? m_MftBitmap->GetZeros() : 0;
        log->Trace(4, 2, "MFT     : free %x from %x", unsigned(freeRecords), m_TotalRecords);
        if ((flags & kNtfsOptRecognise) == 0 && m_ClusterBitmap != nullptr)
            log->Trace(4, 2, "Clusters: free %x from %x", unsigned(m_ClusterBitmap->GetZeros()),
                       m_TotalClusters);
    }
    // Recognition ends before the root. ReInit has then not loaded $UpCase or $Secure.
    if ((flags & kNtfsOptRecognise) != 0)
        return api::kOk;
    Result root = OpenRoot();
    // This tears down and rebuilds the mount, including the root just opened, so its result
    // replaces that of OpenRoot. The steps below test the read-only bit again, as the replay may
    // have left it set.
    if (root == api::kOk && m_LogReplayPending)
        root = ReplayLogAtMount(flags, status);
    // What a crash left on the orphan chain goes before anything else.
    // Which boot sector holds is settled before the mirror and the orphans
    // are written with its geometry.
    if (root == api::kOk && (m_State & kNtfsReadOnly) == 0)
        root = MendBootCopies();
    if (root == api::kOk && (m_State & kNtfsReadOnly) == 0)
        root = MendMirror();
    if (root == api::kOk && (m_State & kNtfsReadOnly) == 0 && m_BootRecord == nullptr)
        root = InitOrphans();
    return root;
}

// Loads the system files in the order they depend on each other. It is called for the first mount
// and again by ReplayLogAtMount, which runs Dtor first: that clears the mounted bit, without which
// this would return early and load nothing.
Result CFileSystemNtfs::ReInit(uint64_t flags, uint64_t* status) {
    api::IBaseLog* log = GetLog();
    if ((flags & kNtfsOptInvalid) != 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint64_t local = 0;
    // Status bits can be set below without testing the pointer each time; a caller that passed
    // null loses them with the local.
    uint64_t& result = status != nullptr ? *status : local;
    result = 0;
    const bool wasMounted = (m_State & kNtfsMounted) != 0;
    const bool recognise = (flags & kNtfsOptRecognise) != 0;
    if (recognise && log != nullptr)
        log->Trace(4, 2, "Recognize NTFS");
    api::IDeviceRWBlock* dev = GetDevice();
    if (dev == nullptr)
        return NTFS_FAIL(log, api::kErrNotMounted);
    // The bit is taken afresh from the device on each call. Later steps can only add reasons for
    // read-only, such as a short device or a log that was not replayed.
    if (dev->IsReadOnly())
        m_State |= kNtfsReadOnly;
    else
        m_State &= ~kNtfsReadOnly;
    m_mountFlags = flags;
    // A mounted volume is not loaded again; the call only updates the flags and reports a log that
    // is still pending. Making it writable while one is pending is refused below.
    if (wasMounted) {
        if ((m_State & kNtfsLogNotReplayed) != 0)
            result |= kNtfsResLogPending;
        if ((m_State & kNtfsReadOnly) != 0 || (m_State & kNtfsLogNotReplayed) == 0)
            return api::kOk;
        // Replaying on a re-mount needs the log reader.
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    m_State &= ~kNtfsMounted;
    // Nothing is written while the system files load.
    m_State |= kNtfsWritesSuppressed;
    Result r = InitFromBoot(nullptr, nullptr);
    if (r != api::kOk)
        return r;
    // $Volume is read next, ahead of the log, because LoadVolume can clear the dirty bits and
    // LoadLog may have to raise them.
    if (m_DeviceShort)
        m_State |= kNtfsReadOnly;
    (void)LoadVolume();
    bool empty = false, replayed = false;
    // The log comes before the other system files, because a replay can change what they contain.
    r = LoadLog((flags & kNtfsOptJournal) != 0, &empty, &replayed);
    if (r != api::kOk)
        return r;
    if (!empty && !replayed) {
        if (log != nullptr)
            log->Trace(4, 2, "Native journal is not empty!");
        result |= kNtfsResLogNotEmpty;
        // A writable mount over unreplayed changes would mix new writes with old ones, so it
        // fails. A read-only mount goes on and carries the status bit set above; LoadLog sets the
        // read-only bit itself for several such logs.
        if ((m_State & kNtfsReadOnly) == 0)
            return NTFS_FAIL(log, api::kErrJournalNotEmpty);
    }
    if (replayed) {
        if (log != nullptr)
            log->Trace(4, 2, "Reinit volume after replaying");
        result |= kNtfsResReplayed;
        // $Volume was read before the replay rewrote it.
        if (m_VolumeRecord != nullptr) {
            m_VolumeRecord->Release();
            m_VolumeRecord = nullptr;
        }
        // So was the boot sector, which a resize's transaction changes.
        r = InitFromBoot(nullptr, nullptr);
        if (r != api::kOk)
            return r;
        if (m_DeviceShort)
            m_State |= kNtfsReadOnly;
    }
    if (m_JournalActive)
        result |= kNtfsResJournalActive;
    m_State |= kNtfsWritesSuppressed;
    // $MFT goes first: its runs locate the records of the files that follow, and LoadMFTMirr
    // checks its record count against m_UsedRecords, which LoadMFT sets.
    r = LoadMFT(0);
    if (r == api::kOk)
        r = LoadMFTMirr();
    if (r == api::kOk)
        r = LoadBad();
    // True when the early read failed on the record or when a replay made it stale. With $MFT's
    // runs in place the read is tried again, and this time a failure stops the mount.
    if (r == api::kOk && m_VolumeRecord == nullptr)
        r = LoadVolume();
    if (r == api::kOk)
        r = LoadBitmap(recognise);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (recognise) {
        JnlClose();
        return api::kOk;
    }
    // These three are required. $UpCase must be in place before LoadExtend, whose name lookup
    // compares through m_Upcase.
    r = LoadAttrDef();
    if (r == api::kOk)
        r = LoadUpcase();
    if (r == api::kOk)
        r = LoadSecure();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // A volume without these stores still reads.
    (void)LoadExtend(nullptr);
    (void)LoadReparse();
    (void)LoadObjId();
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Teardown

void CFileSystemNtfs::Dtor() {
    // Order matters throughout: users of an object go before the object, and unsaved data goes to
    // disk while the runs and bitmaps it needs still exist. The members are reset as well, because
    // ReplayLogAtMount mounts the same object again after this.
    api::IBaseLog* log = GetLog();
    CloseAll();
    const bool mounted = (m_State & kNtfsMounted) != 0;
    if (mounted && log != nullptr)
        log->Trace(8, 4, "~CFileSystemNtfs: this %p, Dirs %u, Files %u, Enums %u, Tr %zu",
                   static_cast<void*>(this), unsigned(m_OpenDirs), unsigned(m_OpenFiles),
                   m_OpenEnums, size_t{0});
    // This reference is held by the mount itself. Left in place, the record would turn up as a
    // lost one in the loop below.
    if (m_VolumeRecord != nullptr) {
        m_VolumeRecord->Release();
        m_VolumeRecord = nullptr;
    }
    CloseOrphans();
    DestroyStores(7);
    // What is still changed reaches the disk before the objects go.
    bool flushed = false;
    // Setting the read-only or suppressed bit beforehand is how ReplayLogAtMount gets a teardown
    // without writes. `flushed` then stays false, so $LogFile is not reset either.
    if (mounted && (m_State & (kNtfsReadOnly | kNtfsWritesSuppressed)) == 0 &&
        (m_State & kNtfsFlushing) == 0) {
        const Result r = Flush(false);
        flushed = r == 0;
        if (r != 0 && log != nullptr)
            log->Trace(2, 0, "Teardown flush failed: %x", unsigned(r));
    }
    // After a clean flush the journal is empty and $LogFile becomes an
    // empty log again.
    JnlClose(flushed);
    if (flushed && m_JnlResetLog && (m_State & kNtfsReadOnly) == 0) {
        const Result r = ResetLog(nullptr);
        if (r != 0 && log != nullptr)
            log->Trace(2, 0, "Teardown: $LogFile not reset: %x", unsigned(r));
    }
    m_JnlResetLog = false;
    // Records the flush could not write are dropped now.
    while (!m_DirtyRecords.Empty())
        m_DirtyRecords.next->Unlink();
    DropPendingClusters();
    // $MFT's runs go with its record: record I/O stops using them first.
    m_MftData = NtfsMftData{};
    CFileMFTRecord* mft = m_MftRecord;
    // Taken out of the record tree so the loop below does not treat it as lost. The object itself
    // lives until the MFT bitmap is gone and is deleted through the local pointer.
    m_MftRecord = nullptr;
    if (mft != nullptr)
        mft->m_Node.remove(&m_Records);
    // Cleared ahead of the loop, which ends only if each Release really takes its record out of
    // m_Records.
    m_RecordKeep = 0;
    while (m_Records != nullptr) {
        // The tree links the node embedded in each record. Subtracting the node's offset leads
        // back to the record that contains it.
        auto* rec = reinterpret_cast<CFileMFTRecord*>(reinterpret_cast<uint8_t*>(m_Records) -
                                                      offsetof(CMFTRecord, m_Node));
        if ((m_State & kNtfsQuietTeardown) == 0 && log != nullptr)
            log->Trace(2, 0, "Close lost record r=%x, %d", rec->m_Number, rec->m_RefCount);
        // On a read-only volume the changes are dropped first, so that releasing the record has
        // nothing left to write.
        if ((m_State & kNtfsReadOnly) != 0)
            rec->ClearDirtyEx();
        // Whatever references were leaked, the count is forced to one so that a single Release is
        // the last one.
        rec->m_RefCount = 1;
        rec->Release();
    }
    // The bitmap was set up with m_MftBitmapData as the target of its reads and writes, so it goes
    // before that attribute. The cluster bitmap and m_BitmapData below follow the same order.
    if (m_MftBitmap != nullptr) {
        m_MftBitmap->Destroy();
        m_MftBitmap = nullptr;
    }
    DeleteAttributeObject(m_MftBitmapData);
    delete mft;
    GetMemMgr()->Free(m_RecordBuffer);
    m_RecordBuffer = nullptr;
    FreeCompression();
    GetMemMgr()->Free(m_AttrDef);
    m_AttrDef = nullptr;
    m_AttrDefCount = 0;
    GetMemMgr()->Free(m_Label);
    m_Label = nullptr;
    m_LabelLength = 0;
    if (m_ClusterBitmap != nullptr) {
        m_ClusterBitmap->Destroy();
        m_ClusterBitmap = nullptr;
    }
    if (m_UpcaseTable != nullptr) {
        // m_Upcase may point to a table the mount does not own. It is cleared only when it refers
        // to the one freed here.
        if (m_Upcase == m_UpcaseTable)
            m_Upcase = nullptr;
        GetMemMgr()->Free(m_UpcaseTable);
        m_UpcaseTable = nullptr;
    }
    m_UpcaseKind = 0;
    GetMemMgr()->Free(m_PairBuffer);
    m_PairBuffer = nullptr;
    // Both only borrow run lists inside m_BadData and m_MirrorData, so they are cleared before
    // those objects are deleted.
    m_BadList = nullptr;
    m_MirrorRuns = nullptr;
    DeleteAttributeObject(m_BadData);
    DeleteAttributeObject(m_BitmapData);
    DeleteAttributeObject(m_MirrorData);
    m_BadClusters = m_BadRuns = 0;
    FreeRecordCache();
    FreeSpareRecords();
    if (mounted && log != nullptr)
        log->Trace(8, 4, "Ntfs %p is closed", static_cast<void*>(this));
    // Also clears the mounted, read-only and quiet bits, so a following ReInit starts a full load.
    m_State = 0;
}

// ---------------------------------------------------------------------------
// System files

void CFileSystemNtfs::DropMftRecord() {
    // The runs belong to the record's data attribute, so record I/O must stop using them before
    // the record is deleted.
    m_MftData = NtfsMftData{};
    if (m_MftRecord == nullptr)
        return;
    m_MftRecord->m_Node.remove(&m_Records);
    delete m_MftRecord;
    m_MftRecord = nullptr;
}

// Mode 1 loads the record and its runs and stops, which is all the log reader needs. Mode 0 goes
// on to the bitmap and the extension records. Mode 2 does only that second part and needs the runs
// from an earlier call.
Result CFileSystemNtfs::LoadMFT(int mode) {
    api::IBaseLog* log = GetLog();
    if (mode != 2) {
        if (log != nullptr)
            log->Trace(4, 2, "Loading $MFT...");
        // After LoadLog's mode 1 call the record and its image are already here, and mode 0 reuses
        // them. DropMftRecord must run first when the record is to be read from another place.
        if (m_MftRecord == nullptr) {
            m_MftRecord = CreateFileMFTRecord(kNtfsMftNumber);
            if (m_MftRecord == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
        if (m_MftRecord->Image() == nullptr) {
            // Records below 4 are read at the boot sector's cluster.
            m_MftData = NtfsMftData{};
            const Result r = m_MftRecord->Init(kNtfsMftNumber);
            if (r != api::kOk)
                return r;
        }
        CAttribute* data = nullptr;
        Result r = SystemData(m_MftRecord, nullptr, false, &data, log);
        if (r != api::kOk)
            return r;
        // Published before all runs are known: when $MFT is fragmented, further runs sit in other
        // file records, and reading those goes through the runs found so far.
        m_MftData.runs = data->m_Runs;
        m_MftData.allocatedSize = data->GetAllocatedSize();
        m_MftData.dataSize = data->GetDataSize();
        m_MftData.validSize = data->GetValidSize();
        // The sizes must nest: valid, data, allocated. The record count has to fit 32 bits, and at
        // least four records must be valid, which is 4096 bytes for 1024-byte records.
        if (m_MftData.validSize > m_MftData.dataSize ||
            m_MftData.dataSize > m_MftData.allocatedSize ||
            (m_MftData.allocatedSize >> m_RecordBits) > 0xFFFFFFFFull ||
            m_MftData.validSize < (uint64_t{4} << m_RecordBits))
            return NTFS_FAIL(log, api::kErrInconsistent);
        // The used count comes from the valid size, the total from the allocated size. With
        // 1024-byte records, 0x40000 valid bytes give 0x100 used records.
        m_UsedRecords = uint32_t(m_MftData.validSize >> m_RecordBits);
        m_TotalRecords = uint32_t(m_MftData.allocatedSize >> m_RecordBits);
        // Set only around this call, marking the time when m_MftData is in use but still
        // incomplete. It is cleared before the result is looked at, so an error cannot leave it
        // set.
        m_LoadingMftRuns = true;
        r = data->LoadAllRuns();
        m_LoadingMftRuns = false;
        if (r != api::kOk)
            return r;
        r = CheckSystemRecord(m_MftRecord, kNtfsMftNumber, "$MFT", log);
        if (r != api::kOk)
            return r;
        if (log != nullptr)
            log->Trace(4, 2, "MFT: used=%x,total=%x", m_UsedRecords, m_TotalRecords);
        if (mode == 1)
            return api::kOk;
    }
    // Reached in mode 2 without an earlier load, this stops before the missing runs are used.
    if (m_MftRecord == nullptr || m_MftData.runs == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_MftBitmap == nullptr) {
        CAttribute* bitmap = nullptr;
        Result r = m_MftRecord->LoadAttributeEx(&bitmap, kAttrBitmapType, nullptr, 0, nullptr,
                                                false, 0, 0);
        if (r == api::kErrNotFound)
            return NTFS_FAIL(log, api::kErrInconsistent);
        if (r != api::kOk)
            return r;
        // Below 0x20000000 bytes the bitmap has fewer than 2^32 bits, so record numbers stay in 32
        // bits. The data must hold a bit for each used record: 0x100 records need at least 32
        // bytes.
        if (bitmap->IsResident() || (bitmap->Flags() & (kAttrCompressed | kAttrSparse)) != 0 ||
            bitmap->GetAllocatedSize() >= 0x20000000 || bitmap->GetDataSize() * 8 < m_UsedRecords)
            return NTFS_FAIL(log, api::kErrInconsistent);
        r = bitmap->LoadAllRuns();
        if (r != api::kOk)
            return r;
        // From here the mount owns the attribute, and the record's slot is free for other
        // attributes. It has to live as long as m_MftBitmap, which reads and writes through it.
        m_MftBitmapData = Detach(m_MftRecord, bitmap);
        if (log != nullptr)
            log->Trace(4, 2, "Loading $MFT::Bitmap...");
        m_MftBitmap = NewWindowBitmap(GetMemMgr());
        if (m_MftBitmap == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        r = m_MftBitmap->Init(m_TotalRecords, m_ClusterSize, &NtfsRwBitmap, m_MftBitmapData);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    // Comes last, after the runs that locate the extension records have been loaded in full.
    return m_MftRecord->LoadAllSubRecords();
}

// Finds out which clusters hold the mirror and how many records it covers; the mirrored contents
// are not compared here.
Result CFileSystemNtfs::LoadMFTMirr() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $MFTMirr...");
    TempRecord rec(this, 1);
    Result r = CheckSystemRecord(rec.Get(), 1, "$MFTMirr", log);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = SystemData(rec.Get(), nullptr, false, &data, log);
    if (r == api::kOk)
        r = data->LoadAllRuns();
    if (r != api::kOk)
        return r;
    // The size is rounded up to whole clusters, so the mirror can hold more than its nominal four
    // records: 4096 data bytes on 16 KB clusters count as sixteen 1024-byte records.
    const uint64_t bytes = (data->GetDataSize() + m_ClusterMask) & ~uint64_t{m_ClusterMask};
    const uint64_t records = bytes >> m_RecordBits;
    // The mirror copies the start of $MFT, so it cannot cover more records than are in use there.
    // This needs LoadMFT to have run.
    if (records == 0 || records > m_UsedRecords)
        return NTFS_FAIL(log, api::kErrInconsistent);
    DeleteAttributeObject(m_MirrorData);
    // The attribute has to outlive the temporary record; m_MirrorRuns then points into it and is
    // valid only as long as m_MirrorData.
    m_MirrorData = Detach(rec.Get(), data);
    m_MirrorRuns = m_MirrorData->m_Runs;
    m_MirrorRecords = uint32_t(records);
    if (log != nullptr)
        log->Trace(4, 2, "$MFTMirr contains %u records", m_MirrorRecords);
    return api::kOk;
}

// $LogFile holds either this driver's journal, passed to OpenJournal, or an NTFS log, passed to
// CNtfsLog. `*empty` means nothing is pending and `*replayed` that changes were applied. If both
// stay false on success, the log still holds changes and ReInit allows only a read-only mount.
Result CFileSystemNtfs::LoadLog(bool useJournal, bool* empty, bool* replayed) {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $LogFile...");
    *empty = false;
    *replayed = false;
    TempRecord rec(this, 2);
    Result r = CheckSystemRecord(rec.Get(), 2, "$LogFile", log);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = SystemData(rec.Get(), nullptr, false, &data, log);
    if (r != api::kOk)
        return r;
    const uint64_t size = data->GetDataSize();
    if (log != nullptr)
        log->Trace(4, 2, "$LogFile: %llx bytes", static_cast<unsigned long long>(size));
    // Offsets into the log are limited to 32 bits, so 4 GB and more is refused.
    if (size >= (uint64_t{1} << 32)) {
        if (log != nullptr)
            log->Trace(4, 2, "$LogFile is too big");
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    r = data->LoadAllRuns();
    if (r != api::kOk)
        return r;
    JnlClose();
    uint8_t head[8] = {};
    uint64_t got = 0;
    r = data->Read(0, head, sizeof(head), &got);
    if (r != api::kOk)
        return r;
    const uint32_t magic = NtfsLoad32(head, 0);
    // Marked empty at first; OpenJournal takes that back when it finds the journal unusable or
    // holding changes.
    if (got == 8 && (magic == kLogMagic || magic == kLogMagicSwapped)) {
        if (log != nullptr)
            log->Trace(4, 2, "Skip $LogFile parsing");
        *empty = true;
        m_State &= ~kNtfsLogNotReplayed;
        return OpenJournal(data, useJournal, empty, replayed);
    }
    // An NTFS log: its reader needs $MFT, read through $MFTMirr's cluster
    // when the boot sector's one fails.
    r = LoadMFT(1);
    // A second attempt makes sense only at a different cluster. It works because records below 4
    // are read at m_MftLcn as long as $MFT's runs are unknown.
    if (r != api::kOk && m_MftMirrLcn != m_MftLcn) {
        if (log != nullptr)
            log->Trace(2, 0, "$MFT is unreadable at %x, trying $MFTMirr at %x", m_MftLcn,
                       m_MftMirrLcn);
        // The failed record is discarded first; otherwise LoadMFT could keep an image that was
        // already read from the bad place.
        DropMftRecord();
        m_MftLcn = m_MftMirrLcn;
        r = LoadMFT(1);
    }
    if (r != api::kOk)
        return r;
    // The log reader decides; a log it rejects or cannot recover is kept
    // as it is for Windows, and the volume is not written.
    bool clean = false, logReplayed = false, incomplete = false, needsCheck = false;
    uint32_t version = 0;
    bool replayable = false;
    const bool replayNow = m_LogReplayNow && (m_State & kNtfsReadOnly) == 0;
    {
        // The block ends the reader's life before the volume state is settled. Writes are let
        // through only while it runs, and only when a replay was asked for; `m_Replayable` is
        // copied out before the reader goes.
        CNtfsLog reader(this, data);
        reader.m_ReplayAllowed = replayNow;
        m_State |= kNtfsLogReading;
        if (replayNow)
            m_State &= ~kNtfsWritesSuppressed;
        r = reader.Init(&clean, &logReplayed, &incomplete, &needsCheck, &version);
        if (replayNow)
            m_State |= kNtfsWritesSuppressed;
        m_State &= ~kNtfsLogReading;
        replayable = reader.m_Replayable;
    }
    m_LogVersion = version;
    // A replay stopped by an error (a write that failed, memory) writes
    // nothing more: the old restart pages stay, and so does the log.
    if (replayNow && r != api::kOk && r != api::kErrInconsistent && r != api::kErrNotSupported) {
        if (log != nullptr)
            log->Trace(2, 0, "$LogFile replay failed => Mount in read-only mode");
        m_State |= kNtfsLogNotReplayed | kNtfsReadOnly;
        return api::kOk;
    }
    if (r == api::kOk && logReplayed) {
        if (log != nullptr)
            log->Trace(4, 2, "$LogFile is replayed");
        // ReplayLogAtMount reads both members after ReInit. They tell it to load the volume once
        // more and whether to mark it dirty afterwards.
        m_LogReplayDone = true;
        m_LogReplayNeedsCheck = needsCheck;
        *replayed = true;
        m_State &= ~kNtfsLogNotReplayed;
        if (needsCheck)
            m_State |= kNtfsDirty | kNtfsDirtyOnDisk;
        return api::kOk;
    }
    // The replay waits for the root: the hibernation test comes first.
    if (r == api::kOk && !clean && incomplete && replayable && !replayNow &&
        (m_State & kNtfsReadOnly) == 0)
        m_LogReplayPending = true;
    // A log that cannot be understood may hide pending changes, so the volume is also marked dirty
    // in memory. The mount itself succeeds.
    if (r == api::kErrInconsistent || r == api::kErrNotSupported) {
        if (log != nullptr)
            log->Trace(2, 0, "$LogFile is not readable here: Windows must check the volume");
        m_State |= kNtfsLogNotReplayed | kNtfsReadOnly | kNtfsDirty | kNtfsDirtyOnDisk;
        return api::kOk;
    }
    if (r != api::kOk)
        return r;
    // A clean log needs nothing. Otherwise the unreplayed bit is set, and an incomplete log also
    // forces read-only. That happens after the pending test above, which requires a volume that is
    // still writable.
    if (clean) {
        *empty = true;
        m_State &= ~kNtfsLogNotReplayed;
    } else {
        if (log != nullptr)
            log->Trace(4, 2, "$LogFile holds changes that are not replayed");
        m_State |= kNtfsLogNotReplayed;
        if (incomplete) {
            if (log != nullptr && (m_State & kNtfsReadOnly) == 0)
                log->Trace(4, 2, "Journal is not empty => Mount in read-only mode");
            m_State |= kNtfsReadOnly;
        }
        if (needsCheck)
            m_State |= kNtfsDirty | kNtfsDirtyOnDisk;
    }
    // Only a clean log on a writable volume may be replaced by this driver's journal; in the other
    // cases $LogFile stays as it is.
    if (clean && useJournal && (m_State & kNtfsReadOnly) == 0)
        return OpenJournal(data, useJournal, empty, replayed);
    if (useJournal && log != nullptr)
        log->Trace(4, 2, "Journal is deactivated");
    return api::kOk;
}

// The first mount has only read the log. This discards it, mounts again with the replay allowed,
// and after a successful replay loads a third time from the changed disk. The root is then opened
// on the final state.
Result CFileSystemNtfs::ReplayLogAtMount(uint64_t flags, uint64_t* status) {
    api::IBaseLog* log = GetLog();
    m_LogReplayPending = false;
    m_LogReplayDone = false;
    m_LogReplayNeedsCheck = false;
    // A hibernated or fast-started Windows keeps its view of the volume:
    // the log stays for it.
    if (IsHibernated()) {
        // The answer is kept for later callers. LoadLog has already made the volume read-only, so
        // returning kOk leaves the mount usable for reading.
        m_HiberChecked = 1;
        m_Hibernated = 1;
        if (log != nullptr)
            log->Trace(16, 6,
                       "Windows is hibernated or was shut down with fast startup: $LogFile is "
                       "not replayed and the volume stays read-only");
        return api::kOk;
    }
    // What the first load holds goes without a write; the replay reads
    // and writes the disk on its own, and the volume is loaded again from
    // what it wrote.
    m_State |= kNtfsReadOnly | kNtfsWritesSuppressed | kNtfsQuietTeardown;
    Dtor();
    // Set for this one ReInit. LoadLog sees it and lets the reader write; clearing it straight
    // afterwards keeps the reload below from replaying again.
    m_LogReplayNow = true;
    Result r = ReInit(flags, status);
    m_LogReplayNow = false;
    if (r != api::kOk)
        return r;
    if (m_LogReplayDone) {
        // ReInit starts by clearing the status, so the replayed bit is saved here and put back
        // after the reload; otherwise the caller would never learn of the replay.
        const uint64_t keep = status != nullptr ? *status : 0;
        m_State |= kNtfsReadOnly | kNtfsWritesSuppressed | kNtfsQuietTeardown;
        Dtor();
        r = ReInit(flags, status);
        if (status != nullptr)
            *status |= keep & kNtfsResReplayed;
        if (r != api::kOk)
            return r;
        // The reload reads the dirty mark from $Volume, which the replay
        // may not have been able to set: the need for a check stays.
        if (m_LogReplayNeedsCheck)
            m_State |= kNtfsDirty | kNtfsDirtyOnDisk;
    }
    return OpenRoot();
}

// Checks the journal, replays it when it holds changes and the volume is writable, then leaves it
// active or closes it. A failed replay gives kOk with a read-only volume, while errors from
// JnlInit and JnlCreate go back to the caller.
Result CFileSystemNtfs::OpenJournal(CAttribute* data, bool useJournal, bool* empty,
                                    bool* replayed) {
    api::IBaseLog* log = GetLog();
    const bool writable = (m_State & kNtfsReadOnly) == 0;
    // Closes the journal and passes the given result through, so each early exit leaves no
    // half-open journal behind.
    auto deactivate = [&](Result r) {
        if (log != nullptr)
            log->Trace(4, 2, "Journal is deactivated");
        JnlClose();
        return r;
    };
    Result r = JnlInit(data);
    if (r != api::kOk)
        return deactivate(r);
    if ((m_Jnl.flags & 0x40) != 0) {
        // The journal's header is unreadable: what it holds can neither be
        // replayed nor overwritten.
        if (log != nullptr)
            log->Trace(2, 0, "Journal header is unusable => Mount in read-only mode");
        *empty = false;
        m_State |= kNtfsLogNotReplayed | kNtfsReadOnly;
        return deactivate(api::kOk);
    }
    if (!JnlIsClean()) {
        *empty = false;
        if (log != nullptr)
            log->Trace(4, 2, "Veridan journal is not empty!");
        m_State |= kNtfsLogNotReplayed;
        // Applying the changes would need writes. The journal is left alone, and `*empty` and
        // `*replayed` both false tell ReInit about it.
        if (!writable) {
            if (log != nullptr)
                log->Trace(4, 2, "Journal is not empty => Mount in read-only mode");
            return deactivate(api::kOk);
        }
        r = JnlReplay();
        if (r != api::kOk) {
            // Nothing more is written: the journal stays for a later try.
            if (log != nullptr)
                log->Trace(2, 0, "Journal replay failed => Mount in read-only mode");
            // kNtfsLogNotReplayed stays set from above. A partly applied journal must not be
            // followed by normal writes, so the volume becomes read-only.
            m_State |= kNtfsReadOnly;
            return deactivate(api::kOk);
        }
        *replayed = true;
        m_State &= ~kNtfsLogNotReplayed;
    }
    // Reached only with a clean or a fully replayed journal, so no pending change can be lost by
    // starting it anew.
    r = JnlCreate();
    if (r != api::kOk)
        return deactivate(r);
    if (useJournal && writable) {
        m_JournalActive = true;
        if (log != nullptr)
            log->Trace(4, 2, "Journal is activated");
        return api::kOk;
    }
    // The journal is not wanted for this mount. Dtor reads this member and turns $LogFile back
    // into an empty log, provided its last flush succeeded.
    m_JnlResetLog = writable && (m_Jnl.flags & 0x8) == 0;
    return deactivate(api::kOk);
}

// Reads the label, version and dirty mark. ReInit can call it twice, once before the log and once
// after a replay or a failed first try, so it replaces earlier values instead of assuming empty
// members.
Result CFileSystemNtfs::LoadVolume() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $Volume...");
    if (m_VolumeRecord == nullptr) {
        m_VolumeRecord = CreateFileMFTRecord(3);
        if (m_VolumeRecord == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    Result r = CheckSystemRecord(m_VolumeRecord, 3, "$Volume", log);
    // A null m_VolumeRecord is what tells ReInit to try again later, so a record that failed the
    // check is not kept.
    if (r != api::kOk) {
        m_VolumeRecord->Release();
        m_VolumeRecord = nullptr;
        return r;
    }
    auto bad = [&]() {
        m_VolumeRecord->Release();
        m_VolumeRecord = nullptr;
        return NTFS_FAIL(log, api::kErrInconsistent);
    };
    const AttributeListEntry* cursor = nullptr;
    const Attribute* name = m_VolumeRecord->FindAttributeEx(nullptr, &cursor, kAttrVolumeName,
                                                            nullptr, 0, nullptr, nullptr);
    GetMemMgr()->Free(m_Label);
    m_Label = nullptr;
    m_LabelLength = 0;
    // A volume without a label is normal and leaves m_Label null.
    if (name == nullptr) {
        if (log != nullptr)
            log->Trace(4, 2, "No volume_name attribute");
    } else {
        // The value is checked before it is copied: it must be resident, sound and at most 255
        // units, which is 510 bytes.
        if (name->NonResident() != 0 || name->IsCompressedOrSparse() || !AttrSound(*name) ||
            name->ValueLength() > 2 * 255)
            return bad();
        // An odd last byte is dropped: 7 bytes give 3 units.
        const uint32_t units = name->ValueLength() / 2;
        m_Label = static_cast<uint16_t*>(GetMemMgr()->Malloc(2ull * units + 2, 1));
        if (m_Label == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        std::memcpy(m_Label, AttrValue(*name), 2ull * units);
        m_LabelLength = uint16_t(units);
    }
    cursor = nullptr;
    const Attribute* info = m_VolumeRecord->FindAttributeEx(
        nullptr, &cursor, kAttrVolumeInformation, nullptr, 0, nullptr, nullptr);
    // The flags end at byte 12 of the value, so both the value length and the attribute itself
    // must reach that far before anything is read.
    if (info == nullptr || info->NonResident() != 0 || info->IsCompressedOrSparse() ||
        !AttrSound(*info) || info->ValueLength() < 12 ||
        info->Length() < uint32_t{info->ValueOffset()} + 12)
        return bad();
    const uint8_t* v = AttrValue(*info);
    const uint16_t volFlags = NtfsLoad16(v, 10);
    // Major version in the high byte, minor in the low: 3.1 becomes 0x0301, which lets LoadExtend
    // compare with 0x0300 directly.
    m_NtfsVersion = uint16_t(v[8] << 8 | v[9]);
    if (log != nullptr)
        log->Trace(4, 2, "$Volume: %d.%d, %x, \"%s\"", v[8], v[9], volFlags,
                   m_Label != nullptr ? U2A(m_Label, m_LabelLength, nullptr) : "");
    // Bit 0 is the dirty mark on disk. Both state bits are set or cleared to match it, so a dirty
    // state raised earlier for another reason has to be raised again by whoever needs it.
    if ((volFlags & 0x0001) != 0)
        m_State |= kNtfsDirtyOnDisk | kNtfsDirty;
    else
        m_State &= ~(kNtfsDirtyOnDisk | kNtfsDirty);
    return api::kOk;
}

// Collects the clusters marked as bad. A missing or resident $Bad stream is only reported, and the
// list stays empty; errors reading the record or its runs do stop the mount.
Result CFileSystemNtfs::LoadBad() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $Bad...");
    // m_BadList points into m_BadData, so it is cleared before that object goes.
    m_BadClusters = 0;
    m_BadRuns = 0;
    m_BadList = nullptr;
    DeleteAttributeObject(m_BadData);
    TempRecord rec(this, 8);
    Result r = CheckSystemRecord(rec.Get(), 8, "$BadClus", log);
    if (r != api::kOk)
        return r;
    uint16_t buf[8];
    uint32_t length = 0;
    const uint16_t* name = Name("$Bad", buf, &length);
    CAttribute* data = nullptr;
    r = rec.Get()->LoadAttributeEx(&data, kAttrData, name, length, nullptr, false, 0, 0);
    if (r == api::kErrNotFound) {
        if (log != nullptr)
            log->Trace(4, 2, "Failed to find $BadClus::$Bad");
        return api::kOk;
    }
    if (r != api::kOk)
        return r;
    if (data->IsResident()) {
        if (log != nullptr)
            log->Trace(4, 2, "Incorrect $BadClus::$Bad");
        return api::kOk;
    }
    r = data->LoadAllRuns();
    if (r != api::kOk)
        return r;
    uint32_t vcn = 0, lcn = 0, n = 0;
    for (uint64_t i = 0; data->m_Runs->GetEntry(i, &vcn, &lcn, &n); ++i) {
        // The stream spans the volume as one large hole, and only bad clusters have real runs.
        // Holes are therefore the good part.
        if (lcn == kLcnHole)
            continue;
        if (m_BadRuns == 0 && log != nullptr)
            log->Trace(4, 2, "Volume contains bad blocks");
        if (log != nullptr)
            log->Trace(4, 2, "[%08x %08x)", lcn, unsigned(uint64_t{lcn} + n));
        m_BadClusters += n;
        ++m_BadRuns;
    }
    m_BadData = Detach(rec.Get(), data);
    // Without bad clusters the runs are nothing but holes. Dropping them leaves an empty list, so
    // searching it finds nothing.
    if (m_BadRuns == 0)
        m_BadData->m_Runs->Truncate(0);
    m_BadList = m_BadData->m_Runs;
    return api::kOk;
}

// Checks that $Bitmap covers the volume and puts the windowed bitmap over it. When only
// recognising, the bitmap gets no link to the disk, and the allocation zone is left out.
Result CFileSystemNtfs::LoadBitmap(bool recogniseOnly) {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $Bitmap...");
    TempRecord rec(this, 6);
    Result r = CheckSystemRecord(rec.Get(), 6, "$Bitmap", log);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = SystemData(rec.Get(), nullptr, false, &data, log);
    if (r != api::kOk)
        return r;
    // One bit per cluster, rounded up to bytes and then to a multiple of eight: 100 clusters need
    // 13 bytes, so 16.
    const uint64_t need = m_TotalClusters > 0xFFFFFFF8u
                              ? 0x20000000
                              : ((uint64_t{m_TotalClusters} + 7) / 8 + 7) & ~uint64_t{7};
    const uint64_t size = data->GetDataSize();
    // The valid size is tested as well, because bytes past it read as zero and would make used
    // clusters look free.
    if (size >= (uint64_t{1} << 32) || size < need || data->GetValidSize() < need)
        return NTFS_FAIL(log, api::kErrInconsistent);
    r = data->LoadAllRuns();
    if (r != api::kOk)
        return r;
    // The old bitmap does its I/O through the old attribute, so it is destroyed first.
    if (m_ClusterBitmap != nullptr) {
        m_ClusterBitmap->Destroy();
        m_ClusterBitmap = nullptr;
    }
    DeleteAttributeObject(m_BitmapData);
    m_BitmapData = Detach(rec.Get(), data);
    m_ClusterBitmap = NewWindowBitmap(GetMemMgr());
    if (m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    m_ClusterBitmap->SetTail(true);
    uint32_t lcn = 0;
    // Asks the device to fetch the first run ahead of time, without a buffer. It only saves time,
    // so the result is ignored.
    if (m_BitmapData->GetFirstLcn(&lcn)) {
        uint32_t first = 0, n = 0;
        if (m_BitmapData->m_Runs->GetEntry(0, &first, &lcn, &n) && lcn != kLcnHole)
            (void)GetDevice()->ReadBytes(uint64_t{lcn} << m_ClusterBits, nullptr,
                                         size_t(uint64_t{n} << m_ClusterBits), api::kRwPrefetch);
    }
    r = recogniseOnly
            ? m_ClusterBitmap->Init(m_TotalClusters, m_ClusterSize, nullptr, nullptr)
            : m_ClusterBitmap->Init(m_TotalClusters, m_ClusterSize, &NtfsRwBitmap, m_BitmapData);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (recogniseOnly)
        return api::kOk;
    m_State |= kNtfsBitmapWritable;
    // The zone only matters to allocation: a read-only mount goes on without it.
    const Result zone = RefreshMftZone();
    return (m_State & kNtfsReadOnly) != 0 ? api::kOk : zone;
}

// Keeps the table in memory for QueryAttrDefEntry, but counts only the leading entries that are in
// order, since the lookup is a binary search.
Result CFileSystemNtfs::LoadAttrDef() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $AttrDef...");
    CAutoFileMFTRecord rec(CreateFileMFTRecord(4));
    Result r = CheckSystemRecord(rec.Get(), 4, "$AttrDef", log);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = SystemData(rec.Get(), nullptr, true, &data, log);
    if (r != api::kOk)
        return r;
    // Both bounds are checked before the size is used for the allocation.
    const uint64_t size = data->GetDataSize();
    if (size < kAttrDefEntrySize || size > kMaxAttrDefBytes)
        return NTFS_FAIL(log, api::kErrInconsistent);
    uint8_t* table = static_cast<uint8_t*>(GetMemMgr()->Malloc(size, 1));
    if (table == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint64_t got = 0;
    r = data->Read(0, table, size, &got);
    // A short read, a table of exactly one entry, or a first entry of another type than standard
    // information is refused. The type sits at offset 0x80 of an entry.
    if (r == api::kOk && (got != size || size == kAttrDefEntrySize ||
                          NtfsLoad32(table, 0x80) != kAttrStandardInformation))
        r = NTFS_FAIL(log, api::kErrInconsistent);
    if (r != api::kOk) {
        GetMemMgr()->Free(table);
        return r;
    }
    // The old table goes only now, after the new one has passed, so a failed load leaves the
    // previous table in place.
    GetMemMgr()->Free(m_AttrDef);
    m_AttrDef = table;
    const uint64_t entries = size / kAttrDefEntrySize;
    uint32_t count = 1;
    // Stops at the first type that is zero, no multiple of 16 or not larger than the one before.
    // Types 0x10, 0x20, 0x20 give a count of 2, and what follows is ignored.
    while (count < entries) {
        const uint32_t type = NtfsLoad32(table, size_t{count} * kAttrDefEntrySize + 0x80);
        const uint32_t previous = NtfsLoad32(table, size_t{count - 1} * kAttrDefEntrySize + 0x80);
        if (type == 0 || type % 16 != 0 || type <= previous)
            break;
        ++count;
    }
    m_AttrDefCount = count;
    if (log != nullptr)
        log->Trace(4, 2, "$AttrDef contains %x entries", count);
    return api::kOk;
}

// Searches the half-open range from `low` to `high`, halving it each time. The result points into
// m_AttrDef and is valid only until the table is loaded again or torn down; null means an unknown
// type or no table.
const uint8_t* CFileSystemNtfs::QueryAttrDefEntry(uint32_t type) const {
    if (m_AttrDef == nullptr)
        return nullptr;
    uint32_t low = 0, high = m_AttrDefCount;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const uint8_t* e = m_AttrDef + size_t{mid} * kAttrDefEntrySize;
        const uint32_t t = NtfsLoad32(e, 0x80);
        if (t == type)
            return e;
        if (t < type)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

// Reads the uppercase table page by page, compresses it and makes the result the table for name
// comparison. The previous table stays in use until the new one is complete.
Result CFileSystemNtfs::LoadUpcase() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(4, 2, "Loading $UpCase...");
    CAutoFileMFTRecord rec(CreateFileMFTRecord(10));
    Result r = CheckSystemRecord(rec.Get(), 10, "$UpCase", log);
    if (r != api::kOk)
        return r;
    CAttribute* data = nullptr;
    r = SystemData(rec.Get(), nullptr, false, &data, log);
    if (r != api::kOk)
        return r;
    // One 16-bit unit for each of the 65536 code units gives exactly this size, so any other size
    // is damage.
    if (data->GetDataSize() != kUpcaseBytes)
        return NTFS_FAIL(log, api::kErrInconsistent);
    // 32 pages of 4096 bytes are read separately, which avoids one 128 KB allocation for data
    // needed only until it is compressed.
    constexpr uint32_t kPages = kUpcaseBytes / 4096;
    uint16_t* pages[kPages] = {};
    for (uint32_t i = 0; i < kPages && r == api::kOk; ++i) {
        pages[i] = static_cast<uint16_t*>(GetMemMgr()->Malloc(4096, 0));
        if (pages[i] == nullptr) {
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        uint64_t got = 0;
        r = data->Read(uint64_t{i} * 4096, pages[i], 4096, &got);
        if (r == api::kOk && got != 4096)
            r = NTFS_FAIL(log, api::kErrInconsistent);
    }
    uint16_t* table = nullptr;
    uint32_t entries = 0;
    UPCASE_TYPE kind{};
    if (r == api::kOk) {
        if (!CompressUpcaseTable(GetMemMgr(), pages, 12, &table, &entries, &kind)) {
            if (log != nullptr)
                log->Trace(2, 0, "Failed to compress $UpCase");
            r = NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    // The raw pages are temporary and are given back on success and on failure alike; the
    // compressed table is a separate block.
    for (uint16_t* p : pages)
        GetMemMgr()->Free(p);
    if (r != api::kOk)
        return r;
    // Clears the active pointer before the table it refers to is freed.
    if (m_Upcase == m_UpcaseTable)
        m_Upcase = nullptr;
    GetMemMgr()->Free(m_UpcaseTable);
    m_UpcaseTable = table;
    m_Upcase = table;
    m_UpcaseKind = kind;
    if (log != nullptr) {
        const char* names[] = {"Unknown Windows", "Windows XP", "Windows Vista", "Windows7"};
        log->Trace(4, 2, "$UpCase file is formatted for use in %s (%u bytes)",
                   kind >= 1 && kind <= 3 ? names[kind] : names[0], unsigned(entries * 2));
    }
    return api::kOk;
}

// Looks up three metadata files in the $Extend directory and notes their record numbers. A caller
// can pass a loaded $Extend record; otherwise record 11 is read here. A number of 0 means not
// found, which is unambiguous because record 0 is $MFT itself.
Result CFileSystemNtfs::LoadExtend(CFileMFTRecord* extend) {
    api::IBaseLog* log = GetLog();
    m_ObjIdRecord = m_QuotaRecord = m_ReparseRecord = 0;
    // $Extend came with NTFS 3.0. On an older volume its absence is normal and counts as success.
    if (m_NtfsVersion < 0x0300) {
        if (log != nullptr)
            log->Trace(4, 2, "Skip $Extend 'cause NTFS version");
        return api::kOk;
    }
    if (log != nullptr)
        log->Trace(4, 2, "Loading $Extend...");
    TempRecord temp(this, 11);
    CFileMFTRecord* rec = extend;
    if (rec == nullptr) {
        rec = temp.Get();
        if (rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        const Result r = rec->Init(11);
        if (r != api::kOk)
            return r;
    }
    uint16_t buf[8];
    uint32_t length = 0;
    (void)rec->CompareFileName(Name("$Extend", buf, &length), length);
    // The name comparison above does not decide anything; the record only has to be in use and a
    // directory, since its index is searched next.
    if (!rec->InUse() || (rec->RecordFlags() & ntfs_rec::kFlagDirectory) == 0)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Result r = rec->InitIndex();
    if (r != api::kOk)
        return r;
    CIndex* index = rec->m_Index;
    // Names are compared through m_Upcase, so LoadUpcase must have run.
    const CompareNameParams params{m_Upcase, 0, 1};
    struct {
        const char* name;
        uint32_t* number;
    } const wanted[] = {
        {"$ObjId", &m_ObjIdRecord}, {"$Quota", &m_QuotaRecord}, {"$Reparse", &m_ReparseRecord}};
    for (const auto& w : wanted) {
        uint32_t n = 0;
        const uint16_t* key = Name(w.name, buf, &n);
        int cmp = -1;
        uint8_t* entry = nullptr;
        r = index->FindEntry(key, n, &params, &cmp, &entry);
        // An error ends the search: the numbers found so far stay, the rest remain 0, and the
        // error is returned after the path has been released.
        if (r != api::kOk)
            break;
        *w.number = cmp == 0 ? reinterpret_cast<const NtfsDirEntry*>(entry)->Reference().number : 0;
    }
    // The searches leave their position in the index path. It is released here on success and on
    // error, while the record that owns the index still exists.
    index->ReleasePath(&index->Path());
    if (log != nullptr)
        log->Trace(4, 2, "$ObjId=%x, $Quota=%x, $Reparse=%x", m_ObjIdRecord, m_QuotaRecord,
                   m_ReparseRecord);
    return r;
}

}  // namespace VOZD
