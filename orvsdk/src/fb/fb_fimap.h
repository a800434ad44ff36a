// The file-information map: the in-memory index of a backup, one node per
// path component, and its dump in the metadata file.
#pragma once

#include <cstdint>
#include <map>

#include "fb/fb_types.h"

namespace FB {

class IFile;

// The offset of an entry that has no usable record of its own.
inline constexpr uint64_t kFIMapNoRecord = ~uint64_t(0);
// The longest entry name a dump carries, in bytes of UTF-8.
inline constexpr uint32_t kFIMapMaxName = 511;
// The deepest tree a load accepts: a POSIX path holds at most 4096 bytes and
// a component below the first takes at least two of them. Entries without a
// record may carry paths longer than a record takes, so the bound is that of
// the system, not of the data file.
inline constexpr uint32_t kFIMapMaxDepth = 4096;
// What Dump returns when the trailing record count could not be written.
inline constexpr uint64_t kFIMapDumpFailed = ~uint64_t(0);

// Dump markers.
inline constexpr uint8_t kFIMapFirstChild = '+';
inline constexpr uint8_t kFIMapNextSibling = '|';
inline constexpr uint8_t kFIMapAncestorSibling = '^';

class IFIMap : public IBaseInterface {
public:
    // A new node with `offset` under `name`; when the name is taken the
    // existing child stays and the returned node is not linked in.
    virtual CSmartPtr<IFIMap> AddItem(const String& name, const uint64_t& offset) = 0;
    // The child of that name, made (offset 0) when there is none.
    virtual CSmartPtr<IFIMap> GetItem(const String& name) = 0;
    // The child of that name, or null.
    virtual CSmartPtr<IFIMap> FindItem(const String& name) = 0;
    // The node of the path's last component, or null.
    virtual CSmartPtr<IFIMap> FindItemByPath(const String& path) = 0;
    virtual void Reset() = 0;
    // The next child whose offset is not kFIMapNoRecord, or null at the end.
    virtual CSmartPtr<IFIMap> GetNext(String& name) = 0;
    virtual void SetParms(const uint64_t& offset, const uint64_t& compressedSize,
                          const uint32_t& aclCompressedSize, const uint32_t& attributes,
                          const uint32_t& descendants) = 0;
    virtual void SetOffset(const uint64_t& offset) = 0;
    virtual const uint64_t* GetOffset() = 0;
    virtual void SetCompressedSize(const uint64_t& size) = 0;
    virtual const uint64_t* GetCompressedSize() = 0;
    virtual void SetAclCompressedSize(const uint32_t& size) = 0;
    virtual const uint32_t* GetAclCompressedSize() = 0;
    virtual void SetAttributes(const uint32_t& attributes) = 0;
    virtual const uint32_t* GetAttributes() = 0;
    virtual void SetDescendants(const uint32_t& descendants) = 0;
    virtual const uint32_t* GetDescendants() = 0;
    // Number of direct children; the flag has no effect.
    virtual uint32_t MapSize(bool flag) = 0;
    // Writes the tree below this node at the file's position and returns the
    // bytes written; a null file only measures. *count gets the records.
    // A failed record write gives 0, a failed trailing count kFIMapDumpFailed;
    // a null count gives kFbInvalidPointer.
    virtual uint64_t Dump(IFile* file, uint32_t* count) = 0;
    // Reads *count records from the file's position into this node and checks
    // the trailing count; *count gets the records read.
    virtual uint32_t Load(IFile* file, uint32_t* count) = 0;
    virtual void LockMap(bool flag) = 0;
    virtual void UnlockMap(bool flag) = 0;

protected:
    ~IFIMap() = default;
};

// Entry names in plain byte order (a prefix sorts first).
struct FIMapNameLess {
    bool operator()(const String& a, const String& b) const;
};

// Kind 1: the dump keeps only the offsets. Every kind has these members, so
// a walk reads a node of any kind through this class.
class CFIMap : public CFBBaseObject, public IFIMap {
public:
    FB_BEGIN_INTERFACE_MAP(CFIMap)
    FB_INTERFACE_ENTRY(IFIMap)
    FB_END_INTERFACE_MAP()

    explicit CFIMap(uint64_t offset = 0);
    ~CFIMap() override;

