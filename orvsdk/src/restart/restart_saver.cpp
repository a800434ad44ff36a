// The restart sector and the data area: switching areas, starting and
// stopping the protection, and the journal's bytes. The area finders and the
// set-up are in restart_area.cpp.
#include "restart_saver.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "redistribution_record.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/teletype.h"

namespace rs = restart_sector;

namespace {

constexpr uint32_t kMsgRestartEnabled = 855;
constexpr uint32_t kMsgRestartDisabled = 856;

// Looks at the signature alone; IsRecord is the test for a sector whose fields may be used.
bool HasRestartSignature(const uint8_t* sector) {
    return base::LoadLe32(sector + rs::kSignature) == rs::kSignatureValue;
}

}  // namespace

bool COrvRestartSaver::IsRecord(const uint8_t* s) const {
    if (!HasRestartSignature(s) || m_pDisk == nullptr) {
        return false;
    }
    const uint64_t sectors = m_pDisk->GetSize();
    const uint64_t copy = base::LoadLe64(s + rs::kMbrCopySector);
    const uint64_t dataStart = base::LoadLe64(s + rs::kDataStart);
    const uint64_t dataSectors = base::LoadLe32(s + rs::kDataSectors);
    // The copy cannot be in sector 0, which holds the record itself. The size is compared with
    // what is left after dataStart, so no sum can overflow: on a disk of 1000 sectors with
    // dataStart 990, at most 10 data sectors pass.
    return s[rs::kAreaType] != kAreaInvalid && copy != 0 && copy < sectors && dataSectors != 0 &&
           dataStart < sectors && dataSectors <= sectors - dataStart;
}

uint32_t COrvRestartSaver::GetSectorSize() const {
    return m_pSectorIO != nullptr ? m_pSectorIO->GetSectorSize() : 0;
}

// Callers make sure that m_pSectorIO is set and that the buffer holds a full sector. With 512-byte
// sectors, sector 3 is read from byte 1536.
uint32_t COrvRestartSaver::ReadSector(uint64_t sector, uint8_t* buffer) {
    const uint32_t size = GetSectorSize();
    return m_pSectorIO->ReadBytes(sector * size, buffer, size, 0);
}

uint32_t COrvRestartSaver::WriteSector(uint64_t sector, const uint8_t* buffer) {
    const uint32_t size = GetSectorSize();
    return m_pSectorIO->WriteBytes(sector * size, buffer, size, 0);
}

uint32_t COrvRestartSaver::FlushDevice() {
    return m_pSectorIO->Flush(0);
}

uint32_t COrvRestartSaver::WriteSector0(const uint8_t* buffer) {
    // What the new sector names (moved data, a saved copy, table entries)
    // is on the medium before it, and it before whatever follows.
    if (uint32_t r = FlushDevice(); r != 0) {
        return r;
    }
    if (uint32_t r = WriteSector(0, buffer); r != 0) {
        return r;
    }
    return FlushDevice();
}

// Checks that the members agree with m_state before a public call acts on them. A running saver
// must have operation info, so SetOperationInfo has to come before the first call that follows
// Start. A stopped one must have dropped its data size, start count and active area, which is what
// Stop resets.
uint32_t COrvRestartSaver::CheckInternalState() {
    const bool io = m_pSectorIO != nullptr && m_pDisk != nullptr && !m_sector.empty();
    bool ok = false;
    switch (m_state) {
        case kNew:
            ok = true;
            break;
        case kListed:
            ok = io && !m_areas.empty();
            break;
        case kRunning:
            ok = io && m_startCount > 0 && m_pActiveArea != nullptr && m_pOperationInfo != nullptr;
            break;
        case kStopped:
            ok = io && m_dataSize == 0 && m_startCount == 0 && m_pActiveArea == nullptr;
            break;
        default:
            break;
    }
    return ok ? 0 : api::kErrBadObjectKind;
}

// Only kept in memory here; the bytes reach the disk when SwitchArea next writes the restart
// sector. Null forgets the identity, otherwise kEntryIdentitySize bytes are read from the pointer.
void COrvRestartSaver::SetEntryIdentity(const uint8_t* identity) {
    if (identity == nullptr) {
        m_identity.clear();
    } else {
        m_identity.assign(identity, identity + rs::kEntryIdentitySize);
    }
}

