// Virtual-machine configuration writers: the factory, the interface every
// writer implements, the common base with the device handle table and the
// save sequence, the XML-based base, and the text, number, GUID and path
// functions the writers use. Configurations are only written, never read.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/guid_text.h"
#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vm/src/base/vmio.h"
#include "vm/src/base/vmxml.h"

namespace VM {

using _GUID = base::Guid;

// Format types, the values of the factory's table.
enum FormatType : uint32_t {
    kFormatVMX = 1,     // VMware ".vmx"
    kFormatVMC = 2,     // Virtual PC ".vmc"
    kFormatOVF = 4,     // OVF envelope
    kFormatHyperV = 8,  // Hyper-V configuration folder
    kFormatExp = 16,    // Hyper-V export folder
    kFormatVBox = 32,   // VirtualBox ".vbox"
};

enum VMOS : uint32_t {
    kOsOther = 0,
    kOsWin2000 = 1,
    kOsWin2000Second = 2,  // the other Windows 2000 value, written alike
    kOsWinXP = 3,
    kOsWinXP64 = 4,
    kOsWin2003 = 5,
    kOsWin2003x64 = 6,
    kOsVista = 7,
    kOsVista64 = 8,
    kOsWin2008 = 9,
    kOsWin2008x64 = 10,
    kOsWin7 = 11,
    kOsWin7x64 = 12,
    kOsWin2008R2 = 13,
    kOsWin8 = 14,
    kOsWin8x64 = 15,
    kOsWin2012 = 16,
    kOsWin81 = 17,
    kOsWin81x64 = 18,
    kOsWin2012R2 = 19,
    kOsWin10 = 20,
    kOsWin10x64 = 21,
    kOsWin2016 = 22,
};
inline constexpr uint32_t kOsLast = kOsWin2016;

enum DeviceType : uint32_t {
    kDevIDEController = 1,
    kDevSCSIController = 2,
    kDevSATAController = 3,
    kDevHardDisk = 4,
    kDevCDROM = 5,
    kDevFloppy = 6,
    kDevNetwork = 7,
    kDevSerial = 8,
    kDevParallel = 9,
    kDevUSB = 10,
    kDevSound = 11,
};

enum DeviceSubType : uint32_t {
    kSubIDEPIIX3 = 0,
    kSubIDEPIIX4 = 1,
    kSubIDEICH6 = 2,
    kSubSCSIBusLogic = 3,
    kSubSCSILsiLogic = 4,
    kSubSCSILsiLogicSAS = 5,
    kSubSCSIParavirtual = 6,
    kSubSATAAHCI = 7,
    kSubFloppyI82078 = 8,
    kSubNetVlance = 9,
    kSubNetVmxnet = 10,
    kSubNetE1000 = 11,
    kSubNetPCNet32 = 12,
    kSubNetE10000 = 13,
};

enum ConnectionType : uint32_t {
    kConnNone = 0,
    kConnBridged = 1,
    kConnHostOnly = 2,
    kConnNAT = 3,
    kConnCustom = 4,
};

// DeviceInfo::serialConnection
inline constexpr uint32_t kSerialHostDevice = 1;
inline constexpr uint32_t kSerialFile = 2;
inline constexpr uint32_t kSerialPipe = 3;

enum DiskType : uint32_t {
    kDiskVMDKSparse = 0,
    kDiskVMDKStream = 1,
    kDiskVHD = 2,
    kDiskVDI = 3,
};

// DeviceInfo::flags
inline constexpr uint8_t kDevFlagNoAutoConnect = 0x1;  // USB devices
inline constexpr uint8_t kDevFlagAutoDetect = 0x2;
inline constexpr uint8_t kDevFlagHostDevice = 0x4;  // a host device, not an image

// The caller's description of one device; writers copy what they keep.
struct DeviceInfo {
    uint32_t reserved;
    _GUID diskId;
    uint32_t type;     // DeviceType
    uint32_t subType;  // DeviceSubType
    uint32_t serialConnection;
    uint32_t connectionType;  // ConnectionType
    uint32_t diskType;        // DiskType
    uint8_t flags;
    uint64_t capacity;  // bytes of a hard disk
    const char* path;   // UTF-8, may be null
};
static_assert(sizeof(DeviceInfo) == 64);

// A writer's own identifier of one of its devices; the base only stores and
// compares it through the writer.
struct InternalID {
    alignas(4) uint8_t bytes[68];

