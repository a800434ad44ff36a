/*
 * Wraps each connected image in a block device for the disk model and keeps the wrappers in a
 * counted list. AddDrive builds the wrapper and stores it beside its image with one reference; the
 * lookups then match on the wrapper's address, and its reads, writes and flushes go on to the
 * image. AddDriveRef and RemoveDrive move the count, and the last removal destroys the wrapper,
 * which destroys the image with it. The sharing gate and the shadow-copy query give fixed answers
 * and touch no drive.
 */
#include "vd_arc.h"

#include <cstring>
#include <new>

#include "core/api/rwblock.h"
#include "runtime/error_text.h"
#include "stub1/vhd/local_image.h"

ExtDriveList* g_VDList = nullptr;

namespace {

// The disk the model sees over a connected image: the image's bytes and
// the drive number the list gave it.
class CExtDriveRWBlock final : public ExtRWBlock {
public:
    CExtDriveRWBlock(ImageRWBlock* image, uint32_t number) : m_pImage(image), m_number(number) {}

    // Either side can make the disk read-only: switching the block back to writable does not lift
    // a read-only state of the image itself.
    bool IsReadOnly() const override { return m_readOnly || m_pImage->IsReadOnly(); }
    void SetReadWriteMode(bool readOnly) override { m_readOnly = readOnly; }
    uint32_t GetDiskNumber() const override { return m_number; }
    uint32_t GetSectorSize() const override { return m_pImage->GetSectorSize(); }
    uint64_t GetNumberOfBytes() const override { return m_pImage->GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // Verify and prefetch requests succeed without reading, so the buffer is left as it was.
        if ((flags & (api::kRwVerify | api::kRwPrefetch)) != 0) {
            return api::kOk;
        }
        return api::Result(m_pImage->ReadBytes(offset, buffer, length));
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (m_readOnly) {
            return api::Result(0x1005A);
        }
        // A zero fill ignores `buffer`, which may then be null. It goes out in pieces of at most
        // 65536 bytes: 150000 bytes become 65536, 65536 and 18928.
        if ((flags & api::kRwZero) != 0) {
            static const uint8_t zeros[65536] = {};
            for (uint64_t done = 0; done < length;) {
                const size_t n =
                    length - done < sizeof zeros ? size_t(length - done) : sizeof zeros;
                // An error ends the fill at once; the pieces before it stay written.
                if (uint32_t r = m_pImage->WriteBytes(offset + done, zeros, n); r != 0) {
                    return api::Result(r);
                }
                done += n;
            }
            return api::kOk;
        }
        return api::Result(m_pImage->WriteBytes(offset, buffer, length));
    }
    api::Result Flush(uint32_t) override { return api::Result(m_pImage->Commit()); }
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (code != api::RWIOCTL_GET_DISK_INFO) {
            return api::kErrNotSupported;
        }
        uint32_t r = m_pImage->IoControl(uint32_t(code), in, inLength, out, outLength, returned);
        if (r == 0 && out != nullptr) {
            auto* info = static_cast<uint8_t*>(out);
            // The image fills the record first; the drive number the list gave then replaces the
            // image's own, and the write-protect flag also reflects the block's switch.
            std::memcpy(info + offsetof(api::DISK_INFORMATION, diskNumber), &m_number, 4);
            if (IsReadOnly()) {
                info[offsetof(api::DISK_INFORMATION, flags)] |= api::kDiskInfoWriteProtected;
            }
        }
        return api::Result(r);
    }
    api::Result Close() override { return api::kOk; }
    // Ends the image as well, so neither pointer may be used afterwards.
    void Destroy() override {
        m_pImage->Destroy();
        delete this;
    }
    // Frees the block alone.
    void Abandon() { delete this; }

private:
    ~CExtDriveRWBlock() = default;

    // Released in Destroy and not in the destructor, which lets Abandon delete the block and leave
    // the image alive.
    ImageRWBlock* m_pImage;
    uint32_t m_number;
    bool m_readOnly = false;
};

