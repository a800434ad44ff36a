// The structures of the first megabytes of a VHDX file and the pieces built
// on them: the file identifier, the two headers, the two region tables, the
// metadata region with its items, the space allocators and the parent
// locator.
//
// Everything read from the file is outside input: offsets and lengths are
// checked against the structure that holds them before they are used, and
// a record that fails is reported as damaged (kErrDamaged), never followed.
// One valid header is enough to open an image; a header update then writes
// the damaged copy first, so the valid one survives a cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/vhdx/vhdx_format.h"

namespace imagemgm::VHDX {

// ---- file identifier ---------------------------------------------------------

class FileIdentifierManager : public ImBase {
public:
    using ImBase::ImBase;

    Result Init(IMultiPartFile* file);
    // kErrNotImplemented when the signature is not "vhdxfile": not a VHDX file.
    Result Read(FileIdentifier& out);
    Result Write(const FileIdentifier& id);
    Result TraceInfo();

private:
    IMultiPartFile* m_pFile = nullptr;
};

// ---- headers -----------------------------------------------------------------

class HeaderManager : public ImBase {
public:
    enum HeaderId : uint32_t { kHeader0 = 0, kHeader1 = 1 };
    // File offset of each header.
    static constexpr uint64_t m_sHeadersAllocationInfo[2] = {0x10000, 0x20000};

    using ImBase::ImBase;

    Result Init(IMultiPartFile* file);
    // The valid copy with the larger sequence number (header 1 when equal);
    // the one valid copy when the other is damaged; kErrDamaged when neither.
    Result ReadActiveHeader(Header* out);
    // An invalid copy is no error: valid is false.
    Result ReadSpecifiedHeader(HeaderId id, Header* out, bool& valid);
    // Writes `header` to both slots, the older (or damaged) one first, with
    // sequence numbers base + 1 and base + 2; `header` ends holding the
    // second. Without create at least one copy must be valid.
    Result WriteHeader(Header* header, bool create);
    // Sets the fixed fields and the checksum in memory; returns the checksum.
    uint32_t CorrectHeader(Header* header) const;
    // One slot, as given; the header must already be valid.
    Result WriteSpecifiedHeader(HeaderId id, Header* header);
    Result TryToRestore();
    Result TraceInfo();

    static bool IsValid(const Header& header);

private:
    Result ReadRaw(HeaderId id, Header* out, bool& valid);
    Result WriteRaw(HeaderId id, const Header& header);

    IMultiPartFile* m_pFile = nullptr;
};

// ---- region tables -----------------------------------------------------------

// One table directly in the file.
class RegionTableManager : public ImBase {
public:
    using ImBase::ImBase;

    Result Init(IMultiPartFile* file, uint64_t tableOffset);
    Result ReadRegionTableHeader(RegionTableHeader& out);
    Result ReadRegionTableEntry(uint32_t index, RegionTableEntry& out);
    Result WriteRegionTableEntry(uint32_t index, const RegionTableEntry& entry);
    Result WriteRegionTableHeader(const RegionTableHeader& header);
    // CRC-32C of the whole 64 KiB as it is in the file, checksum field as 0.
    Result CalculateChecksummOverWholeTable(uint32_t& out);
    // kErrNothing when no entry has that GUID.
    Result LookupEntry(const GUID& guid, uint32_t& index);
    // Extends a file that ends inside the table with zeros, so that the
    // table is whole on disk.
    Result MakeWhole();

private:
    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_tableOffset = 0;
};

class IRegionTableWrapper : public ImBase {
public:
    using ImBase::ImBase;
    ~IRegionTableWrapper() override = default;

    // kErrNothing when the region is not in the table.
    virtual Result GetRegionLocation(const GUID& guid, RegionTableEntry& out) = 0;
    // count: the number of entries; with out, the first min(count, capacity)
    // region GUIDs.
    virtual Result GetExistedRegionsTypes(GUID* out, uint32_t capacity, uint32_t& count) = 0;
    virtual Result SetRegionLocation(const GUID& guid, const RegionTableEntry& entry) = 0;
    virtual Result EmptyTable() = 0;
    virtual Result Flush() = 0;
    virtual Result TraceInfo() = 0;
};

// One table in memory; a new region goes to the front of the list.
class RegionTableProxy : public IRegionTableWrapper {
public:
    using IRegionTableWrapper::IRegionTableWrapper;
    ~RegionTableProxy() override;