    uint32_t Word(unsigned i) const {
        uint32_t w = 0;
        std::memcpy(&w, bytes + 4 * i, 4);
        return w;
    }
    void SetWord(unsigned i, uint32_t w) { std::memcpy(bytes + 4 * i, &w, 4); }
};
static_assert(sizeof(InternalID) == 68);

// Format-specific version information; each writer says its layout.
struct VMFormatInfo {
    uint32_t words[4];
};
static_assert(sizeof(VMFormatInfo) == 16);

struct VMConfigInfo {
    uint32_t type;
    uint32_t processors;
    uint32_t memoryMiB;
    uint32_t os;  // VMOS
    VMFormatInfo formatInfo;
    const char* name;  // the writer's, valid while it lives
};

// One entry of the device handle table, a list in creation order.
struct HandleTable {
    uint32_t handle;
    InternalID id;
    HandleTable* next;
    HandleTable* prev;
};

// The interface a caller holds. Handle 0 is the machine itself.
class VMConfig {
public:
    virtual uint32_t AddRef() = 0;
    virtual void Release() = 0;
    virtual void GetInfo(VMConfigInfo* info) = 0;
    virtual Result SetName(const char* name) = 0;
    virtual Result SetProcessorsNumber(uint32_t count) = 0;
    virtual Result SetMemorySize(uint32_t mib) = 0;
    virtual Result SetOS(VMOS os) = 0;
    virtual Result EnableEFI(bool enable) = 0;
    virtual Result SetFormatInfo(VMFormatInfo* info) = 0;
    virtual uint32_t GetNumberOfDevices(uint32_t parent) = 0;
    virtual uint32_t GetDevice(uint32_t parent, uint32_t index) = 0;
    virtual Result CreateDevice(uint32_t parent, DeviceInfo* info, uint32_t* handle) = 0;
    // Writes the configuration into the folder; `path` (or null) gets the
    // saved file's full path, at most `limit` characters and a NUL.
    virtual Result Save(const char* folder, char* path, unsigned long limit) = 0;
    virtual uint32_t GetRootFilePath(const char* folder, char* buffer) = 0;

protected:
    virtual ~VMConfig() = default;
};

class VMConfigBase : public VMConfig {
public:
    VMConfigBase(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
        : m_log(log), m_memory(memory), m_files(files) {}
    VMConfigBase(const VMConfigBase&) = delete;
    VMConfigBase& operator=(const VMConfigBase&) = delete;

    uint32_t AddRef() override;
    void Release() override;
    void GetInfo(VMConfigInfo* info) override;
    Result EnableEFI(bool enable) override;
    uint32_t GetNumberOfDevices(uint32_t parent) override;
    uint32_t GetDevice(uint32_t parent, uint32_t index) override;
    Result CreateDevice(uint32_t parent, DeviceInfo* info, uint32_t* handle) override;
    Result Save(const char* folder, char* path, unsigned long limit) override;
    uint32_t GetRootFilePath(const char* folder, char* buffer) override;

    // Runs the writer's InternalCreate and gives every device a handle.
    virtual Result Create();
    virtual uint32_t GetType() = 0;
    virtual const char* GetName() = 0;
    virtual uint32_t GetProcessorsNumber();
    virtual uint32_t GetMemorySize() = 0;
    virtual VMOS GetOS();
    virtual void GetFormatInfo(VMFormatInfo* info) = 0;
    virtual uint32_t GetNumberOfDevicesInternal(InternalID* parent) = 0;
    virtual void GetDeviceInternal(InternalID* parent, uint32_t index, InternalID* out) = 0;
    virtual Result CreateDeviceInternal(InternalID* parent, DeviceInfo* info, InternalID* out) = 0;
    virtual Result InternalCreate() = 0;
    // Sub-folders or side files the format needs; the folder is normalised.
    virtual Result PrepareStorage(const char* folder);
    // The last component of the folder, as one safe file name, no NUL.
    virtual uint32_t BuildDefaultFileName(const char* folder, char* buffer);
    // The file's path relative to the folder, NUL-terminated.
    virtual uint32_t BuildConfigPath(const char* folder, char* buffer) = 0;
    virtual bool CompareInternalId(InternalID* a, InternalID* b) = 0;
    virtual Result InternalCalcSize(uint64_t& size) = 0;
    virtual Result InternalWrite(api::IFile* file, uint64_t size) = 0;

    // The path with one trailing separator removed and backslashes made
    // slashes, no NUL.
    static uint32_t NormalizePath(const char* path, char* buffer);

    HandleTable* AddHandleToTable();
    void RemoveHandleFromTable(HandleTable* entry);
    HandleTable* SearchHandleTableEntry(uint32_t handle);

    api::ILog* GetLog() const { return m_log; }
    api::IMemoryManager* GetMemory() const { return m_memory; }
    api::IFileIo* GetFileIo() const { return m_files; }

protected:
    ~VMConfigBase() override;

    api::ILog* m_log;
    api::IMemoryManager* m_memory;
    uint32_t m_refCount = 1;
    api::IFileIo* m_files;
    HandleTable* m_handles = nullptr;
    uint32_t m_os = 0;
};

// The base of the XML formats: the two passes over a document that the
// writer fills afresh for each.
class VmXMLConfig : public VMConfigBase {
public:
    VmXMLConfig(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files)
        : VMConfigBase(log, memory, files), m_xml(log, memory) {}