bool COrvRestartSaver::GetEntryIdentity(uint8_t* identity) const {
    if (m_identity.size() != rs::kEntryIdentitySize) {
        return false;
    }
    std::memcpy(identity, m_identity.data(), m_identity.size());
    return true;
}

void COrvRestartSaver::PutIdentity(uint8_t* s) const {
    // Without a kept identity the sector's bytes stay as they are: zero in a freshly built restart
    // sector, the earlier identity in one that is being updated.
    if (m_identity.size() == rs::kEntryIdentitySize) {
        std::memcpy(s + rs::kEntryIdentity, m_identity.data(), m_identity.size());
    }
}

// Handles three cases by what sector 0 holds now: a record for the same area type is refreshed, a
// record for another type is moved to the new area, and anything else is taken as the original
// sector 0, saved and replaced. Works in m_sector, whose former contents are lost.
uint32_t COrvRestartSaver::SwitchArea(RestartArea* area) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    if (area == nullptr || m_pSectorIO == nullptr || m_sector.empty()) {
        return api::kErrInvalid;
    }
    uint8_t* s = m_sector.data();
    if (uint32_t r = ReadSector(0, s); r != 0) {
        return r;
    }
    // Stays all zero when no operation info was set, so the sector never carries stale bytes from
    // an earlier operation.
    uint8_t info[sizeof(OperationInfo)] = {};
    if (m_pOperationInfo != nullptr) {
        std::memcpy(info, m_pOperationInfo.get(), sizeof info);
    }
    // The area's position is already in the sector, and the saved copy must stay untouched: sector
    // 0 is now the restart sector, and saving it again would destroy the original.
    if (IsRecord(s) && s[rs::kAreaType] == area->type) {
        std::memcpy(s + rs::kOperationInfo, info, sizeof info);
        base::StoreLe64(s + rs::kDataSize, m_dataSize);
        PutIdentity(s);
        return WriteSector0(s);
    }
    if (IsRecord(s)) {
        // The saved sector 0 moves to the new area's copy sector first, and
        // is on the disk before the restart sector names that place.
        const uint64_t oldCopy = base::LoadLe64(s + rs::kMbrCopySector);
        // Read into a buffer of its own, because m_sector holds the restart sector that is edited
        // and written below.
        std::vector<uint8_t> saved(m_sector.size());
        if (uint32_t r = ReadSector(oldCopy, saved.data()); r != 0) {
            return r;
        }
        if (uint32_t r = WriteSector(area->mbrCopySector, saved.data()); r != 0) {
            return r;
        }
        if (uint32_t r = FlushDevice(); r != 0) {
            return r;
        }
        std::memcpy(s + rs::kOperationInfo, info, sizeof info);
        base::StoreLe64(s + rs::kDataStart, area->dataStart);
        base::StoreLe32(s + rs::kDataSectors, uint32_t(area->dataSectors));
        base::StoreLe64(s + rs::kDataSize, m_dataSize);
        base::StoreLe64(s + rs::kMbrCopySector, area->mbrCopySector);
        s[rs::kAreaType] = uint8_t(area->type);
        PutIdentity(s);
        // The flush above already put the moved copy on the medium, so only the flush after this
        // write is still needed.
        if (uint32_t r = WriteSector(0, s); r != 0) {
            return r;
        }
        m_pActiveArea = area;
        return FlushDevice();
    }
    // The original sector 0 is saved, and on the disk, before it is
    // replaced.
    if (uint32_t r = WriteSector(area->mbrCopySector, s); r != 0) {
        return r;
    }
    if (uint32_t r = FlushDevice(); r != 0) {
        return r;
    }
    // Clears the first 446 bytes only. The partition table and the two bytes after it, up to
    // offset 511, stay, so the disk's partitions remain visible while the restart sector is in
    // place.
    std::memset(s, 0, rs::kPartitionTable);
    if (m_sector.size() > 512) {
        std::memset(s + 512, 0, m_sector.size() - 512);
    }
    // The program fills bytes 0 to 207 and the operation info begins at 208, so neither overwrites
    // the other. The fields must follow the clearing above.
    std::memcpy(s + rs::kBootProgram, GetRestartBootProgram(), rs::kBootProgramSize);
    std::memcpy(s + rs::kOperationInfo, info, sizeof info);
    base::StoreLe64(s + rs::kDataStart, area->dataStart);
    base::StoreLe32(s + rs::kDataSectors, uint32_t(area->dataSectors));
    base::StoreLe64(s + rs::kDataSize, m_dataSize);
    base::StoreLe64(s + rs::kMbrCopySector, area->mbrCopySector);
    base::StoreLe32(s + rs::kSignature, rs::kSignatureValue);
    s[rs::kAreaType] = uint8_t(area->type);
    PutIdentity(s);
    if (uint32_t r = WriteSector(0, s); r != 0) {
        return r;
    }
    m_pActiveArea = area;
    return FlushDevice();
}

