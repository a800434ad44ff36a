// Power-loss protection of a partition move or resize on one disk. While the
// operation runs, sector 0 of the disk is a restart sector: a boot program
// that sends the user to recovery media, the operation record, and where the
// journal's data area and the saved original sector 0 lie. The data area is
// one sector of the first track, the Microsoft reserved partition, or the
// file "KZNRST00" on the EFI system partition. Stop puts the saved sector 0
// back, with the partition table as it is then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "macxio/model_layers.h"
#include "macxio/model_restart.h"
#include "stub1/break_guard.h"

class CDisk;
class CPartition;

// The restart sector's layout.
namespace restart_sector {
inline constexpr size_t kBootProgram = 0;
inline constexpr size_t kBootProgramSize = 208;
inline constexpr size_t kOperationInfo = 208;
// Set when the journal's owner released it after use (the data has moved);
// in the reserved bytes, 0 otherwise.
inline constexpr size_t kJournalReleased = 251;
// On a GPT disk, the subject entry's identity (CPartition::GetGptIdentity):
// the table loses the entry while its volume moves. In the reserved bytes,
// zero when not kept.
inline constexpr size_t kEntryIdentity = 256;
inline constexpr size_t kEntryIdentitySize = IModelRestartSaver::kEntryIdentitySize;
inline constexpr size_t kDataStart = 412;
static_assert(kEntryIdentity + kEntryIdentitySize <= kDataStart);
inline constexpr size_t kDataSectors = 420;
inline constexpr size_t kDataSize = 424;
inline constexpr size_t kMbrCopySector = 432;
inline constexpr size_t kSignature = 440;
inline constexpr size_t kAreaType = 444;
inline constexpr size_t kPartitionTable = 446;
// "RSav", in place of the MBR disk signature.
inline constexpr uint32_t kSignatureValue = 0x76615352;
// The boot program's message begins here.
inline constexpr size_t kBootText = 103;
}  // namespace restart_sector

// The restart sector's boot program, assembled from restart_boot.S.
const uint8_t* GetRestartBootProgram();

enum RestartAreaType : uint32_t {
    kAreaInvalid = 0,
    kAreaFirstTrack = 1,
    kAreaEfi = 2,
    kAreaMsr = 3,
};

struct RestartArea {
    uint64_t dataStart = 0;
    uint64_t dataSectors = 0;
    uint64_t mbrCopySector = 0;
    uint32_t type = kAreaInvalid;
};

class COrvRestartSaver : public IModelRestartSaver {
public:
    COrvRestartSaver() = default;
    COrvRestartSaver(const COrvRestartSaver&) = delete;
    COrvRestartSaver& operator=(const COrvRestartSaver&) = delete;
    ~COrvRestartSaver() override;

