// The elements of a VirtualBox machine definition. Each class writes one
// element: its attributes in a fixed order, then its children in a fixed
// order. Repeated elements live in lists whose members are written in the
// order they were added.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vm/src/base/vmxml.h"

namespace VM {

// An attribute of a VirtualBox element; without a text it is not written.
class VBOX_attribute : public XMLBaseEntry {
public:
    VBOX_attribute(api::ILog* log, api::IMemoryManager* mm);
};

// An element with N attributes named by the class, written before the
// children the class adds in ExportChildren.
class VBOX_Element : public XMLEntry {
public:
    uint32_t Export(const char* name, uint32_t flags, VmXMLDoc* doc, VmXMLNode* parent,
                    VmXMLNode** out) override;

protected:
    VBOX_Element(api::ILog* log, api::IMemoryManager* mm);

    virtual size_t AttribCount() const { return 0; }
    virtual const char* AttribName(size_t) const { return nullptr; }
    virtual VBOX_attribute* AttribAt(size_t) { return nullptr; }
    virtual uint32_t ExportChildren(VmXMLNode*) { return 0; }
    // Exports a child element and reports its failure.
    uint32_t Child(XMLEntry& entry, const char* name, VmXMLNode* node);
};

template <size_t N>
class VBOX_AttribElement : public VBOX_Element {
public:
    VBOX_attribute& Attrib(size_t i) { return m_attribs[i]; }

protected:
    VBOX_AttribElement(api::ILog* log, api::IMemoryManager* mm, const char* const (&names)[N])
        : VBOX_Element(log, mm),
          m_names(names),
          m_attribs(Make(log, mm, std::make_index_sequence<N>())) {}

    size_t AttribCount() const override { return N; }
    const char* AttribName(size_t i) const override { return m_names[i]; }
    VBOX_attribute* AttribAt(size_t i) override { return &m_attribs[i]; }

private:
    template <size_t>
    static VBOX_attribute One(api::ILog* log, api::IMemoryManager* mm) {
        return VBOX_attribute(log, mm);
    }
    template <size_t... I>
    static std::array<VBOX_attribute, N> Make(api::ILog* log, api::IMemoryManager* mm,
                                              std::index_sequence<I...>) {
        return {{One<I>(log, mm)...}};
    }

    const char* const (&m_names)[N];
    std::array<VBOX_attribute, N> m_attribs;
};

// An element with an identifier text that is searched by, never written.
template <size_t N>
class VBOX_IdElement : public VBOX_AttribElement<N> {
public:
    const char* GetID() override { return m_id.GetText(); }
    uint32_t SetID(const char* id) override { return m_id.SetText(id); }

protected:
    VBOX_IdElement(api::ILog* log, api::IMemoryManager* mm, const char* const (&names)[N])
        : VBOX_AttribElement<N>(log, mm, names), m_id(log, mm) {}

private:
    VBOX_attribute m_id;
};

// A list whose members are made empty by CreateData.
template <class T>
class VBOX_List : public XMLTypedList<T> {
public:
    VBOX_List(api::ILog* log, api::IMemoryManager* mm) : XMLTypedList<T>(log, mm) {}
    T* At(uint32_t i) { return static_cast<T*>(this->GetByNumber(i)); }

    // The items in list order, walked cell by cell.
    class Iter {
    public:
        explicit Iter(XMLListCell* cell) : m_cell(cell) {}
        T* operator*() const { return static_cast<T*>(m_cell->entry); }
        Iter& operator++() {
            m_cell = m_cell->next;
            return *this;
        }
        bool operator!=(const Iter& other) const { return m_cell != other.m_cell; }

