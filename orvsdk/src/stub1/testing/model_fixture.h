// The disk model built from disk images the way the engine's model builder
// walks the partitioning library's item tree; the engine switches and the
// layers a test changes are put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "image_device.h"
#include "log_harness.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/testing/fake_layers.h"
#include "stub1/testing/test_root.h"
#include "testing/tools.h"

namespace {

// Built on the test root, or on a root made as the engine's manager is (its
// flags, the result, the layers): 0x40 opens no disks.
template <class Root>
class ModelFixtureOn : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        m_writeEnable = CBaseObj::m_writeEnable;
        m_lockEnable = CBaseObj::m_lockEnable;
        m_layers = TestLayers();
        uint32_t r = 1;
        if constexpr (std::is_same_v<Root, TestModelRoot>) {
            m_man = std::make_unique<Root>(&TestLayers());
            r = m_man->GetLastError();
        } else {
            m_man = std::make_unique<Root>(0x40, &r, &TestLayers());
        }
        ASSERT_EQ(r, 0u);
        m_mm = new core::TMemMgr(nullptr, 0);
        m_log = new core::TLog("model", 0);
    }
    void TearDown() override {
        m_man.reset();
        if (m_fdisk != nullptr) {
            m_fdisk->Release();
        }
        m_devices.clear();
        m_log->Release();
        m_mm->Release();
        CBaseObj::m_writeEnable = m_writeEnable;
        CBaseObj::m_lockEnable = m_lockEnable;
        TestLayers() = m_layers;
        LogHarness::TearDown();
    }

    // Every claim of a whole disk granted, as to a sole user of the disks.
    void GrantFullDisk() {
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }

    // Volume locks taken and granted, as to a sole user of the volumes.
    void GrantVolumeLocks() {
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            static int lock;
            *handle = &lock;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
    }

    std::string Truncated(const std::string& name, uint64_t mib) {
        std::string path = m_dir / name;
        EXPECT_EQ(plat::testing::RunShell("truncate -s " + std::to_string(mib << 20) + " " +
                                          plat::testing::Quote(path)),
                  0);
        return path;
    }

    // The model builder's walk: each entry of the disk item, and the
    // logical entries of its extended partition. With `disk` given, that
    // object is set up on the item instead of one the computer makes.
    CDisk* Build(const std::string& image, CDisk* disk = nullptr) {
        Forget();
        m_devices.push_back(std::make_unique<ImageDevice>(image, 0));
        EXPECT_TRUE(m_devices.back()->ok());
        api::IDeviceRWBlock* list[] = {m_devices.back().get()};
        EXPECT_EQ(CreateFDisk(list, 1, m_mm, m_log, &m_fdisk), 0u);
        fdisk::IFDiskItem* d = m_fdisk ? m_fdisk->GetRootItem()->GetChild() : nullptr;
        if (d == nullptr) {
            delete disk;
            return nullptr;
        }
        CComputer* comp = m_man->GetComputer();
        if (disk != nullptr) {
            EXPECT_EQ(disk->Create(comp, d, m_fdisk), 0u);
            EXPECT_EQ(comp->AddTail(disk), 0u);
        } else {
            EXPECT_EQ(comp->AddDisk(d, &disk, m_fdisk), 0u);
        }
        if (disk == nullptr) {
            return nullptr;
        }
        for (fdisk::IFDiskItem* c = d->GetChild(); c; c = c->GetNext()) {
            CPartition* p = nullptr;
            EXPECT_EQ(disk->AddPartition(c, &p), 0u);
            if (p != nullptr && p->IsExtended()) {
                auto* ext = static_cast<CExtendedPartition*>(p);
                for (fdisk::IFDiskItem* l = c->GetChild(); l; l = l->GetNext()) {
                    EXPECT_EQ(ext->AddPartition(l, nullptr), 0u);
                }
            }
        }
        EXPECT_EQ(disk->SetupLogicalGeometry(), 0u);
        EXPECT_EQ(disk->CorrectPartitionsListEx(), 0u);
        return disk;
    }

    // The model of the image with each volume's file system read.
    CDisk* BuildWithVolumes(const std::string& image, CDisk* disk = nullptr) {
        CDisk* d = Build(image, disk);
        if (d != nullptr) {
            for (CPartition* p : Used(d)) {
                EXPECT_EQ(p->InitFileSystemData(), 0u) << p->GetStart();
            }
        }
        return d;
    }

    // Drops the model and the library's view of the disks, so that the next
    // Build reads the images afresh.
    void Forget() {
        CComputer* comp = m_man->GetComputer();
        while (CBaseObj* o = comp->GetHead()) {
            comp->DeleteEntry(o);
        }
        if (m_fdisk != nullptr) {
            m_fdisk->Release();
            m_fdisk = nullptr;
        }
    }

    ImageDevice& Device() { return *m_devices.back(); }

    static std::unique_ptr<_PARTITION_INFO> PartRecord(CPartition* p) {
        auto info = std::make_unique<_PARTITION_INFO>();
        std::memset(info->raw, 0, sizeof info->raw);
        EXPECT_EQ(p->GetInfo(info.get(), 0, 0, 0), 0u);
        return info;
    }

    // The used partitions of the disk in on-disk order.
    static std::vector<CPartition*> Used(CDisk* disk) {
        std::vector<CPartition*> list;
        for (CPartition* p = disk->GetFirstNotFreePartition(); p;
             p = disk->GetNextNotFreePartition(p)) {
            list.push_back(p);
        }
        return list;
    }

    std::unique_ptr<Root> m_man;
    core::TMemMgr* m_mm = nullptr;
    core::TLog* m_log = nullptr;
    fdisk::IFDiskManager* m_fdisk = nullptr;
    std::vector<std::unique_ptr<ImageDevice>> m_devices;

private:
    uint32_t m_writeEnable = 0;
    int32_t m_lockEnable = 0;
    FakeLayers m_layers{};
};

using ModelFixture = ModelFixtureOn<TestModelRoot>;

// The text after `label` up to the end of its line, trimmed; empty when the
// label is missing.
inline std::string FieldAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    size_t from = at + label.size();
    size_t to = text.find('\n', from);
    if (to == std::string::npos) {
        to = text.size();
    }
    while (from < to && (text[from] == ' ' || text[from] == '\t')) {
        ++from;
    }
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\r')) {
        --to;
    }
    return text.substr(from, to - from);
}

}  // namespace
