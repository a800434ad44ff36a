// An engine manager with a disk model of the test's making, over a
// temporary working folder, for the tests of the engine's file service and
// backup index functions. The file-system library is ended around each
// test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/partbas.h"
#include "stub1/testing/test_root.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace enginefile_test {

class TestDisk : public CDisk {
public:
    explicit TestDisk(uint32_t number) {
        m_diskNumber = number;
        m_physical = {1000, 255, 63, 512, 1u << 24};
        m_logical = m_physical;
    }
};

// A basic partition whose information record the test fills.
class TestPart : public CBasicVolume {
public:
    TestPart(CDisk* disk, uint64_t first, uint64_t last) {
        m_pDisk = disk;
        m_entry.type = 7;
        m_entry.firstSector = first;
        m_entry.lastSector = last;
        m_entry.flags = kEntryPrimary | kEntryFromFDisk | uint8_t(kNoSlot << 5);
    }
    _PARTITION_INFO& Info() { return m_info; }
};

class EngineModel : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts the file-system library afresh when it needs it.
        VOZDDone(true);
        SetLayoutDefaults(&CModelRoot::m_Layout);
        // Marked loaded: no settings file is read or written.
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     CModelRoot::m_Layout.u64(layout::kOffOptions64) |
                                         uint64_t{1} << layout::kLoadedMarkerBit);
        const std::string logs = m_dir / "logs";
        std::memset(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, 0, 256);
        std::memcpy(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, logs.c_str(),
                    logs.size() < 255 ? logs.size() : 255);
        std::free(g_currentDirectory);
        g_currentDirectory = strdup((m_dir.path() + "/").c_str());
        uint32_t r = 1;
        m_man = std::make_unique<TestModelRoot>();
        r = m_man->GetLastError();
        ASSERT_EQ(r, 0u);
    }
    void TearDown() override {
        VOZDDone(true);
        m_man.reset();
        std::free(g_currentDirectory);
        g_currentDirectory = nullptr;
    }

    // Disk 0 (address "hard128") with one partition at `first`.
    TestPart* AddPartition(uint64_t first, uint64_t last) {
        auto* disk = new TestDisk(0);
        auto* part = new TestPart(disk, first, last);
        disk->AddTail(part);
        m_man->GetComputer()->AddTail(disk);
        return part;
    }

    std::string Path(const std::string& name) const { return m_dir / name; }

    plat::testing::TempDir m_dir;
    std::unique_ptr<TestModelRoot> m_man;
};

}  // namespace enginefile_test