    private:
        XMLListCell* m_cell;
    };
    Iter begin() const { return Iter(this->GetFirst()); }
    Iter end() const { return Iter(nullptr); }
    T* ById(const char* id) { return static_cast<T*>(this->GetByID(id)); }
};

namespace vbox_names {
inline constexpr const char* kEnabled[] = {"enabled"};
inline constexpr const char* kName[] = {"name"};
inline constexpr const char* kUuid[] = {"uuid"};
inline constexpr const char* kHardDisk[] = {"uuid", "location", "format", "type"};
inline constexpr const char* kMedium[] = {"uuid", "location"};
inline constexpr const char* kCpu[] = {"count", "hotplug"};
inline constexpr const char* kMemory[] = {"RAMSize", "PageFusion"};
inline constexpr const char* kOrder[] = {"position", "device"};
inline constexpr const char* kDisplay[] = {"VRAMSize", "monitorCount", "accelerate3D",
                                           "accelerate2DVideo"};
inline constexpr const char* kDns[] = {"pass-domain", "use-proxy", "use-host-resolver"};
inline constexpr const char* kAlias[] = {"logging", "proxy-only", "use-same-ports"};
inline constexpr const char* kAdapter[] = {"slot",  "enabled", "MACAddress",
                                           "cable", "speed",   "type"};
inline constexpr const char* kController[] = {"name", "type", "PortCount"};
inline constexpr const char* kAttached[] = {"port", "type", "device"};
inline constexpr const char* kMachine[] = {"uuid", "name", "OSType"};
inline constexpr const char* kVirtualBox[] = {"xmlns", "version"};
inline constexpr const char* kVersion[] = {"version"};
}  // namespace vbox_names

// Elements written empty.
class VBOX_Empty : public VBOX_Element {
public:
    VBOX_Empty(api::ILog* log, api::IMemoryManager* mm) : VBOX_Element(log, mm) {}
};
class VBOX_UART : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_LPT : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_RTC : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_SharedFolders : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_Clipboard : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_IO : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_Guest : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};
class VBOX_GuestProperties : public VBOX_Empty {
    using VBOX_Empty::VBOX_Empty;
};

// Elements with one "enabled" attribute.
class VBOX_Switch : public VBOX_AttribElement<1> {
public:
    VBOX_Switch(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kEnabled) {}
    VBOX_attribute& Enabled() { return Attrib(0); }
};
class VBOX_RemoteDisplay : public VBOX_Switch {
public:
    using VBOX_Switch::VBOX_Switch;
};
class VBOX_ACPI : public VBOX_Switch {
public:
    using VBOX_Switch::VBOX_Switch;
};
class VBOX_IOAPIC : public VBOX_Switch {
public:
    using VBOX_Switch::VBOX_Switch;
};
class VBOX_USBController : public VBOX_Switch {
public:
    using VBOX_Switch::VBOX_Switch;
};
class VBOX_AudioAdapter : public VBOX_Switch {
public:
    using VBOX_Switch::VBOX_Switch;
};