// Can be nested: each call writes the restart sector again and raises the count, and Stop must be
// called as often.
uint32_t COrvRestartSaver::Start() {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    RestartArea* area = m_pActiveArea;
    if (area == nullptr && !m_areas.empty()) {
        // With no active area the first listed one is taken, so the order of m_areas is the order
        // of preference.
        area = m_areas.front().get();
    }
    if (area == nullptr) {
        return api::kErrFailed;
    }
    if (uint32_t r = SwitchArea(area); r != 0) {
        return r;
    }
    CStub1Teletype(0, kMsgRestartEnabled);
    // Counted only after the sector was written, so a failed Start needs no matching Stop.
    ++m_startCount;
    m_state = kRunning;
    return 0;
}

uint32_t COrvRestartSaver::ReadSavedSector0(uint8_t* out) {
    if (out == nullptr || m_pSectorIO == nullptr || m_sector.empty()) {
        return api::kErrInvalid;
    }
    // A local buffer leaves m_sector alone, so a caller can look at the saved sector without
    // disturbing the saver's working copy.
    std::vector<uint8_t> current(m_sector.size());
    if (uint32_t r = ReadSector(0, current.data()); r != 0) {
        return r;
    }
    if (!IsRecord(current.data())) {
        return api::kErrInvalid;
    }
    // The active area wins when there is one; otherwise the position comes from the restart sector
    // on the disk.
    const uint64_t copy = m_pActiveArea != nullptr
                              ? m_pActiveArea->mbrCopySector
                              : base::LoadLe64(current.data() + rs::kMbrCopySector);
    return ReadSector(copy, out);
}

uint32_t COrvRestartSaver::Stop() {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    if (m_pSectorIO == nullptr || m_sector.empty()) {
        return api::kErrInvalid;
    }
    uint8_t* s = m_sector.data();
    if (uint32_t r = ReadSector(0, s); r != 0) {
        return r;
    }
    if (!IsRecord(s)) {
        return 0;
    }
    // After two Starts the first Stop takes the count from 2 to 1 and returns here; the second
    // takes it from 1 to 0 and restores the sector.
    if (m_startCount-- != 1) {
        // An outer Start is still open.
        return 0;
    }
    if (m_sector.size() < 512) {
        ++m_startCount;
        return api::kEngBadParam;
    }
    // Holds the restart sector just read, whose partition table is carried over into the restored
    // sector below.
    const std::vector<uint8_t> current(m_sector);
    std::vector<uint8_t> saved(m_sector.size());
    const uint64_t copy = m_pActiveArea != nullptr ? m_pActiveArea->mbrCopySector
                                                   : base::LoadLe64(s + rs::kMbrCopySector);
    if (uint32_t r = ReadSector(copy, saved.data()); r != 0) {
        // Each failure from here on gives the count back, so the saver still counts as running and
        // Stop can be called again.
        ++m_startCount;
        return r;
    }
    // The saved copy can bear the restart signature itself, when SwitchArea saved a sector 0 that
    // had the signature but no valid record. Putting it back unchanged would leave that signature
    // on the disk, so it gets a new disk ID instead.
    if (HasRestartSignature(saved.data())) {
        base::StoreLe32(saved.data() + rs::kSignature, m_pDisk->GetUniqueMbrID());
    }
    // The partition table as the operation left it.
    std::memcpy(saved.data() + rs::kPartitionTable, current.data() + rs::kPartitionTable, 64);
    // Once sector 0 is back nothing names the operation any more: all it
    // wrote is on the medium first.
    const uint32_t r = WriteSector0(saved.data());
    if (r != 0) {
        ++m_startCount;
        return r;
    }
    CStub1Teletype(0, kMsgRestartDisabled);
    // Reset only after sector 0 is back on the medium. These values are the ones
    // CheckInternalState demands of a stopped saver; the list of areas stays.
    m_pOperationInfo.reset();
    m_pActiveArea = nullptr;
    m_dataSize = 0;
    m_state = kStopped;
    return 0;
}