    Result InternalCalcSize(uint64_t& size) override;
    Result InternalWrite(api::IFile* file, uint64_t size) override;

    virtual Result AddToXML(VmXMLDoc* doc) = 0;
    virtual XMLEncode GetXMLEncode() = 0;
    virtual XMLStandalone GetXMLStandalone();
    virtual uint32_t GetXMLTabSize() = 0;

protected:
    VmXMLHelper m_xml;
};

// One row of the factory's table: a format type and the function that makes
// its writer (null until the writer exists: the type is then refused).
using ConfigFactory = VMConfigBase* (*)(api::ILog* log, api::IMemoryManager* memory,
                                        api::IFileIo* files);
struct FormatRow {
    uint32_t type;
    ConfigFactory factory;
};
extern const FormatRow s_FormatTable[6];

// The writers' factories, each defined beside its writer: allocate from the
// memory manager and construct, null when there is no memory.
VMConfigBase* NewVmVMXMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
VMConfigBase* NewVmVMCMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
VMConfigBase* NewVmOVFMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
VMConfigBase* NewVmHyperVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
VMConfigBase* NewVmExpVMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);
VMConfigBase* NewVmVBoxMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files);

Result CreateConfig(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files, uint32_t type,
                    VMConfig** out);

// The folder the format's disks belong in, slash-terminated, no NUL; the
// length (only the length with a null buffer).
uint32_t GetVirtualDiskLocation(uint32_t type, const char* folder, char* buffer);

// Text functions. Lengths are in bytes (UTF-16: units) and never count the NUL.
uint32_t Strlen(const char* text);
// 0 equal, 1 a greater, 0xFFFFFFFF a smaller or either null.
uint32_t Strcmp(const char* a, const char* b);
// 0 equal within n (or either null), -1 or 1.
int Strncmp(const char* a, const char* b, uint32_t n);
void Strcpy(char* destination, const char* source);
// At most n bytes, stopping before the NUL; writes no terminator.
char* Strncpy(char* destination, const char* source, uint32_t n);
bool IsASCII(const char* text);
void ReplaceChars(char* buffer, uint32_t n, char from, char to);
// first + middle + last in a new block; the static empty text when any is
// null or all are empty; null when there is no memory. Free with FreeString.
char* AppendString(api::IMemoryManager* memory, const char* middle, const char* first,
                   const char* last);
// Frees a text of AppendString or GuidToStr; null and the static empty text
// are left alone.
void FreeString(api::IMemoryManager* memory, char* text);
bool CompareXMLNames(const char* a, const char* b, bool ignorePrefix);

// Digits of the value in base 8, 10 or 16, left-padded with "0" to
// minDigits; nothing and 0 when it does not fit. No NUL.
uint32_t Num2Str(uint64_t value, char* buffer, uint32_t length, uint32_t minDigits, uint32_t base,
                 bool upper);
// Characters taken; 0 (and *out 0) for a text that does not fit the width.
uint32_t Str2Num(const char* text, uint32_t maxLength, uint64_t* out, uint32_t base,
                 uint32_t width);

// A random (version 4) GUID from the system's random source.
Result GenerateUuid(_GUID* guid);
// "{8-4-4-4-12}" in lower case, 38 characters, no NUL; 0 for null.
uint32_t Uuid2Str(const _GUID* guid, char* buffer);
// prefix + 36 characters of GUID text + suffix in a 128-byte block.
char* GuidToStr(api::IMemoryManager* memory, const _GUID* guid, const char* prefix,
                const char* suffix);

uint32_t UTF8ToUTF16(const char* text, uint32_t length, uint16_t* out, uint32_t capacity,
                     uint32_t flag);
uint32_t UTF16ToUTF8(const uint16_t* units, uint32_t count, char* out, uint32_t capacity,
                     uint32_t flag);

// Paths: "/" and "\" are both separators.
void ParsePath(const char* path, const char** name, const char** extension);
uint32_t FullPathToRelative(const char* path, const char* base, char* buffer, uint32_t length,
                            bool checkAbsolute, char separator);
uint32_t RelativePathToFull(const char* relative, const char* base, char* buffer, uint32_t length,
                            bool checkAbsolute, char separator);

// `length` bytes of a name made into one file-name component, one byte for
// one: separators and control characters become '_', and a name of
// dots only becomes underscores. The length; only the length with a null
// buffer. No NUL.
uint32_t SafeFileName(const char* name, uint32_t length, char* buffer);

}  // namespace VM