    bool IsRunning() override { return m_startCount > 0; }
    uint32_t Start() override;
    uint32_t Stop() override;
    uint32_t QueryDataSpace(uint64_t* out) override;
    // Fails when no listed area holds `size` bytes: the caller then knows,
    // before it starts, that its operation would run unprotected.
    uint32_t AllocData(const uint64_t& size) override;
    uint32_t FreeData() override;
    uint32_t GetDataSize(uint64_t* out) override;
    uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) override;
    uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) override;
    uint32_t ReadCounter(uint8_t* out) override;
    uint32_t WriteCounter(uint8_t value) override;

    uint32_t GetOperationInfo(OperationInfo* info) override;
    uint32_t SetOperationInfo(const OperationInfo* info) override;
    virtual uint32_t CheckInternalState();
    virtual uint32_t ReadWriteData(bool write, const uint64_t& offset, size_t length, void* buffer);
    // Makes `area` the active one: writes the restart sector (the saved copy
    // of sector 0 first, flushed, when there was none or it moves).
    virtual uint32_t SwitchArea(RestartArea* area);

    // Prepares an area for a new operation on `subject`.
    uint32_t InitToLogOperation(CDisk* disk, CPartition* subject) override;
    // 0 when an area could be prepared; nothing is written or created.
    uint32_t InitToPossibilityCheck(CDisk* disk, CPartition* subject) override;
    // Loads the active area of an interrupted operation.
    virtual uint32_t InitToContinue(CDisk* disk);
    // The common first step: the sector I/O and sector 0.
    virtual uint32_t Init(CDisk* disk);

    uint32_t CreateAreaInFirstTrack();
    uint32_t CreateAreaOnMsrPartition(CPartition* subject);
    uint32_t CreateAreaOnEfiPartition(CPartition* subject, bool probeOnly);

    static const char* GetRestartAreaName(uint32_t type);
    // At start-up, before the disk's restart area is looked for: a cut
    // inside the restart file's creation or removal is undone.
    static void UndoEfiChange(CDisk* disk);
    // Then, on a disk whose sector 0 names no area: a "KZNRST00" a cut left
    // on its EFI partition (before the first Start, after the last Stop) is
    // removed. Whether one was.
    static bool RemoveStaleEfiFile(CDisk* disk);
    // Whether the journal held a record and was wiped by its owner: the
    // operation's data phase ended.
    bool IsJournalReleased() const { return m_journalReleased; }
    // The subject entry's GPT identity, written with the restart sector;
    // false when the sector kept none.
    void SetEntryIdentity(const uint8_t* identity) override;
    bool GetEntryIdentity(uint8_t* identity) const;

    // The copy of sector 0 the running operation saved (as it was before
    // the restart sector replaced it); `out` holds a sector.
    uint32_t ReadSavedSector0(uint8_t* out);

    // For the start-up completion and the tests.
    const RestartArea* GetActiveArea() const { return m_pActiveArea; }
    const std::vector<std::unique_ptr<RestartArea>>& GetAreas() const { return m_areas; }
    int32_t GetState() const { return m_state; }
    CDisk* GetDisk() const { return m_pDisk; }
    uint32_t GetSectorSize() const;

    // The restart file's name in the EFI partition's root.
    static constexpr const char* kEfiFileName = "KZNRST00";

private:
    enum State : int32_t { kNew = 0, kListed = 1, kRunning = 2, kStopped = 3 };

    uint32_t ReadSector(uint64_t sector, uint8_t* buffer);
    uint32_t WriteSector(uint64_t sector, const uint8_t* buffer);
    uint32_t FlushDevice();
    // Sector 0 rewritten between two flushes.
    uint32_t WriteSector0(const uint8_t* buffer);
    // Whether the sector is a restart sector whose record names an area
    // on the disk. The signature alone is not enough: a restart sector
    // that something else wrote over (archived boot code, with the disk
    // signature kept) carries it over bytes that name nothing.
    bool IsRecord(const uint8_t* sector) const;
    uint32_t MarkJournalReleased();
    bool m_journalUsed = false;
    bool m_journalReleased = false;
    std::vector<uint8_t> m_identity;
    void PutIdentity(uint8_t* sector) const;
    // The area finders of InitToLogOperation and InitToPossibilityCheck.
    uint32_t FindArea(CPartition* subject, bool probeOnly);
    // Lists an area (the list owns it).
    void AddArea(const RestartArea& area);
    // The EFI finder's file steps, with the partition locked.
    uint32_t MakeEfiFile(CPartition* efi);
    void ReleaseEfiFile();

    uint64_t m_dataSize = 0;
    CDisk* m_pDisk = nullptr;
    std::unique_ptr<CBreakFreeRWBlock> m_pSectorIO;
    int8_t m_startCount = 0;
    int32_t m_state = kNew;
    std::unique_ptr<OperationInfo> m_pOperationInfo;
    std::vector<uint8_t> m_sector;
    std::vector<std::unique_ptr<RestartArea>> m_areas;
    RestartArea* m_pActiveArea = nullptr;
    CPartition* m_pEfiPartition = nullptr;
    CPartition* m_pMsrPartition = nullptr;
    // Set while the EFI partition holds this saver's "KZNRST00".
    bool m_efiFileMade = false;
};

// The restart-saver concern the engine hands its disk model: each saver a
// new COrvRestartSaver.
std::unique_ptr<IModelRestartSaver> NewOrvRestartSaver();
IRestartSavers& OrvRestartSavers();