// Reports the smallest area, so that data of this size fits whichever one is used. Areas of 8 and
// 2048 sectors of 512 bytes give 4096; an empty list gives 0.
uint32_t COrvRestartSaver::QueryDataSpace(uint64_t* out) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t smallest = 0;
    for (size_t i = 0; i < m_areas.size(); ++i) {
        const uint64_t n = m_areas[i]->dataSectors;
        smallest = i == 0 ? n : std::min(smallest, n);
    }
    *out = smallest * GetSectorSize();
    return 0;
}

uint32_t COrvRestartSaver::AllocData(const uint64_t& size) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    for (const auto& area : m_areas) {
        // The first area large enough is taken, not the tightest fit. For 4096 bytes, an area of
        // one 512-byte sector is passed over and one of 16 sectors is chosen.
        if (area->dataSectors * GetSectorSize() >= size) {
            const uint64_t before = m_dataSize;
            // Set before the switch because SwitchArea writes m_dataSize into the restart sector;
            // a failure brings the old value back.
            m_dataSize = size;
            const uint32_t r = SwitchArea(area.get());
            if (r != 0) {
                m_dataSize = before;
            }
            return r;
        }
    }
    return api::kErrRestartAreaSmall;
}

// Changes memory only. The size in the restart sector stays until that sector is next written by
// SwitchArea, while ReadWriteData already refuses any access of nonzero length.
uint32_t COrvRestartSaver::FreeData() {
    m_dataSize = 0;
    return 0;
}

uint32_t COrvRestartSaver::GetDataSize(uint64_t* out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = m_dataSize;
    return 0;
}

uint32_t COrvRestartSaver::ReadWriteData(bool write, const uint64_t& offset, size_t length,
                                         void* buffer) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    // The limit is the allocated size, not the area's, and the subtraction cannot wrap because
    // offset is checked first. With 4096 bytes allocated, offset 4000 leaves 96.
    if (offset > m_dataSize || length > m_dataSize - offset) {
        return api::kErrInvalid;
    }
    if (m_pDisk == nullptr || m_pDisk->GetDiskRWBlock() == nullptr || m_pSectorIO == nullptr) {
        return api::kErrNoDevice;
    }
    if (buffer == nullptr || m_pActiveArea == nullptr) {
        return api::kErrInvalid;
    }
    // Offsets count from the start of the data area: with dataStart 34 and 512-byte sectors,
    // offset 100 lies at byte 17508 of the disk.
    const uint64_t at = m_pActiveArea->dataStart * GetSectorSize() + offset;
    if (!write) {
        return m_pSectorIO->ReadBytes(at, buffer, length, 0);
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The content tells use from release: a write with any nonzero byte marks the journal as used,
    // and an all-zero write at offset 0 after that is the owner's wipe. Zeros at other offsets are
    // plain writes.
    const bool zero = std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
    if (!zero) {
        m_journalUsed = true;
    } else if (offset == 0 && m_journalUsed) {
        // The journal's owner wipes its record once the data has moved.
        // The restart sector says so first: a cut between the wipe and the
        // entry's update must still complete the move, not find "no move".
        if (uint32_t r = MarkJournalReleased(); r != 0) {
            return r;
        }
        // Cleared so that further wipes do not write sector 0 again until the journal has held
        // something new.
        m_journalUsed = false;
    }
    return m_pSectorIO->WriteBytes(at, buffer, length, 0);
}

