// The physical-to-virtual database file: the tree it is read into, the
// reader and the database's own log. The file is data of an installation;
// the reader is strict, so one bad value fails the whole file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/ptrs_list.h"

class CLogFile;

inline constexpr const char* kP2vDbDefaultFile = "p2vdb.xml";

// Texts keep this many characters (not bytes) of the file's text.
inline constexpr size_t kP2vExtentionChars = 6;
inline constexpr size_t kP2vLogNameChars = 40;

struct P2vOs_xml_t {
    uint32_t Id = 0;
    uint32_t minMemory = 0;
    uint32_t recMemory = 0;
    uint32_t maxMemory = 0;
};

struct VirtualDiskTemplate_xml_t {
    uint32_t Id = 0;
    uint32_t VendorId = 0;
    uint64_t MinimalSize = 0;
    uint64_t MaximalSize = 0;
    uint32_t WizzardOptions = 0;
    uint32_t Attributes = 0;
    char Extention[kP2vExtentionChars * 4 + 1] = {};  // UTF-8
    uint32_t IntermediaryVendorId = 0;
    uint32_t IntermediaryAttributes = 0;
};

struct VmDeviceSubtype_xml_t {
    uint32_t subtype = 0;
    bool Supported = true;
    bool Default = false;
};

struct VmDeviceType_xml_t {
    uint32_t Type = 0;
    bool Default = false;
    uint32_t Slots = 0;
    uint32_t MaximalSlots = 0;
    uint32_t MimimalQuantity = 0;
    uint32_t MaximalQuantity = 0;
    PtrsList<VmDeviceSubtype_xml_t> subtypes;
};

struct OsDevices_xml_t {
    uint32_t OsId = 0;
    PtrsList<VmDeviceType_xml_t> devices;
};

struct HypervisorVersionInfo_xml_t {
    char LogName[kP2vLogNameChars * 4 + 1] = {};  // UTF-8
    uint32_t VmConfigFormats = 0;
    uint32_t RecomendedVmConfigFormat = 0;
    PtrsList<OsDevices_xml_t> OSes;
    uint32_t VirtualMachineFlags = 0;
    uint32_t NetworkTypes = 0;
    uint32_t RecomendedNetworkType = 0;
    uint32_t DiskTemplate1 = 0;
    uint32_t DiskTemplate2 = 0;
};

struct HypervisorInfo_xml_t {
    uint32_t HypervisorId = 0;
    uint32_t WizzardTargets = 0;
    // A version is named by its position here.
    PtrsList<HypervisorVersionInfo_xml_t> versions;
    uint64_t RecomendedVersion = 0;
};

struct P2vParameters_xml_t {
    P2vParameters_xml_t() = default;
    P2vParameters_xml_t(const P2vParameters_xml_t&) = delete;
    P2vParameters_xml_t& operator=(const P2vParameters_xml_t&) = delete;
    // The hypervisors go first: their lists nest deepest.
    ~P2vParameters_xml_t() {
        hypervisors.Clear();
        templates.Clear();
        OSes.Clear();
    }

    PtrsList<P2vOs_xml_t> OSes;
    PtrsList<VirtualDiskTemplate_xml_t> templates;
    PtrsList<HypervisorInfo_xml_t> hypervisors;
};

// Reads the file at `path` into `params`. 0; 0x10060 for a null path, no
// root or another root, or a value the schema refuses; 0x10063 when the
// file cannot be read or is not XML. On failure params may hold part of
// the tree, which the caller destroys.
uint32_t ReadXmlConfig(const char* path, P2vParameters_xml_t* params);

// The log every line of the database goes to: "p2vdb.log", written
// through after every line, until a caller attaches another log. The own
// log is opened for each line and closed after it, so that no log object of
// the database outlives the engine's logs between two engine starts.
class P2vDbLoggerPlaceholder {
public:
    static P2vDbLoggerPlaceholder* GetInstance();

    // From now on the lines go to `log`, which stays the caller's; the own
    // log is given up for good. A null log silences the database.
    void AttachCustumLog(CLogFile* log);
    CLogFile* GetAttachedLog() const { return m_attached; }

    // One line; the format carries no line feed, the log gets one. Nothing
    // is logged when the instance cannot be made.
    static void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // An error or warning line, behind " [file: NAME line:N]".
    static void Error(const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

private:
    P2vDbLoggerPlaceholder() = default;
    ~P2vDbLoggerPlaceholder() = default;
    friend class P2vDbLoggerPlaceholderDestroyer;

    void Put(const char* text);

    bool m_ownLog = true;
    CLogFile* m_attached = nullptr;
};

#define P2V_LOG(...) P2vDbLoggerPlaceholder::Line(__VA_ARGS__)
#define P2V_ERROR(...) P2vDbLoggerPlaceholder::Error(__FILE__, __LINE__, __VA_ARGS__)