class CVEGate final : public VEGate {
public:
    void Destroy() override { delete this; }
    uint32_t AddToShared(const char*, api::IDeviceRWBlock*, uint32_t* identifier) override {
        if (identifier != nullptr) {
            *identifier = 0xFFFFFFFF;
        }
        return 0x100A4;
    }
    void RemoveFromShared(uint32_t) override {}

private:
    ~CVEGate() = default;
};

}  // namespace

VEGate* CreateVEGate() {
    return new (std::nothrow) CVEGate();
}

uint32_t VSS_IsSupported() {
    return 0;
}

bool ExtDriveList::SetReadWriteMode(api::IDeviceRWBlock* block, bool readOnly) {
    for (Drive& d : m_drives) {
        // The image test guards the cast below: an entry without an image holds a foreign block,
        // which need not be an ExtRWBlock.
        if (block != nullptr && d.block == block && d.image != nullptr) {
            static_cast<ExtRWBlock*>(d.block)->SetReadWriteMode(readOnly);
            return true;
        }
    }
    return false;
}

uint32_t ExtDriveList::GetReferences(const api::IDeviceRWBlock* block) const {
    for (const Drive& d : m_drives) {
        if (block != nullptr && d.block == block) {
            return d.references;
        }
    }
    return 0;
}

api::IDeviceRWBlock* ExtDriveList::GetDrive(uint32_t index) const {
    return index < m_drives.size() ? m_drives[index].block : nullptr;
}

api::IDeviceRWBlock* ExtDriveList::GetDrive(uint32_t index, ImageRWBlock** image) const {
    if (image) {
        *image = index < m_drives.size() ? m_drives[index].image : nullptr;
    }
    return GetDrive(index);
}

uint32_t ExtDriveList::AddDrive(ImageRWBlock* image, uint32_t diskNumber,
                                const _VIRTUAL_DRIVE_LOCATOR*, api::IDeviceRWBlock** out) {
    if (image == nullptr || out == nullptr) {
        return 0x10060;
    }
    *out = nullptr;
    auto* block = new (std::nothrow) CExtDriveRWBlock(image, diskNumber);
    if (block == nullptr) {
        return 0x1001A;
    }
    try {
        // The block exists before the entry does, so a failed growth of the vector has to take it
        // back by hand.
        m_drives.push_back({block, image, 1});
    } catch (const std::bad_alloc&) {
        block->Abandon();  // the image stays the caller's
        return 0x1001A;
    }
    *out = block;
    return 0;
}

bool ExtDriveList::AddDriveRef(api::IDeviceRWBlock* block) {
    for (Drive& d : m_drives) {
        if (d.block == block) {
            ++d.references;
            return true;
        }
    }
    return false;
}

bool ExtDriveList::HasDrive(const api::IDeviceRWBlock* block) const {
    // Goes by the image, so a listed block without one counts as not held.
    return GetImage(block) != nullptr;
}

ImageRWBlock* ExtDriveList::GetImage(const api::IDeviceRWBlock* block) const {
    for (const Drive& d : m_drives) {
        if (block != nullptr && d.block == block) {
            return d.image;
        }
    }
    return nullptr;
}

bool ExtDriveList::RemoveDrive(api::IDeviceRWBlock* block) {
    for (auto it = m_drives.begin(); it != m_drives.end(); ++it) {
        if (it->block != block) {
            continue;
        }
        if (--it->references == 0) {
            // The entry goes before the block is destroyed, so the list never holds a dead
            // pointer. With references left the answer is false, the same as for an unknown block.
            m_drives.erase(it);
            block->Destroy();
            return true;
        }
        return false;
    }
    return false;
}

void ExtDriveList::Destroy() {
    while (!m_drives.empty()) {
        // Ignores the reference counts and runs from the newest drive to the oldest; each entry is
        // unlinked before its block goes.
        Drive d = m_drives.back();
        m_drives.pop_back();
        d.block->Destroy();
    }
    delete this;
}

ExtDriveList* CreateExtDriveList() {
    return new (std::nothrow) ExtDriveList();
}
