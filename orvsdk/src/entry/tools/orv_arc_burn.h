// orv_arc create --burn: the archive written through the burn layer's disc
// sessions, onto a burner or, for the emulator's pseudo burners 'e' to 'h',
// into ISO files that stand in for the discs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/arc_records.h"
#include "stub1/cdb_burn.h"

class CHDArchive;

struct OrvArcBurnOptions {
    std::string burner;  // 'e' to 'h', or a drive number from 1
    std::string isoDir;
    std::string winpe;  // a WinPE image for the first disc
    bool entireDisc = false;
};

// What is wrong with the options, or null.
const char* OrvArcCheckBurnOptions(const OrvArcBurnOptions& options, const std::string& archive);

class OrvArcBurn : public CdbBurnArchive {
public:
    using WriteCounter = void (*)();
    // countWrite is called after every write of a volume.
    OrvArcBurn(const OrvArcBurnOptions& options, WriteCounter countWrite);
    ~OrvArcBurn() override;
    OrvArcBurn(const OrvArcBurn&) = delete;
    OrvArcBurn& operator=(const OrvArcBurn&) = delete;

    // Starts the burn layer and points the archive's parameters (and its
    // first part's reference) at the discs.
    uint32_t Start(archprms_* params);
    // Ends the archive and the discs: 0 only when every disc was closed
    // whole. With `failed` set the archive ends aborted and the open disc
    // is cancelled.
    uint32_t Finish(std::unique_ptr<CHDArchive>* archive, uint32_t failed);

    uint32_t BootableMode() const override { return m_options.winpe.empty() ? 0 : 1; }
    const char* BootableImagePath() const override { return m_options.winpe.c_str(); }
    // --iso-dir, else the archive's own folder.
    const char* IsoDirectory() const override { return m_isoDir.c_str(); }
    bool BurnEntireDisc() const override { return m_options.entireDisc; }
    void SetPendingError(uint32_t code) override;

    uint8_t Burner() const { return m_burner; }
    WriteCounter Counter() const { return m_countWrite; }
    // The first failure of a volume's open, kept for the archive's retries.
    uint32_t m_openFailure = 0;

private:
    OrvArcBurnOptions m_options;
    std::string m_isoDir;
    WriteCounter m_countWrite;
    uint8_t m_burner = 0;
    bool m_started = false;
    uint32_t m_pendingError = 0;
};