    Result Init(IMultiPartFile* file, uint64_t tableOffset, bool create);

    Result GetRegionLocation(const GUID& guid, RegionTableEntry& out) override;
    Result GetExistedRegionsTypes(GUID* out, uint32_t capacity, uint32_t& count) override;
    Result SetRegionLocation(const GUID& guid, const RegionTableEntry& entry) override;
    Result EmptyTable() override;
    Result Flush() override;
    Result TraceInfo() override;

private:
    struct Node {
        RegionTableEntry entry;
        Node* next;
        Node* prev;
    };

    Node* Find(const GUID& guid) const;
    Result PushFront(const RegionTableEntry& entry);

    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    uint32_t m_count = 0;
    RegionTableManager* m_pManager = nullptr;
};

// Both copies; what is read must agree between them.
class RegionTableComposite : public IRegionTableWrapper {
public:
    RegionTableComposite(api::IMemoryManager* mm, api::ILog* log);
    ~RegionTableComposite() override;

    Result Init(IMultiPartFile* file, bool create);

    Result GetRegionLocation(const GUID& guid, RegionTableEntry& out) override;
    Result GetExistedRegionsTypes(GUID* out, uint32_t capacity, uint32_t& count) override;
    Result SetRegionLocation(const GUID& guid, const RegionTableEntry& entry) override;
    Result EmptyTable() override;
    Result Flush() override;
    Result TraceInfo() override;

private:
    RegionTableProxy* m_pTables[2] = {nullptr, nullptr};
};

// ---- allocators --------------------------------------------------------------

class IAllocater : public ImBase {
public:
    using ImBase::ImBase;
    ~IAllocater() override = default;

    virtual Result Allocate(uint64_t size, uint64_t& offset, bool zero) = 0;
    virtual Result Free(uint64_t offset, uint64_t size) = 0;
};

// First fit over [base, base + size), the used ranges kept in order of start.
class AbstractAllocator : public IAllocater {
public:
    using IAllocater::IAllocater;
    ~AbstractAllocator() override;

    Result Init(uint64_t base, uint64_t size);
    // Records a used range; one that leaves the area or overlaps a recorded
    // range is refused (kErrInvalid). Touching ranges are fine.
    Result ReserveSubarea(uint64_t start, uint64_t length);
    Result Allocate(uint64_t size, uint64_t& offset, bool zero) override;
    // Drops the range that starts at offset.
    Result Free(uint64_t offset, uint64_t size) override;
    void Clear();

    // 3: a length is 0; 2: B ends before A starts (touching counts);
    // 1: B starts at or after A's end; 0: they overlap.
    static uint32_t CalculateMutualOrientation(uint64_t startA, uint64_t lengthA, uint64_t startB,
                                               uint64_t lengthB);

private:
    struct Range {
        uint64_t start;
        uint64_t length;
        Range* next;
    };

    Result Insert(uint64_t start, uint64_t length);

    Range* m_pFirst = nullptr;
    uint64_t m_base = 0;
    uint64_t m_size = 0;
};

// Space at the end of the file, in whole MiB; never handed back.
class FileAllocator : public IAllocater {
public:
    using IAllocater::IAllocater;

    // sizeFile (default: file) is the one whose size grows; zeros are
    // written through file.
    Result Init(IMultiPartFile* file, IMultiPartFile* sizeFile = nullptr);
    Result Allocate(uint64_t size, uint64_t& offset, bool zero) override;
    Result Free(uint64_t offset, uint64_t size) override;

private:
    IMultiPartFile* m_pFile = nullptr;
    IMultiPartFile* m_pSizeFile = nullptr;
};

// ---- metadata region -----------------------------------------------------------

struct MetadataProperties {
    bool isUser;
    bool isVirtualDisk;
    bool isRequired;
};

// The properties of a known item; false for an unknown GUID.
bool GetMetadataPropperties(api::IMemoryManager* mm, const GUID& item, MetadataProperties& props);

class MetadataManager : public ImBase {
public:
    MetadataManager(api::IMemoryManager* mm, api::ILog* log);

    Result Init(IMultiPartFile* file, uint64_t regionOffset, bool create);

