// The VirtualBox machine definition (".vbox") writer.
#pragma once

#include <cstdint>

#include "vm/src/base/vmbase.h"
#include "vm/src/vbox/vbox.h"

namespace VM {

struct VBoxOs {
    VMOS os;
    const char* text;
};
struct VBoxSubType {
    DeviceSubType subType;
    const char* text;
};

extern const VBoxOs a_VBox_Oses[23];
extern const VBoxSubType a_VBox_SubTypes[8];

// What VBOXInternalID2XmlEntry found.
enum EntryType : uint32_t {
    kEntryNone = 0,
    kEntryAttachedDevice = 1,
    kEntryStorageController = 2,
};

bool OS2VBOX(VMOS os, const char** text);
bool VBOX2OS(const char* text, VMOS* os);
bool DeviceSubType2VBOX(DeviceSubType subType, const char** text);
bool VBOX2DeviceSubType(const char* text, DeviceSubType* subType);
bool VBOXStorageController2InternalID(VBOX_StorageController* controller, InternalID* id);
bool VBOXInternalID2VBOXStorageController(VBOX_StorageController_list* controllers,
                                          const InternalID* id,
                                          VBOX_StorageController** controller);
bool VBOXInternalID2XmlEntry(VBOX_VirtualBox* root, const InternalID* id, XMLEntry** entry,
                             EntryType* type);

// The identifier the next VirtualBox device of the process gets; shared by
// every writer, safe to advance from several threads.
uint32_t VBoxNextDeviceNumber();

class VmVBoxMachine : public VmXMLConfig {
public:
    VmVBoxMachine(api::ILog* log, api::IMemoryManager* mm, api::IFileIo* files);
    ~VmVBoxMachine() override;

    uint32_t SetName(const char* name) override;
    uint32_t SetProcessorsNumber(uint32_t count) override;
    uint32_t SetMemorySize(uint32_t mib) override;
    uint32_t SetOS(VMOS os) override;
    uint32_t SetFormatInfo(VMFormatInfo* info) override;

    uint32_t GetType() override { return 32; }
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

    VBOX_VirtualBox& Root() { return m_root; }

private:
    uint32_t Report(uint32_t code, unsigned line);
    uint32_t CreateController(const DeviceInfo& info, const char* id);
    uint32_t CreateHardDisk(InternalID* parent, const DeviceInfo& info, const char* id);
    uint32_t CreateDrive(InternalID* parent, const DeviceInfo& info, const char* id, bool floppy);
    uint32_t CreateAdapter(const DeviceInfo& info);
    uint32_t Attach(VBOX_StorageController* controller, const char* id, const char* type,
                    uint32_t port, uint32_t device, const char* imageUuid);
    // The controller a drive goes under: null with success when there are
    // no controllers at all.
    uint32_t FindParent(InternalID* parent, VBOX_StorageController** controller);

    VBOX_VirtualBox m_root;
    bool m_hasIde = false;
    bool m_hasScsi = false;
    bool m_hasSas = false;
    bool m_hasSata = false;
    bool m_hasFloppy = false;
};

}  // namespace VM
