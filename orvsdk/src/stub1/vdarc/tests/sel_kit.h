// A model of two sfdisk-made MBR disks for the selection and restore tests:
// disk 0 with two primaries and an extended partition of two logicals,
// disk 1 with one primary. Requests are built item by item.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "runtime/services.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "testing/tools.h"

namespace {

// A packed field as a value (gtest binds references).
template <class T>
T Val(T v) {
    return v;
}

// The cipher factory in the engine's registry for the life of the object,
// or (cipher false) none; the registry's own is put back afterwards.
class SelServices {
public:
    // With cipher false the registry's slot is emptied. With cipher true a factory already
    // registered is left in use, and a new one is created only when the slot was empty.
    explicit SelServices(bool cipher = true) {
        m_registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
        if (m_registry == nullptr) {
            // ADD_FAILURE does not end the test; m_registry stays null, which keeps the destructor
            // from touching the registry.
            ADD_FAILURE() << "no engine registry";
            return;
        }
        // Read before any change, since the destructor writes this value back whichever branch
        // runs.
        m_previous = m_registry->QueryInterface(api::kSvcCryptFactory);
        if (!cipher) {
            m_registry->SaveInterface(api::kSvcCryptFactory, nullptr);
        } else if (m_previous == nullptr) {
            EXPECT_EQ(crypto::CreateCryptFactory(m_services.log, m_services.mm, &m_crypt),
                      api::kOk);
            m_registry->SaveInterface(api::kSvcCryptFactory, m_crypt);
        }
    }
    ~SelServices() {
        if (m_registry != nullptr) {
            // The slot is restored before the factory is destroyed, so the registry never points
            // to a dead one. If nothing was registered before, this empties the slot again.
            m_registry->SaveInterface(api::kSvcCryptFactory, m_previous);
        }
        if (m_crypt != nullptr) {
            m_crypt->Destroy();
        }
    }
    // A copy would destroy the same factory a second time and restore the registry twice.
    SelServices(const SelServices&) = delete;
    SelServices& operator=(const SelServices&) = delete;

private:
    // Supplies the log and memory manager the factory is created with. Members are destroyed after
    // the destructor's body, so both still exist when m_crypt->Destroy runs.
    testing_services::EngineServices m_services{false};
    api::IInterface* m_registry = nullptr;
    void* m_previous = nullptr;
    api::ICryptFactory* m_crypt = nullptr;
};

class SelModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        if (!plat::testing::HaveTool("sfdisk")) {
            // Leaves the model empty and reports nothing; a derived fixture has to check for the
            // tool itself before it uses a disk.
            return;
        }
        // Each line is start, size, type in sectors. The primaries are adjacent: 2048 + 16384 =
        // 18432, and 18432 + 16384 = 34816, where the extended partition begins. Each logical
        // leaves 2048 sectors free before it for its own boot record: 34816 + 2048 = 36864, and
        // 36864 + 8192 + 2048 = 47104. An empty size takes the rest of the space.
        m_images.push_back(MakeMbr("d0.img", 64,
                                   "2048,16384,c\n18432,16384,83\n34816,,5\n36864,8192,83\n"
                                   "47104,,83\n"));
        m_images.push_back(MakeMbr("d1.img", 32, "2048,,83\n"));
        BuildAll();
    }

    std::string MakeMbr(const std::string& name, uint64_t mib, const std::string& table) {
        const std::string image = Truncated(name, mib);
        // The table serves as printf's format string, so a percent sign or a backslash in it would
        // be interpreted, not written.
        EXPECT_EQ(
            plat::testing::RunShell("printf " + plat::testing::Quote(table) +
                                    " | sfdisk -q --label dos " + plat::testing::Quote(image)),
            0);
        return image;
    }

    // The builder's walk over every image at once, disk i under number i.
    void BuildAll() {
        Forget();
        m_devices.clear();
        std::vector<api::IDeviceRWBlock*> list;
        for (size_t i = 0; i < m_images.size(); ++i) {
            m_devices.push_back(std::make_unique<ImageDevice>(m_images[i], uint32_t(i)));
            ASSERT_TRUE(m_devices.back()->ok());
            // Only raw pointers go to CreateFDisk; m_devices owns the devices and keeps them alive
            // after this function returns.
            list.push_back(m_devices.back().get());
        }
        ASSERT_EQ(CreateFDisk(list.data(), uint32_t(list.size()), m_mm, m_log, &m_fdisk), 0u);
        CComputer* comp = m_man->GetComputer();
        // The item tree has three levels: disks under the root, primaries and the extended
        // partition under a disk, logicals under the extended one. Logicals are added through
        // their extended partition, not through the disk.
        for (fdisk::IFDiskItem* d = m_fdisk->GetRootItem()->GetChild(); d; d = d->GetNext()) {
            CDisk* disk = nullptr;
            ASSERT_EQ(comp->AddDisk(d, &disk, m_fdisk), 0u);
            for (fdisk::IFDiskItem* c = d->GetChild(); c; c = c->GetNext()) {
                CPartition* p = nullptr;
                ASSERT_EQ(disk->AddPartition(c, &p), 0u);
                if (p != nullptr && p->IsExtended()) {
                    auto* ext = static_cast<CExtendedPartition*>(p);
                    for (fdisk::IFDiskItem* l = c->GetChild(); l; l = l->GetNext()) {
                        ASSERT_EQ(ext->AddPartition(l, nullptr), 0u);
                    }
                }
            }
            // These two calls work on the whole disk and so come after its last partition has been
            // added.
            ASSERT_EQ(disk->SetupLogicalGeometry(), 0u);
            ASSERT_EQ(disk->CorrectPartitionsListEx(), 0u);
        }
    }

    CDisk* Disk(uint32_t n) { return m_man->GetComputer()->GetDiskByNumber(n); }
    // The partition of disk `d` that starts at `start`.
    CPartition* At(uint32_t d, uint64_t start) {
        // A missing disk gives null instead of a crash, so the caller's own check fails with a
        // readable message.
        CDisk* disk = Disk(d);
        return disk ? disk->GetPartByStart(start) : nullptr;
    }
    CPartition* Extended() { return Disk(0) ? Disk(0)->GetExtended() : nullptr; }

    static ObjID_tag IdOf(CBaseObj* obj) {
        ObjID_tag id{};
        EXPECT_EQ(obj->GetID(&id), 0u);
        return id;
    }

    // The position here becomes the disk number, so an extra image must be appended before
    // BuildAll is run again.
    std::vector<std::string> m_images;
};

