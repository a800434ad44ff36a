// A physical-to-virtual database file for tests, the database log caught in
// memory, and the check of a file with xmllint.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stub1/log_file.h"
#include "stub1/p2v/p2v_xml.h"
#include "testing/tools.h"

namespace p2vtest {

// The database's lines, kept in memory; never written to a file.
class CaptureLog : public CLogFile {
public:
    // The file name goes to the base class only. Neither override below calls its base version, so
    // text printed through this object ends up in m_text and no file has to exist or be cleaned up
    // by a test.
    CaptureLog() : CLogFile("p2vtest.log", 0, 0, 0) {}
    using CLogFile::Print;
    // The using declaration above keeps the base's other Print overloads callable on a CaptureLog;
    // without it this override would hide them by name. The text must be a non-null,
    // zero-terminated string, since appending it to a std::string reads up to the terminator.
    uint32_t Print(const char* text) override {
        // Pieces are appended with nothing between them, so a line break in m_text came from the
        // database. Tests can therefore search for a whole line, its closing newline included.
        m_text += text;
        return 0;
    }
    // Nothing is ever pending: Print has stored the text before it returns. A flush must also
    // leave m_text alone, because the tests read it after the database has finished with the log.
    uint32_t Flush(CModelRoot*, int32_t) override { return 0; }
    // Grows over all reads until a test clears it. A check that some text is absent, such as the
    // search for "Error" after a good read, means something only if the string was cleared before
    // that read.
    std::string m_text;
};

// Attached for the whole process on first use (the database log is one
// per process); each test clears it.
inline CaptureLog& Log() {
    // The lambda runs on the first call only, and the language makes that initialisation safe
    // between threads; later calls hand back the same pointer. Holding a pointer instead of a
    // static object means that no destructor is registered for process exit, so the log is not
    // torn down here while the process-wide logger may still refer to it.
    static CaptureLog* log = [] {
        auto* l = new CaptureLog();
        // From here on the database's lines go to this object. Since it happens on first use and
        // not at program start, a test can still watch the database write its own file, provided
        // it does so before anything in the process calls Log(). The log test depends on that
        // order.
        P2vDbLoggerPlaceholder::GetInstance()->AttachCustumLog(l);
        return l;
    }();
    return *log;
}

// VMware (1): two versions; version 1 lists Windows 7, Server 2016 and XP
// in that order, so the highest id is neither the first nor the last.
// Hyper-V (32): one version; VirtualBox (128): one version; ESX (2): none.
inline std::string BaseXml() {
    // Tests reach into this text in two ways, and both break when it is rearranged. They take rows
    // by position, for example version 1 of hypervisor 0 for "Workstation 10" and device 2 of its
    // first system for IDE, and they edit it by exact substrings, some of which span a line break
    // and the indent after it. Several gaps are deliberate inputs: attributes left out or empty
    // show the defaults of a device type, 0x100000 shows a hexadecimal size, and empty containers
    // appear both as one tag and as a pair.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<P2vParameters>
  <P2vOses>
    <P2vOs Id="VIRTUAL_MACHINE_OS_WIN7"><minMemory>512</minMemory><recMemory>1024</recMemory><maxMemory>8192</maxMemory></P2vOs>
    <P2vOs Id="VIRTUAL_MACHINE_OS_WIN2016_64"><minMemory>2048</minMemory><recMemory>4096</recMemory><maxMemory>65536</maxMemory></P2vOs>
    <P2vOs Id="VIRTUAL_MACHINE_OS_WINXP"><minMemory>128</minMemory><recMemory>256</recMemory><maxMemory>2048</maxMemory></P2vOs>
  </P2vOses>
  <VirtualDisksTemplates>
    <VirtualDisksTemplate Id="VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK">
      <VendorId>VIRTUAL_DRIVE_VENDOR_VMDK</VendorId>
      <MinimalSize>1048576</MinimalSize>
      <MaximalSize>2199023255552</MaximalSize>
      <WizzardOptions><Option>P2V_FLAG_FLAT</Option><Option>P2V_FLAG_SPLIT</Option></WizzardOptions>
      <Attributes><Attribute>VIRTUAL_DRIVE_ATTRIB_FLAT</Attribute></Attributes>
      <Extention>.vmdk</Extention>
      <IntermediaryAttributes></IntermediaryAttributes>
    </VirtualDisksTemplate>
    <VirtualDisksTemplate Id="VIRTUAL_MACHINE_TARGET_VENDOR_HYPERV_VHD">
      <VendorId>VIRTUAL_DRIVE_VENDOR_VHD</VendorId>
      <MinimalSize>0x100000</MinimalSize>
      <MaximalSize>2190433320960</MaximalSize>
      <WizzardOptions/>
      <Attributes><Attribute>VIRTUAL_DRIVE_ATTRIB_MSHYPERV</Attribute><Attribute>VIRTUAL_DRIVE_ATTRIB_MSVISTA</Attribute></Attributes>
      <Extention>.vhd</Extention>
      <IntermediaryVendorId>VIRTUAL_DRIVE_VENDOR_VVHD</IntermediaryVendorId>
      <IntermediaryAttributes><Attribute>VIRTUAL_DRIVE_ATTRIB_SPLIT</Attribute></IntermediaryAttributes>
    </VirtualDisksTemplate>
    <VirtualDisksTemplate Id="VIRTUAL_MACHINE_TARGET_VENDOR_FLAT">
      <VendorId>VIRTUAL_DRIVE_VENDOR_FLAT</VendorId>
      <MinimalSize>512</MinimalSize>
      <MaximalSize>1099511627776</MaximalSize>
      <WizzardOptions/>
      <Attributes/>
      <Extention>.img</Extention>
      <IntermediaryAttributes/>
    </VirtualDisksTemplate>
  </VirtualDisksTemplates>
  <Hypervisors>
    <Hypervisor HypervisorId="VIRTUAL_MACHINE_TARGET_VMWARE">
      <WizzardTargets><WizzardTarget>VIRTUAL_MACHINE_TARGETS_CREATEVD</WizzardTarget><WizzardTarget>VIRTUAL_MACHINE_TARGETS_P2VCOPY</WizzardTarget></WizzardTargets>
      <Versions>
        <Version>
          <LogName>Workstation 6</LogName>
          <VmConfigFormats><Format>VIRTUAL_MACHINE_VMX</Format></VmConfigFormats>
          <RecomendedVmConfigFormat>VIRTUAL_MACHINE_VMX</RecomendedVmConfigFormat>
          <OSes>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WINXP">
              <Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY" MimimalQuantity="128" MaximalQuantity="2048"/>
              <Device Type="VIRTUAL_MACHINE_DEVICE_IDE" Default="true"><DeviceSubtype>VIRTUAL_MACHINE_DEVICE_IDE_PIIX3</DeviceSubtype></Device>
            </OsDevices>
          </OSes>
          <VirtualMachineFlags><Flag>VIRTUAL_MACHINE_FLAG_BIOS</Flag></VirtualMachineFlags>
          <NetworkTypes><NetworkType>VIRTUAL_MACHINE_NETWORK_BRIDGED</NetworkType></NetworkTypes>
          <DiskTemplate1>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate1>
          <DiskTemplate2>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate2>
        </Version>
        <Version>
          <LogName>Workstation 10</LogName>
          <VmConfigFormats><Format>VIRTUAL_MACHINE_VMX</Format><Format>VIRTUAL_MACHINE_OVF_10</Format></VmConfigFormats>
          <RecomendedVmConfigFormat>VIRTUAL_MACHINE_VMX</RecomendedVmConfigFormat>
          <OSes>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WIN7">
              <Device Type="VIRTUAL_MACHINE_DEVICE_PROCESSOR" MaximalQuantity="4">
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_PROCESSOR_PICHAL</DeviceSubtype>
                <DeviceSubtype Default="true">VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALUP</DeviceSubtype>
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALMP</DeviceSubtype>
              </Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY" MimimalQuantity="512" MaximalQuantity="8192"/>
              <Device Type="VIRTUAL_MACHINE_DEVICE_IDE" Default="true">
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_IDE_PIIX3</DeviceSubtype>
                <DeviceSubtype Default="true">VIRTUAL_MACHINE_DEVICE_IDE_PIIX4</DeviceSubtype>
              </Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_SCSI">
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_SCSI_BUSLOGIC</DeviceSubtype>
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_SCSI_LSILOGIC</DeviceSubtype>
                <DeviceSubtype Supported="false">VIRTUAL_MACHINE_DEVICE_SCSI_LSILOGICSAS</DeviceSubtype>
              </Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_NETWORK" Default="true">
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_NETWORK_E1000</DeviceSubtype>
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_NETWORK_VMXNET</DeviceSubtype>
              </Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_HARDDISK"></Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_CDROM"/>
            </OsDevices>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WIN2016_64">
              <Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY"/>
              <Device Type="VIRTUAL_MACHINE_DEVICE_SATA" Slots="" MaximalSlots="4">
                <DeviceSubtype Supported="false">VIRTUAL_MACHINE_DEVICE_SATA_AHCI</DeviceSubtype>
              </Device>
            </OsDevices>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WINXP">
              <Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY"/>
            </OsDevices>
          </OSes>
          <VirtualMachineFlags><Flag>VIRTUAL_MACHINE_FLAG_BIOS</Flag><Flag>VIRTUAL_MACHINE_FLAG_EFI</Flag></VirtualMachineFlags>
          <NetworkTypes><NetworkType>VIRTUAL_MACHINE_NETWORK_BRIDGED</NetworkType><NetworkType>VIRTUAL_MACHINE_NETWORK_NAT</NetworkType></NetworkTypes>
          <RecomendedNetworkType>VIRTUAL_MACHINE_NETWORK_NAT</RecomendedNetworkType>
          <DiskTemplate1>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate1>
          <DiskTemplate2>VIRTUAL_MACHINE_TARGET_VENDOR_VMWARE_VMDK</DiskTemplate2>
        </Version>
      </Versions>
    </Hypervisor>
    <Hypervisor HypervisorId="VIRTUAL_MACHINE_TARGET_HYPERV">
      <WizzardTargets><WizzardTarget>VIRTUAL_MACHINE_TARGETS_P2VRESTORE</WizzardTarget></WizzardTargets>
      <Versions>
        <Version>
          <LogName>Hyper-V 2008</LogName>
          <VmConfigFormats><Format>VIRTUAL_MACHINE_HYPERV</Format></VmConfigFormats>
          <RecomendedVmConfigFormat>VIRTUAL_MACHINE_HYPERV</RecomendedVmConfigFormat>
          <OSes>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WIN2016_64">
              <Device Type="VIRTUAL_MACHINE_DEVICE_IDE"/>
            </OsDevices>
          </OSes>
          <VirtualMachineFlags/>
          <NetworkTypes/>
          <DiskTemplate1>VIRTUAL_MACHINE_TARGET_VENDOR_HYPERV_VHD</DiskTemplate1>
          <DiskTemplate2>VIRTUAL_MACHINE_TARGET_VENDOR_HYPERV_VHD</DiskTemplate2>
        </Version>
      </Versions>
      <RecomendedVersion>0</RecomendedVersion>
    </Hypervisor>
    <Hypervisor HypervisorId="VIRTUAL_MACHINE_TARGET_VBOX">
      <WizzardTargets><WizzardTarget>VIRTUAL_MACHINE_TARGETS_CREATEVD</WizzardTarget><WizzardTarget>VIRTUAL_MACHINE_TARGETS_P2VADJUST</WizzardTarget></WizzardTargets>
      <Versions>
        <Version>
          <LogName>VirtualBox 5</LogName>
          <VmConfigFormats><Format>VIRTUAL_MACHINE_VBOX</Format></VmConfigFormats>
          <RecomendedVmConfigFormat>VIRTUAL_MACHINE_VBOX</RecomendedVmConfigFormat>
          <OSes>
            <OsDevices OsId="VIRTUAL_MACHINE_OS_WIN7">
              <Device Type="VIRTUAL_MACHINE_DEVICE_PROCESSOR" MaximalQuantity="8">
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALUP</DeviceSubtype>
                <DeviceSubtype>VIRTUAL_MACHINE_DEVICE_PROCESSOR_APICHALMP</DeviceSubtype>
              </Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_MEMORY"/>
              <Device Type="VIRTUAL_MACHINE_DEVICE_IDE"><DeviceSubtype>VIRTUAL_MACHINE_DEVICE_IDE_PIIX4</DeviceSubtype></Device>
              <Device Type="VIRTUAL_MACHINE_DEVICE_NETWORK"><DeviceSubtype>VIRTUAL_MACHINE_DEVICE_NETWORK_E1000</DeviceSubtype><DeviceSubtype>VIRTUAL_MACHINE_DEVICE_NETWORK_PCNET32</DeviceSubtype></Device>
            </OsDevices>
          </OSes>
          <VirtualMachineFlags><Flag>VIRTUAL_MACHINE_FLAG_BIOS</Flag></VirtualMachineFlags>
          <NetworkTypes><NetworkType>VIRTUAL_MACHINE_NETWORK_NAT</NetworkType></NetworkTypes>
          <DiskTemplate1>VIRTUAL_MACHINE_TARGET_VENDOR_FLAT</DiskTemplate1>
          <DiskTemplate2>VIRTUAL_MACHINE_TARGET_VENDOR_FLAT</DiskTemplate2>
        </Version>
      </Versions>
    </Hypervisor>
    <Hypervisor HypervisorId="VIRTUAL_MACHINE_TARGET_ESX">
      <WizzardTargets><WizzardTarget>VIRTUAL_MACHINE_TARGETS_P2VCOPY</WizzardTarget></WizzardTargets>
      <Versions/>
    </Hypervisor>
  </Hypervisors>
</P2vParameters>
)";
}