// Must finish before the wipe is written, which is why it goes through WriteSector0 with its
// flushes on both sides. Without a record in sector 0 there is nothing to mark, and
// m_journalReleased keeps its value.
uint32_t COrvRestartSaver::MarkJournalReleased() {
    uint8_t* s = m_sector.data();
    if (uint32_t r = ReadSector(0, s); r != 0) {
        return r;
    }
    if (!IsRecord(s)) {
        return 0;
    }
    s[rs::kJournalReleased] = 1;
    if (uint32_t r = WriteSector0(s); r != 0) {
        return r;
    }
    m_journalReleased = true;
    return 0;
}

uint32_t COrvRestartSaver::ReadData(const uint64_t& offset, size_t length, void* buffer) {
    return ReadWriteData(false, offset, length, buffer);
}

uint32_t COrvRestartSaver::WriteData(const uint64_t& offset, size_t length, const void* buffer) {
    return ReadWriteData(true, offset, length, const_cast<void*>(buffer));
}

uint32_t COrvRestartSaver::ReadCounter(uint8_t* out) {
    // The output is cleared although the call fails, so a caller that ignores the result reads 0.
    if (out != nullptr) {
        *out = 0;
    }
    return api::kErrNotSupported;
}

uint32_t COrvRestartSaver::WriteCounter(uint8_t) {
    return api::kErrNotSupported;
}

uint32_t COrvRestartSaver::SetOperationInfo(const OperationInfo* info) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    // Kept before any disk access, because before the first Start there may be no restart sector
    // yet; SwitchArea then writes this copy into the one it builds.
    m_pOperationInfo = std::make_unique<OperationInfo>(*info);
    if (m_pSectorIO == nullptr || m_sector.empty()) {
        return api::kErrInvalid;
    }
    uint8_t* s = m_sector.data();
    if (uint32_t r = ReadSector(0, s); r != 0) {
        return r;
    }
    // Only an existing restart sector is updated. An ordinary sector 0 must not have these bytes
    // written into its boot code.
    if (IsRecord(s)) {
        std::memcpy(s + rs::kOperationInfo, info, sizeof(OperationInfo));
        return WriteSector0(s);
    }
    return 0;
}

uint32_t COrvRestartSaver::GetOperationInfo(OperationInfo* info) {
    if (uint32_t r = CheckInternalState(); r != 0) {
        return r;
    }
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    // After an interrupted operation the info may exist only on the disk. It is read from the
    // restart sector once and kept, so later calls do not need the disk; m_sector is overwritten
    // on the way.
    if (m_pOperationInfo == nullptr) {
        if (m_pSectorIO == nullptr || m_sector.empty() || ReadSector(0, m_sector.data()) != 0 ||
            !IsRecord(m_sector.data())) {
            return 0xFFFFFFFF;
        }
        auto copy = std::make_unique<OperationInfo>();
        std::memcpy(copy.get(), m_sector.data() + rs::kOperationInfo, sizeof(OperationInfo));
        m_pOperationInfo = std::move(copy);
    }
    *info = *m_pOperationInfo;
    return 0;
}

namespace {

// Holds no state of its own: Create makes a new saver for each call, and the redistribution calls
// go straight to restart_record, using the same path for loading, storing and clearing.
class COrvRestartSavers final : public IRestartSavers {
public:
    std::unique_ptr<IModelRestartSaver> Create() override { return NewOrvRestartSaver(); }
    bool LoadRedistribution(RedistributionRecord* record) override {
        return restart_record::Load(restart_record::PathIn(""), record);
    }
    uint32_t StoreRedistribution(const RedistributionRecord& record) override {
        return restart_record::Store(restart_record::PathIn(""), record);
    }
    uint32_t ClearRedistribution() override {
        return restart_record::Clear(restart_record::PathIn(""));
    }
};

}  // namespace

std::unique_ptr<IModelRestartSaver> NewOrvRestartSaver() {
    return std::make_unique<COrvRestartSaver>();
}

IRestartSavers& OrvRestartSavers() {
    // Built on the first call, which the language makes safe for concurrent callers, and the same
    // object is returned to all of them. The caller does not own it.
    static COrvRestartSavers savers;
    return savers;
}
