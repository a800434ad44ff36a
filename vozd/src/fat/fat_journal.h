// The power-loss protection of a FAT layout change. While the new layout is
// built, writes over what the old layout still uses (its system area and
// its used clusters) are held in memory, and the reads see them; writes
// over free space go straight to the disk. At the end the held writes go
// into the engine's restart record, then to their places, sector 0 last,
// and the record is released. A cut before the record is whole leaves the
// old volume as it was; one after it is finished by FatRestartResize.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/api/log.h"
#include "core/api/restart_saver.h"
#include "core/api/rwblock.h"

namespace VOZD {

using api::Result;

class CFatJournal final : public api::CRWBlockA {
public:
    CFatJournal(api::IDeviceRWBlock* device, api::IBaseLog* log);
    ~CFatJournal() = default;
    CFatJournal(const CFatJournal&) = delete;
    CFatJournal& operator=(const CFatJournal&) = delete;

    // Bytes the old layout still uses; writes over them are held.
    void Protect(uint64_t offset, uint64_t length);

    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    // The inner device is the caller's.
    void Destroy() override {}

    uint64_t HeldBytes() const { return uint64_t(m_held.size()) * m_sector; }
    // Free bytes of the device no one else writes while the journal lives:
    // a payload the saver's area cannot hold goes there, and the area
    // keeps only the record that names it.
    void SetSpill(uint64_t offset, uint64_t length) {
        m_spillOffset = offset;
        m_spillLength = length;
    }
    // Journals the held writes in the saver's area (none: unprotected),
    // writes them home with sector 0 last and releases the area. Nothing
    // held is written when the record cannot be made.
    Result Commit(api::IRestartSaver* saver);

private:
    bool Protected(uint64_t sector) const;
    // The held sectors that differ from the device as the record's runs;
    // the number of runs.
    Result BuildPayload(std::vector<uint8_t>* payload, uint32_t* runs) const;

    api::IBaseLog* m_log;
    uint32_t m_sector;
    std::map<uint64_t, uint64_t> m_protected;         // first sector -> end sector
    std::map<uint64_t, std::vector<uint8_t>> m_held;  // sector -> its bytes
    uint64_t m_spillOffset = 0;
    uint64_t m_spillLength = 0;
};

// Finishes a layout change whose record the saver holds: the held writes
// are written again and the area is released. kErrNoRestartRecord when
// there is none (the old volume was never touched), kErrBadData when the
// record is not this device's or is damaged (it is kept).
Result FatRestartResize(api::IRestartSaver* saver, api::IDeviceRWBlock* device, api::IBaseLog* log);

}  // namespace VOZD
