// The OVF descriptor writer: the machine's hardware is the list of items of
// the virtual hardware section, each device one item.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/ovf/ovf.h"

namespace VM {

class VmOVFMachine : public VmXMLConfig {
public:
    VmOVFMachine(api::ILog* log, api::IMemoryManager* mm, api::IFileIo* files);
    ~VmOVFMachine() override;

    uint32_t SetName(const char* name) override;
    uint32_t SetProcessorsNumber(uint32_t count) override;
    uint32_t SetMemorySize(uint32_t mib) override;
    uint32_t SetOS(VMOS os) override;
    uint32_t EnableEFI(bool efi) override;
    uint32_t SetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetType() override { return 4; }
    const char* GetName() override;
    uint32_t GetProcessorsNumber() override;
    uint32_t GetMemorySize() override;
    VMOS GetOS() override;
    void GetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetNumberOfDevicesInternal(InternalID* parent) override;
    void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) override;
    uint32_t CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) override;
    uint32_t InternalCreate() override;
    uint32_t BuildConfigPath(const char* folder, char* buffer) override;
    bool CompareInternalId(InternalID* a, InternalID* b) override;

    uint32_t AddToXML(VmXMLDoc* doc) override;
    XMLEncode GetXMLEncode() override { return kEncodeUTF8; }
    uint32_t GetXMLTabSize() override { return 2; }

    // Appends an item of a device type (1 to 11) with its number, type,
    // description and name.
    uint32_t SetItem(uint32_t deviceType, OVF_item** item);
    // Refers the item to a disk image, sharing the file and the disk of an
    // earlier item with the same path.
    uint32_t SetVirtualDisk(uint32_t diskType, const char* path, uint64_t capacity, OVF_item* item);
    // Connects the item to the logical network of a connection type.
    uint32_t SetVirtualNetworkConnection(uint32_t connectionType, OVF_item* item);
    // From the cursor on: the next child of item, or with no item the next
    // item without a parent; null at the end. Start with the list's first
    // cell.
    OVF_item* GetNextItem(OVF_item* item, XMLListCell** cursor);
    uint32_t GetNumberOfItems(uint32_t resourceType);

    OVF_envelope& Envelope() { return m_envelope; }

private:
    uint32_t Report(uint32_t code, unsigned line);
    OVF_item* FindItem(const char* instanceId);
    OVF_item* FindTopItem(uint32_t resourceType);
    uint32_t SetQuantityItem(uint32_t resourceType, uint32_t value);
    uint32_t CountChildren(OVF_item* item);

    OVF_envelope m_envelope;
};

}  // namespace VM