class VBOX_HardDisk : public VBOX_IdElement<4> {
public:
    VBOX_HardDisk(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_IdElement(log, mm, vbox_names::kHardDisk) {}
    VBOX_attribute& Uuid() { return Attrib(0); }
    VBOX_attribute& Location() { return Attrib(1); }
    VBOX_attribute& Format() { return Attrib(2); }
    VBOX_attribute& Type() { return Attrib(3); }
};
class VBOX_HardDisk_List : public VBOX_List<VBOX_HardDisk> {
public:
    using VBOX_List::VBOX_List;
};

// A medium of the registry: a CD/DVD or floppy image.
class VBOX_DVDImages_Image : public VBOX_IdElement<2> {
public:
    VBOX_DVDImages_Image(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_IdElement(log, mm, vbox_names::kMedium) {}
    VBOX_attribute& Uuid() { return Attrib(0); }
    VBOX_attribute& Location() { return Attrib(1); }
};
class VBOX_DVDImages_Image_list : public VBOX_List<VBOX_DVDImages_Image> {
public:
    using VBOX_List::VBOX_List;
};

// A container holding one list, written under a fixed member name.
template <class L>
class VBOX_ListHolder : public VBOX_Element {
public:
    VBOX_ListHolder(api::ILog* log, api::IMemoryManager* mm, const char* member)
        : VBOX_Element(log, mm), m_member(member), m_list(log, mm) {}
    L& List() { return m_list; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override { return Child(m_list, m_member, node); }

private:
    const char* m_member;
    L m_list;
};

class VBOX_HardDisks : public VBOX_ListHolder<VBOX_HardDisk_List> {
public:
    VBOX_HardDisks(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_ListHolder(log, mm, "HardDisk") {}
};
class VBOX_DVDImages : public VBOX_ListHolder<VBOX_DVDImages_Image_list> {
public:
    VBOX_DVDImages(api::ILog* log, api::IMemoryManager* mm) : VBOX_ListHolder(log, mm, "Image") {}
};
class VBOX_FloppyImages : public VBOX_ListHolder<VBOX_DVDImages_Image_list> {
public:
    VBOX_FloppyImages(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_ListHolder(log, mm, "Image") {}
};

class VBOX_MediaRegistry : public VBOX_Element {
public:
    VBOX_MediaRegistry(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_Element(log, mm),
          m_hardDisks(log, mm),
          m_dvdImages(log, mm),
          m_floppyImages(log, mm) {}
    VBOX_HardDisks& HardDisks() { return m_hardDisks; }
    VBOX_DVDImages& DVDImages() { return m_dvdImages; }
    VBOX_FloppyImages& FloppyImages() { return m_floppyImages; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_HardDisks m_hardDisks;
    VBOX_DVDImages m_dvdImages;
    VBOX_FloppyImages m_floppyImages;
};

class VBOX_CPU : public VBOX_AttribElement<2> {
public:
    VBOX_CPU(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kCpu) {}
    VBOX_attribute& Count() { return Attrib(0); }
    VBOX_attribute& Hotplug() { return Attrib(1); }
};

class VBOX_Memory : public VBOX_AttribElement<2> {
public:
    VBOX_Memory(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kMemory) {}
    VBOX_attribute& RAMSize() { return Attrib(0); }
    VBOX_attribute& PageFusion() { return Attrib(1); }
};

class VBOX_Order : public VBOX_AttribElement<2> {
public:
    VBOX_Order(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kOrder) {}
    VBOX_attribute& Position() { return Attrib(0); }
    VBOX_attribute& Device() { return Attrib(1); }
};
class VBOX_Order_List : public VBOX_List<VBOX_Order> {
public:
    using VBOX_List::VBOX_List;
};
class VBOX_Boot : public VBOX_ListHolder<VBOX_Order_List> {
public:
    VBOX_Boot(api::ILog* log, api::IMemoryManager* mm) : VBOX_ListHolder(log, mm, "Order") {}
};

class VBOX_Display : public VBOX_AttribElement<4> {
public:
    VBOX_Display(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kDisplay) {}
    VBOX_attribute& VRAMSize() { return Attrib(0); }
    VBOX_attribute& MonitorCount() { return Attrib(1); }
    VBOX_attribute& Accelerate3D() { return Attrib(2); }
    VBOX_attribute& Accelerate2DVideo() { return Attrib(3); }
};

class VBOX_BIOS : public VBOX_Element {
public:
    VBOX_BIOS(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_Element(log, mm), m_acpi(log, mm), m_ioapic(log, mm) {}
    VBOX_ACPI& ACPI() { return m_acpi; }
    VBOX_IOAPIC& IOAPIC() { return m_ioapic; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_ACPI m_acpi;
    VBOX_IOAPIC m_ioapic;
};

class VBOX_DNS : public VBOX_AttribElement<3> {
public:
    VBOX_DNS(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kDns) {}
};
class VBOX_Alias : public VBOX_AttribElement<3> {
public:
    VBOX_Alias(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kAlias) {}
};

class VBOX_NAT : public VBOX_Element {
public:
    VBOX_NAT(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_Element(log, mm), m_dns(log, mm), m_alias(log, mm) {}
    VBOX_DNS& DNS() { return m_dns; }
    VBOX_Alias& Alias() { return m_alias; }
    // The values every NAT setting of this writer carries.
    uint32_t SetDefaults();

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_DNS m_dns;
    VBOX_Alias m_alias;
};
class VBOX_NAT_list : public VBOX_List<VBOX_NAT> {
public:
    using VBOX_List::VBOX_List;
};

class VBOX_DisabledModes : public VBOX_Element {
public:
    VBOX_DisabledModes(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_Element(log, mm), m_nat(log, mm) {}
    VBOX_NAT& NAT() { return m_nat; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override { return Child(m_nat, "NAT", node); }

private:
    VBOX_NAT m_nat;
};
class VBOX_DisabledModes_list : public VBOX_List<VBOX_DisabledModes> {
public:
    using VBOX_List::VBOX_List;
};

class VBOX_NamedInterface : public VBOX_AttribElement<1> {
public:
    VBOX_NamedInterface(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kName) {}
    VBOX_attribute& Name() { return Attrib(0); }
};
class VBOX_BridgedInterface : public VBOX_NamedInterface {
public:
    using VBOX_NamedInterface::VBOX_NamedInterface;
};
class VBOX_InternalNetwork : public VBOX_NamedInterface {
public:
    using VBOX_NamedInterface::VBOX_NamedInterface;
};
class VBOX_HostOnlyInterface : public VBOX_NamedInterface {
public:
    using VBOX_NamedInterface::VBOX_NamedInterface;
};
class VBOX_BridgedInterface_list : public VBOX_List<VBOX_BridgedInterface> {
public:
    using VBOX_List::VBOX_List;
};
class VBOX_InternalNetwork_list : public VBOX_List<VBOX_InternalNetwork> {
public:
    using VBOX_List::VBOX_List;
};
class VBOX_HostOnlyInterface_list : public VBOX_List<VBOX_HostOnlyInterface> {
public:
    using VBOX_List::VBOX_List;
};

class VBOX_Adapter : public VBOX_AttribElement<6> {
public:
    VBOX_Adapter(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kAdapter),
          m_disabledModes(log, mm),
          m_nat(log, mm),
          m_bridged(log, mm),
          m_internal(log, mm),
          m_hostOnly(log, mm) {}
    VBOX_attribute& Slot() { return Attrib(0); }
    VBOX_attribute& Enabled() { return Attrib(1); }
    VBOX_attribute& MACAddress() { return Attrib(2); }
    VBOX_attribute& Cable() { return Attrib(3); }
    VBOX_attribute& Speed() { return Attrib(4); }
    VBOX_attribute& Type() { return Attrib(5); }
    VBOX_DisabledModes_list& DisabledModes() { return m_disabledModes; }
    VBOX_NAT_list& NAT() { return m_nat; }
    VBOX_BridgedInterface_list& BridgedInterface() { return m_bridged; }
    VBOX_InternalNetwork_list& InternalNetwork() { return m_internal; }
    VBOX_HostOnlyInterface_list& HostOnlyInterface() { return m_hostOnly; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_DisabledModes_list m_disabledModes;
    VBOX_NAT_list m_nat;
    VBOX_BridgedInterface_list m_bridged;
    VBOX_InternalNetwork_list m_internal;
    VBOX_HostOnlyInterface_list m_hostOnly;
};
class VBOX_Adapter_list : public VBOX_List<VBOX_Adapter> {
public:
    using VBOX_List::VBOX_List;
};
class VBOX_Network : public VBOX_ListHolder<VBOX_Adapter_list> {
public:
    VBOX_Network(api::ILog* log, api::IMemoryManager* mm) : VBOX_ListHolder(log, mm, "Adapter") {}
};

class VBOX_Hardware : public VBOX_AttribElement<1> {
public:
    VBOX_Hardware(api::ILog* log, api::IMemoryManager* mm);
    VBOX_attribute& Version() { return Attrib(0); }
    VBOX_CPU& CPU() { return m_cpu; }
    VBOX_Memory& Memory() { return m_memory; }
    VBOX_Boot& Boot() { return m_boot; }
    VBOX_Display& Display() { return m_display; }
    VBOX_RemoteDisplay& RemoteDisplay() { return m_remoteDisplay; }
    VBOX_BIOS& BIOS() { return m_bios; }
    VBOX_USBController& USBController() { return m_usb; }
    VBOX_Network& Network() { return m_network; }
    VBOX_AudioAdapter& AudioAdapter() { return m_audio; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_CPU m_cpu;
    VBOX_Memory m_memory;
    VBOX_Boot m_boot;
    VBOX_Display m_display;
    VBOX_RemoteDisplay m_remoteDisplay;
    VBOX_BIOS m_bios;
    VBOX_USBController m_usb;
    VBOX_Network m_network;
    VBOX_UART m_uart;
    VBOX_LPT m_lpt;
    VBOX_AudioAdapter m_audio;
    VBOX_RTC m_rtc;
    VBOX_SharedFolders m_sharedFolders;
    VBOX_Clipboard m_clipboard;
    VBOX_IO m_io;
    VBOX_Guest m_guest;
    VBOX_GuestProperties m_guestProperties;
};

// The medium of an attachment.
class VBOX_Image : public VBOX_AttribElement<1> {
public:
    VBOX_Image(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kUuid) {}
    VBOX_attribute& Uuid() { return Attrib(0); }
};
class VBOX_Image_list : public VBOX_List<VBOX_Image> {
public:
    using VBOX_List::VBOX_List;
};

class VBOX_AttachedDevice : public VBOX_IdElement<3> {
public:
    VBOX_AttachedDevice(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_IdElement(log, mm, vbox_names::kAttached), m_images(log, mm) {}
    VBOX_attribute& Port() { return Attrib(0); }
    VBOX_attribute& Type() { return Attrib(1); }
    VBOX_attribute& Device() { return Attrib(2); }
    VBOX_Image_list& Images() { return m_images; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override { return Child(m_images, "Image", node); }

private:
    VBOX_Image_list m_images;
};
class VBOX_AttachedDevice_list : public VBOX_List<VBOX_AttachedDevice> {
public:
    using VBOX_List::VBOX_List;
};

class VBOX_StorageController : public VBOX_IdElement<3> {
public:
    VBOX_StorageController(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_IdElement(log, mm, vbox_names::kController), m_devices(log, mm) {}
    VBOX_attribute& Name() { return Attrib(0); }
    VBOX_attribute& Type() { return Attrib(1); }
    VBOX_attribute& PortCount() { return Attrib(2); }
    VBOX_AttachedDevice_list& Devices() { return m_devices; }
    uint32_t GetSubType() const { return m_subType; }
    void SetSubType(uint32_t subType) { m_subType = subType; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override {
        return Child(m_devices, "AttachedDevice", node);
    }

private:
    VBOX_AttachedDevice_list m_devices;
    uint32_t m_subType = 0;
};
class VBOX_StorageController_list : public VBOX_List<VBOX_StorageController> {
public:
    using VBOX_List::VBOX_List;
};
class VBOX_StorageControllers : public VBOX_ListHolder<VBOX_StorageController_list> {
public:
    VBOX_StorageControllers(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_ListHolder(log, mm, "StorageController") {}
};

class VBOX_Machine : public VBOX_AttribElement<3> {
public:
    VBOX_Machine(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kMachine),
          m_media(log, mm),
          m_hardware(log, mm),
          m_controllers(log, mm) {}
    VBOX_attribute& Uuid() { return Attrib(0); }
    VBOX_attribute& Name() { return Attrib(1); }
    VBOX_attribute& OSType() { return Attrib(2); }
    VBOX_MediaRegistry& MediaRegistry() { return m_media; }
    VBOX_Hardware& Hardware() { return m_hardware; }
    VBOX_StorageControllers& StorageControllers() { return m_controllers; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override;

private:
    VBOX_MediaRegistry m_media;
    VBOX_Hardware m_hardware;
    VBOX_StorageControllers m_controllers;
};

class VBOX_VirtualBox : public VBOX_AttribElement<2> {
public:
    VBOX_VirtualBox(api::ILog* log, api::IMemoryManager* mm)
        : VBOX_AttribElement(log, mm, vbox_names::kVirtualBox), m_machine(log, mm) {}
    VBOX_attribute& Xmlns() { return Attrib(0); }
    VBOX_attribute& Version() { return Attrib(1); }
    VBOX_Machine& Machine() { return m_machine; }

protected:
    uint32_t ExportChildren(VmXMLNode* node) override { return Child(m_machine, "Machine", node); }

private:
    VBOX_Machine m_machine;
};

}  // namespace VM
