// The in-memory image of one open hive: its bins, cell resolution,
// allocation, flush, key and value operations and the deep check.
#pragma once

#include <cstdint>

#include "reg/hive_format.h"
#include "reg/reg.h"

namespace reg {

// An allocated cell resolved from its offset: the size field's address and
// the whole cell size.
struct Cell {
    uint8_t* p = nullptr;
    uint32_t size = 0;

    explicit operator bool() const { return p != nullptr; }
    uint8_t* Data() const { return p + 4; }
    uint32_t Capacity() const { return size - 4; }
    uint16_t Sig() const { return Capacity() >= 2 ? base::LoadLe16(Data()) : 0; }
    uint16_t U16(uint32_t off) const { return base::LoadLe16(Data() + off); }
    uint32_t U32(uint32_t off) const { return base::LoadLe32(Data() + off); }
    void Set16(uint32_t off, uint16_t v) const { base::StoreLe16(Data() + off, v); }
    void Set32(uint32_t off, uint32_t v) const { base::StoreLe32(Data() + off, v); }
};

class CRegNt {
public:
    explicit CRegNt(bool readOnly) : m_readOnly(readOnly) {}
    ~CRegNt();
    CRegNt(const CRegNt&) = delete;
    CRegNt& operator=(const CRegNt&) = delete;

    Result Init(RegApi* api);
    Result Flush();

    Result CheckHeader(const uint8_t* header);
    Result CheckBinHdr(const uint8_t* bin, uint32_t position);

    // Cell resolution.
    Cell Offset2Cell(uint32_t offset) const;
    uint32_t Cell2Offset(const uint8_t* cell) const;
    uint8_t* Offset2Bin(uint32_t offset) const;
    uint8_t* Cell2Bin(const uint8_t* cell) const;

    // Allocation. `old` may be null; the new cell has room for n content
    // bytes; with copy the old contents move into it.
    Result ReallocCell(uint8_t* old, uint32_t n, bool copy, Cell* out);
    Result FreeCell(uint8_t* cell, uint8_t** merged = nullptr);
    uint8_t* FindFreeCell(uint32_t size) const;
    uint8_t* FindFreeCell(uint8_t* bin, uint32_t size) const;
    Result AddBin(uint32_t size, uint8_t** out);

    // Key and value operations.
    Result OpenKey(uint32_t key, const Name& path, uint32_t* out);
    Result QueryValue(uint32_t key, const Name& name, const uint8_t** data, uint32_t* size,
                      t_RegType* type);
    Result GetDWORD(uint32_t key, const Name& name, uint32_t* value);
    Result EnumKey(uint32_t key, uint32_t index, Name* name, uint32_t* subkey);
    Result EnumValue(uint32_t key, uint32_t index, Name* name, const uint8_t** data, uint32_t* size,
                     t_RegType* type);
    Result SetValue(uint32_t key, const Name& name, t_RegType type, const uint8_t* data,
                    uint32_t size);
    Result DelValue(uint32_t key, const Name& name);
    Result AddKey(uint32_t parent, const Name& name, uint32_t* out);
    Result DelKey(uint32_t key);

    Result Check(bool deep, RegStatus* status);
    bool IsNTSrv();

    void SetDirty(bool d) { m_dirty = d; }
    bool IsDirty() const { return m_dirty; }
    // Hives that must not be written (torn by an unfinished write, or only
    // partly loaded) stay read-only whatever the caller asks.
    void SetReadOnly(bool ro) { m_readOnly = ro || m_mustStayReadOnly; }
    bool IsReadOnly() const { return m_readOnly; }
    uint32_t BinCount() const { return m_count; }
    const uint8_t* Header() const { return m_header; }
    uint32_t Minor() const { return base::LoadLe32(m_header + REG_FIELD(regf_header, minor)); }
    bool Initialised() const { return m_api != nullptr; }

    // Reports the code through the log with this line and returns it.
    Result Fail(Result code, int line) const;
    void Trace(uint32_t mask, int32_t level, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));

private:
    uint32_t HdrField(uint32_t off) const { return base::LoadLe32(m_header + off); }
    void SetHdrField(uint32_t off, uint32_t v);
    Result EnterBin(uint8_t* block);
    uint32_t BinIndexOf(uint32_t offset) const;
    void BinChanged(const uint8_t* bin);
    static constexpr uint32_t kUnknownFree = 0xFFFFFFFF;

    Result ResolveKey(uint32_t handle, Cell* key) const;
    Name KeyName(const Cell& nk) const;
    Name ValueName(const Cell& vk) const;
    Result CompareEntry(const Name& name, const Cell& leaf, uint32_t i, int* cmp) const;
    Result LeafSearch(const Name& name, const Cell& leaf, uint32_t* pos, int* cmp) const;
    Result LeafFind(const Name& name, const Cell& leaf, uint32_t* nk) const;
    Result CheckLeafCell(const Cell& leaf) const;
    Result RiFind(const Name& name, const Cell& ri, uint32_t* index, bool* inRange) const;
    Result FindSubkey(const Cell& key, const Name& name, uint32_t* nk) const;
    Result FindValue(const Cell& key, const Name& name, uint32_t* index, Cell* vk) const;
    Result ResolveData(const Cell& vk, uint32_t size, const uint8_t** data, uint32_t* outSize);
    Result CheckDataStorage(const Cell& vk) const;
    Result FreeDataStorage(const Cell& vk);
    Result InsertIntoLeaf(uint32_t leafOff, const Name& name, uint32_t nkOff, uint32_t* newLeaf);

    RegApi* m_api = nullptr;
    api::IMemoryManager* m_mm = nullptr;
    api::ILog* m_log = nullptr;
    uint8_t m_header[kHeaderBytes] = {};
    uint8_t** m_fileOrder = nullptr;
    uint8_t** m_addrOrder = nullptr;
    // Per bin in file order: the largest free cell a walk found, or
    // kUnknownFree after a change in that bin; lets a search skip full bins.
    uint32_t* m_maxFree = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    bool m_dirty = false;
    bool m_readOnly = false;
    bool m_mustStayReadOnly = false;
};

}  // namespace reg