// The text with each `from` (which must occur) replaced by its `to`.
inline std::string Edit(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& edits) {
    // The pairs are applied in order, each to the result of the ones before it, so a later pair
    // must match text that earlier pairs have left in place. The text was taken by value, so the
    // caller's string stays as it was.
    for (const auto& [from, to] : edits) {
        // Only the first occurrence is changed. The memory device without quantities, for
        // instance, stands in the fixture three times, so an edit aimed at one of them should
        // carry neighbouring text along, as the case with the memory device on two lines does by
        // including the SATA device that follows.
        const size_t at = text.find(from);
        // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns a string. The test is marked as failed, with the
        // missing text named, and the remaining pairs are still applied.
        EXPECT_NE(at, std::string::npos) << "fixture lacks: " << from;
        // std::string::replace throws std::out_of_range for a position past the end, which npos
        // is; skipping the pair keeps the failure above as the only report.
        if (at != std::string::npos) {
            // Lengths may differ, and an empty replacement deletes the text, which is how the case
            // of the missing element is made. A replacement may contain the text it replaces, as
            // in the case that wraps the root in another element: there is one replacement per
            // pair, so it is not found again.
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// xmllint's verdict on a file: 0 for well-formed XML.
inline int Xmllint(const std::string& path, std::string* output = nullptr) {
    // Checks well-formedness only, with no schema or DTD validation, so a file with a wrong root
    // or an unknown device type still gives 0 and its refusal has to come from the reader. The
    // --noout option keeps the document itself out of the output, and --nonet forbids fetching
    // anything over the network. Quoting makes the path a single shell word. Callers first require
    // the tool, since a shell that cannot find xmllint also returns a nonzero status, which would
    // look like a malformed file.
    return plat::testing::RunShell("xmllint --noout --nonet " + plat::testing::Quote(path), output);
}

}  // namespace p2vtest