    // IFIMap answers only IID_IFIMap (and the base identifier).
    CSmartPtr<IFIMap> AddItem(const String& name, const uint64_t& offset) override;
    CSmartPtr<IFIMap> GetItem(const String& name) override;
    CSmartPtr<IFIMap> FindItem(const String& name) override;
    CSmartPtr<IFIMap> FindItemByPath(const String& path) override;
    void Reset() override;
    CSmartPtr<IFIMap> GetNext(String& name) override;
    void SetParms(const uint64_t& offset, const uint64_t& compressedSize,
                  const uint32_t& aclCompressedSize, const uint32_t& attributes,
                  const uint32_t& descendants) override;
    void SetOffset(const uint64_t& offset) override { m_offset = offset; }
    const uint64_t* GetOffset() override { return &m_offset; }
    void SetCompressedSize(const uint64_t& size) override { m_compressedSize = size; }
    const uint64_t* GetCompressedSize() override { return &m_compressedSize; }
    // Kind 1 keeps no access-control size.
    void SetAclCompressedSize(const uint32_t&) override {}
    const uint32_t* GetAclCompressedSize() override { return &m_aclCompressedSize; }
    void SetAttributes(const uint32_t& attributes) override { m_attributes = attributes; }
    const uint32_t* GetAttributes() override { return &m_attributes; }
    void SetDescendants(const uint32_t& descendants) override { m_descendants = descendants; }
    const uint32_t* GetDescendants() override { return &m_descendants; }
    uint32_t MapSize(bool flag) override;
    uint64_t Dump(IFile* file, uint32_t* count) override;
    uint32_t Load(IFile* file, uint32_t* count) override;
    void LockMap(bool) override {}
    void UnlockMap(bool) override {}

    // Inserts `node` under `name` unless the name is taken; true when it did.
    bool insertInfo(const String& name, IFIMap* node);
    // Every child, those without a record included; the node is handed out
    // without a reference. False at the end.
    bool getFirst(String& name, IFIMap*& node);
    bool getNext(String& name, IFIMap*& node);

protected:
    using Children = std::map<String, CSmartPtr<IFIMap>, FIMapNameLess>;

    // A node of this class family as AddItem makes it.
    virtual CFIMap* newItem(uint64_t offset) const;
    uint64_t internalDump(IFile* file, uint32_t* count, int kind);
    uint32_t internalLoad(IFile* file, uint32_t* count, int kind);

    uint64_t m_offset = 0;
    uint64_t m_compressedSize = 0;
    uint32_t m_aclCompressedSize = 0;
    uint32_t m_descendants = 0;
    uint32_t m_attributes = 0;
    Children m_children;
    // The cursor: at the first child, or just after m_cursorName.
    bool m_cursorAtStart = true;
    String m_cursorName;

private:
    Children::iterator cursor();
};

// Kind 2: offset, compressed size, attributes and descendants.
class CFIMap2 : public CFIMap {
public:
    explicit CFIMap2(uint64_t offset = 0) : CFIMap(offset) {}
    ~CFIMap2() override;

    void SetParms(const uint64_t& offset, const uint64_t& compressedSize,
                  const uint32_t& aclCompressedSize, const uint32_t& attributes,
                  const uint32_t& descendants) override;
    void SetAclCompressedSize(const uint32_t& size) override { m_aclCompressedSize = size; }
    uint64_t Dump(IFile* file, uint32_t* count) override;
    uint32_t Load(IFile* file, uint32_t* count) override;

protected:
    CFIMap* newItem(uint64_t offset) const override;
};

// Kind 3: kind 2 and the access-control compressed size. Nodes added to it
// are CFIMap2 objects; nodes loaded into it are CFIMap3 objects.
class CFIMap3 : public CFIMap2 {
public:
    explicit CFIMap3(uint64_t offset = 0) : CFIMap2(offset) {}
    ~CFIMap3() override;

    uint64_t Dump(IFile* file, uint32_t* count) override;
    uint32_t Load(IFile* file, uint32_t* count) override;
};

// A new root map of `kind` (1, 2 or 3) into *out with one reference;
// another kind gives kFbInvalidArg.
uint32_t CreateFIMap(int kind, IFIMap** out);

}  // namespace FB