// A backup request of act 833 with room for `items` items.
struct BackupRequest {
    explicit BackupRequest(size_t items = 8)
        : bytes(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems +
                    items * sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM),
                0) {}
    // Appends at the slot given by the stored count: with two items present, the third goes to
    // kOffItems + 2 * sizeof(item). The buffer never grows, so at most the number of items given
    // to the constructor may be added. The reference returned points into bytes and dies if that
    // is resized.
    _BACKUP_TO_VIRTUAL_DRIVES_ITEM& Add(CBaseObj* obj, uint16_t flags) {
        const uint32_t n = Count();
        _BACKUP_TO_VIRTUAL_DRIVES_ITEM item{};
        if (obj != nullptr) {
            EXPECT_EQ(obj->GetID(&item.object.id), 0u);
        } else {
            // Without an object the item names a disk the model does not have: number 200, where
            // only 0 and 1 exist.
            item.object.id.kind = 6;
            item.object.id.diskNumber = 200;
            item.object.id.mbrSignature = 0x0BADF00D;
        }
        item.itemFlags = flags;
        item.customFsType = 0xFF;
        auto* at = bytes.data() + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems +
                   n * sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM);
        std::memcpy(at, &item, sizeof item);
        SetCount(n + 1);
        return *reinterpret_cast<_BACKUP_TO_VIRTUAL_DRIVES_ITEM*>(at);
    }
    uint32_t Count() const {
        uint32_t n = 0;
        // Copied bytewise, so the offset in the raw buffer needs no particular alignment.
        std::memcpy(&n, bytes.data() + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, 4);
        return n;
    }
    void SetCount(uint32_t n) {
        std::memcpy(bytes.data() + _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, &n, 4);
    }
    const _BACKUP_TO_VIRTUAL_DRIVES_INFO* Record() const {
        return reinterpret_cast<const _BACKUP_TO_VIRTUAL_DRIVES_INFO*>(bytes.data());
    }
    // Covers the unused item slots too: a default request holding two items still reports room for
    // eight.
    size_t Length() const { return bytes.size(); }

    std::vector<uint8_t> bytes;
};

}  // namespace
