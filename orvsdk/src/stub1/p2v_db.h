// The physical-to-virtual database: the virtual-machine products, operating
// systems and devices a conversion can target. This engine carries no
// product descriptions yet, so the database it builds knows no targets.
#pragma once

#include <cstdint>

class CLogFile;

class VrdP2VImplOverXml {
public:
    VrdP2VImplOverXml() = default;
    VrdP2VImplOverXml(const VrdP2VImplOverXml&) = delete;
    VrdP2VImplOverXml& operator=(const VrdP2VImplOverXml&) = delete;

    virtual void Destroy();
    // The operating systems known, as a bit set.
    virtual uint32_t GetOses();
    // Reads the target filter at offset 0, writes the targets found at 4.
    virtual uint32_t GetTargets(void* record);
    // Each fills its own information record; 0x10060 for none, and the
    // answer for an entry the database does not hold.
    virtual uint32_t GetOSInfo(void* record);
    virtual uint32_t GetTargetInfo(void* record);
    virtual uint32_t GetTargetVersionInfo(void* record);
    virtual uint32_t GetVirtualDriveCreateParams(void* record);
    virtual uint32_t GetDeviceInfo(void* record);
    virtual uint32_t GetDeviceSubtypeInfo(void* record);
    virtual uint32_t GetVmAdjustInfo(void* record);
    virtual uint32_t GetDriveLocation(void* record);
    // Releases what GetDriveLocation allocated into the record.
    virtual void FreeDriveLocation(void* record);

protected:
    virtual ~VrdP2VImplOverXml() = default;
};

// The database over the description file `path` (settings key 85); null
// when it cannot be made.
VrdP2VImplOverXml* CreateP2vDbOverXml(const char* path, CLogFile* log);
extern VrdP2VImplOverXml* g_P2VDB;