    Result GetTableHeader(MetadataTableHeader& out);
    Result SetTableHeader(const MetadataTableHeader& header);
    Result GetTableCapacity(uint16_t& out);
    Result ReadTableEntry(uint16_t index, MetadataTableEntry& out);
    Result WriteTableEntry(uint16_t index, const MetadataTableEntry& entry);
    Result AppendTableEntry(const MetadataTableEntry& entry);
    Result LookupTableEntryByMetadataType(const GUID& item, uint16_t& index, bool& found);

    // kErrNothing when the item is not in the table.
    Result GetMetadataLength(const GUID& item, uint32_t& length);
    Result ReadMetadata(const GUID& item, void* buffer, uint32_t capacity, uint32_t& length);
    Result WriteMetadata(const GUID& item, const void* data, size_t length);
    Result RemoveMetadata(const GUID& item, bool& removed);

    bool Validate(const MetadataTableEntry& entry);
    Result TraceInfo();

private:
    void TraceItem(const MetadataTableEntry& entry);

    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_regionOffset = 0;
    AbstractAllocator m_allocator;
};

// ---- parent locator ------------------------------------------------------------

// Bytes and their length; keys and values are UTF-16LE without terminator.
struct OpaqueData {
    void* data;
    size_t length;
};

enum ParentLocatorEntryType : uint32_t {
    kParentLinkage = 0,
    kParentLinkage2 = 1,
    kRelativePath = 2,
    kVolumePath = 3,
    kAbsoluteWin32Path = 4,
};

class ParentLocatorCache : public ImBase {
public:
    using ImBase::ImBase;
    ~ParentLocatorCache() override;

    // Parses a locator item; a later pair with the same key wins.
    Result Init(const void* item, size_t length);
    Result SetLocatorEntryValue(const OpaqueData& key, const OpaqueData& value);
    // Copies the value into out.data (out.length must hold it; it is not set).
    Result GetLocatorEntryValue(const OpaqueData& key, OpaqueData& out) const;
    Result GetLocatorEntryValueLength(const OpaqueData& key, size_t& length) const;
    Result RemoveLocatorEntry(const OpaqueData& key);
    // The item form; the pairs most recently added first.
    Result Export(void* buffer, size_t capacity, size_t& written) const;
    Result GetLengthOfExternalForm(size_t& length) const;
    Result CleanupCache();

    const GUID& GetLocatorType() const { return m_locatorType; }
    void SetLocatorType(const GUID& type) { m_locatorType = type; }

private:
    struct Entry {
        uint8_t* key;
        size_t keyLength;
        uint8_t* value;
        size_t valueLength;
        Entry* next;
    };

    Entry* Find(const OpaqueData& key) const;
    void FreeEntry(Entry* entry);

    Entry* m_pFirst = nullptr;
    GUID m_locatorType = {};
};

class ParentLocatorAdapter : public ImBase {
public:
    static constexpr uint32_t kMaxImagePath = 1024;  // with the terminator
    static const OpaqueData s_cParentLocatorKeys[5];

    using ImBase::ImBase;

    Result Init(ParentLocatorCache* cache, const char* imagePath);
    // The parent's full path from "relative_path", taken from the image's
    // directory. needed: its length; too small when it and a terminator do
    // not fit buffer (or there is none).
    Result GetParentPath(char* buffer, uint32_t capacity, uint32_t& needed, bool& tooSmall);
    Result SetParentPath(const char* parentPath);
    // The "parent_linkage" GUID.
    Result GetWriteGuid(GUID& out);
    Result SetWriteGuid(const GUID& guid);

    static bool GetEntryKeyByType(ParentLocatorEntryType type, OpaqueData& key);
    static bool GetEntryTypeByKey(const OpaqueData& key, ParentLocatorEntryType& type);
    // "{...}" as UTF-16LE to a GUID; the closing brace is not needed.
    Result Utf16LeStringToGuid(const OpaqueData& value, GUID& out);
    // Into out.data when given (out.length must hold it), else into a new
    // buffer of the memory manager that the caller frees.
    Result GuidToUtf16LeString(const GUID& guid, OpaqueData& out);

private:
    // Adds "absolute_win32_path": the parent `relative` names, in full.
    Result StoreFullPath(const char* relative);
    ParentLocatorCache* m_pCache = nullptr;
    char m_imagePath[kMaxImagePath] = {};
    bool m_ready = false;
};

}  // namespace imagemgm::VHDX
