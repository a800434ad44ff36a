// Keys and values: lookups in the three leaf kinds and under root indexes,
// enumeration, creation, change and deletion. Every count and length read
// from the hive is checked against its cell before it is used, and every
// change checks all the cells it will touch before it makes its first write.
#include "core/api/result_codes.h"
#include "reg/regnt.h"

namespace reg {

#define REG_FAIL(code) Fail((code), __LINE__)

namespace {

constexpr uint32_t kNkFlags = REG_FIELD(nk_key, flags);
constexpr uint32_t kNkParent = REG_FIELD(nk_key, parent);
constexpr uint32_t kNkSubkeys = REG_FIELD(nk_key, subkeys);
constexpr uint32_t kNkIndex = REG_FIELD(nk_key, subkeyIndex);
constexpr uint32_t kNkVolIndex = REG_FIELD(nk_key, volatileIndex);
constexpr uint32_t kNkValues = REG_FIELD(nk_key, values);
constexpr uint32_t kNkValueList = REG_FIELD(nk_key, valueList);
constexpr uint32_t kNkSecurity = REG_FIELD(nk_key, security);
constexpr uint32_t kNkClass = REG_FIELD(nk_key, classCell);
constexpr uint32_t kNkMaxName = REG_FIELD(nk_key, maxSubkeyName);
constexpr uint32_t kNkMaxClass = REG_FIELD(nk_key, maxSubkeyClass);
constexpr uint32_t kNkMaxValueName = REG_FIELD(nk_key, maxValueName);
constexpr uint32_t kNkMaxValueData = REG_FIELD(nk_key, maxValueData);
constexpr uint32_t kNkNameLen = REG_FIELD(nk_key, nameLength);
constexpr uint32_t kNkClassLen = REG_FIELD(nk_key, classLength);
constexpr uint32_t kNkName = sizeof(nk_key);

constexpr uint32_t kVkNameLen = REG_FIELD(vk_key, nameLength);
constexpr uint32_t kVkSize = REG_FIELD(vk_key, dataSize);
constexpr uint32_t kVkData = REG_FIELD(vk_key, data);
constexpr uint32_t kVkType = REG_FIELD(vk_key, type);
constexpr uint32_t kVkFlags = REG_FIELD(vk_key, flags);
constexpr uint32_t kVkName = sizeof(vk_key);

constexpr uint32_t kSkNext = REG_FIELD(sk_key, next);
constexpr uint32_t kSkPrev = REG_FIELD(sk_key, prev);
constexpr uint32_t kSkRefs = REG_FIELD(sk_key, refCount);

constexpr uint32_t kLeafMax = 1012;
constexpr uint32_t kLfMax = 506;

uint32_t EntrySize(uint16_t sig) {
    return sig == kSigLi || sig == kSigRi ? 4 : 8;
}
bool IsLeaf(uint16_t sig) {
    return sig == kSigLf || sig == kSigLh || sig == kSigLi;
}
uint32_t LeafCount(const Cell& c) {
    return c.U16(2);
}
uint32_t Entry(const Cell& c, uint32_t i) {
    return c.U32(4 + i * EntrySize(c.Sig()));
}
Name NameOf(const uint8_t* p, uint32_t bytes, bool compressed) {
    return Name{p, !compressed, compressed ? bytes : bytes / 2};
}

}  // namespace

Result CRegNt::ResolveKey(uint32_t handle, Cell* key) const {
    uint32_t off = handle == 0 ? HdrField(REG_FIELD(regf_header, rootCell)) : handle;
    Cell c = Offset2Cell(off);
    if (!c || c.Capacity() < kNkName || c.Sig() != kSigNk ||
        c.Capacity() - kNkName < c.U16(kNkNameLen)) {
        return REG_FAIL(handle == 0 ? reg::kErrHiveDamaged : api::kErrInvalid);
    }
    *key = c;
    return api::kOk;
}

// A key record met through an index: damaged when it is not one.
static bool GoodNk(const Cell& c) {
    return c && c.Capacity() >= kNkName && c.Sig() == kSigNk &&
           c.Capacity() - kNkName >= c.U16(kNkNameLen);
}
static bool GoodVk(const Cell& c) {
    return c && c.Capacity() >= kVkName && c.Sig() == kSigVk &&
           c.Capacity() - kVkName >= c.U16(kVkNameLen);
}
static bool GoodSk(const Cell& c) {
    return c && c.Capacity() >= sizeof(sk_key) && c.Sig() == kSigSk;
}

Name CRegNt::KeyName(const Cell& nk) const {
    return NameOf(nk.Data() + kNkName, nk.U16(kNkNameLen), (nk.U16(kNkFlags) & kNkCompressed) != 0);
}

Name CRegNt::ValueName(const Cell& vk) const {
    return NameOf(vk.Data() + kVkName, vk.U16(kVkNameLen), (vk.U16(kVkFlags) & kVkCompressed) != 0);
}

Result CRegNt::CheckLeafCell(const Cell& leaf) const {
    if (!leaf || !IsLeaf(leaf.Sig()) || leaf.Capacity() < 4 ||
        uint64_t(LeafCount(leaf)) * EntrySize(leaf.Sig()) > leaf.Capacity() - 4) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    return api::kOk;
}

Result CRegNt::CompareEntry(const Name& name, const Cell& leaf, uint32_t i, int* cmp) const {
    Cell nk = Offset2Cell(Entry(leaf, i));
    if (!GoodNk(nk)) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (leaf.Sig() == kSigLf) {
        const uint8_t* hint = leaf.Data() + 4 + i * 8 + 4;
        uint32_t k = 0;
        while (k < 4 && hint[k] != 0) {
            ++k;
        }
        uint32_t m = name.length < k ? name.length : k;
        for (uint32_t j = 0; j < m; ++j) {
            int d = int(FoldChar(name.At(j))) - int(FoldChar(hint[j]));
            if (d != 0) {
                *cmp = d;
                return api::kOk;
            }
        }
        if (name.length < k) {
            *cmp = -1;
            return api::kOk;
        }
    }
    *cmp = CompareNames(name, KeyName(nk));
    return api::kOk;
}

Result CRegNt::LeafSearch(const Name& name, const Cell& leaf, uint32_t* pos, int* cmp) const {
    uint32_t count = LeafCount(leaf);
    if (count == 0) {
        return reg::kErrKeyNotFound;
    }
    uint32_t lo = 0;
    uint32_t hi = count - 1;
    Result r;
    do {
        uint32_t mid = lo + (hi - lo) / 2;
        int c;
        if ((r = CompareEntry(name, leaf, mid, &c)) != api::kOk) {
            return r;
        }
        if (c == 0) {
            *pos = mid;
            *cmp = 0;
            return api::kOk;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid;
        }
    } while (hi - lo > 1);
    int c;
    if ((r = CompareEntry(name, leaf, lo, &c)) != api::kOk) {
        return r;
    }
    if (c <= 0) {
        *pos = lo;
        *cmp = c;
        return api::kOk;
    }
    if ((r = CompareEntry(name, leaf, hi, &c)) != api::kOk) {
        return r;
    }
    *pos = hi;
    *cmp = c;
    return api::kOk;
}

Result CRegNt::LeafFind(const Name& name, const Cell& leaf, uint32_t* nk) const {
    if (leaf.Sig() == kSigLh) {
        uint32_t hash = LhHash(name);
        for (uint32_t i = 0; i < LeafCount(leaf); ++i) {
            if (leaf.U32(4 + i * 8 + 4) != hash) {
                continue;
            }
            Cell c = Offset2Cell(Entry(leaf, i));
            if (!GoodNk(c)) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            if (CompareNames(name, KeyName(c)) == 0) {
                *nk = Entry(leaf, i);
                return api::kOk;
            }
        }
        // Some writers hash names beyond ASCII differently; the entries are
        // still in name order.
    }
    uint32_t pos;
    int cmp;
    Result r = LeafSearch(name, leaf, &pos, &cmp);
    if (r != api::kOk) {
        return r;
    }
    if (cmp != 0) {
        return reg::kErrKeyNotFound;
    }
    Cell c = Offset2Cell(Entry(leaf, pos));
    if (CompareNames(name, KeyName(c)) != 0) {
        return reg::kErrKeyNotFound;
    }
    *nk = Entry(leaf, pos);
    return api::kOk;
}

// The leaf of an "ri" whose range holds the name: *index, with *inRange false
// when the name lies before the first or after the last leaf.
Result CRegNt::RiFind(const Name& name, const Cell& ri, uint32_t* index, bool* inRange) const {
    uint32_t count = LeafCount(ri);
    if (count == 0) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    // First leaf whose last entry is not below the name.
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        Cell leaf = Offset2Cell(Entry(ri, mid));
        Result r = CheckLeafCell(leaf);
        if (r == api::kOk && LeafCount(leaf) == 0) {
            r = REG_FAIL(reg::kErrHiveDamaged);
        }
        if (r != api::kOk) {
            return r;
        }
        int c;
        if ((r = CompareEntry(name, leaf, LeafCount(leaf) - 1, &c)) != api::kOk) {
            return r;
        }
        if (c <= 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == count) {
        *index = count - 1;
        *inRange = false;
        return api::kOk;
    }
    *index = lo;
    *inRange = true;
    if (lo == 0) {
        Cell leaf = Offset2Cell(Entry(ri, 0));
        int c;
        Result r = CompareEntry(name, leaf, 0, &c);
        if (r != api::kOk) {
            return r;
        }
        *inRange = c >= 0;
    }
    return api::kOk;
}

Result CRegNt::FindSubkey(const Cell& key, const Name& name, uint32_t* nk) const {
    if (key.U32(kNkSubkeys) == 0) {
        return reg::kErrKeyNotFound;
    }
    Cell index = Offset2Cell(key.U32(kNkIndex));
    if (!index || index.Capacity() < 4) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (index.Sig() == kSigRi) {
        if (uint64_t(LeafCount(index)) * 4 > index.Capacity() - 4) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        uint32_t i;
        bool inRange;
        Result r = RiFind(name, index, &i, &inRange);
        if (r != api::kOk) {
            return r;
        }
        if (!inRange) {
            return reg::kErrKeyNotFound;
        }
        index = Offset2Cell(Entry(index, i));
    }
    Result r = CheckLeafCell(index);
    if (r != api::kOk) {
        return r;
    }
    return LeafFind(name, index, nk);
}

Result CRegNt::OpenKey(uint32_t handle, const Name& path, uint32_t* out) {
    Cell key;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    uint32_t cur = Cell2Offset(key.p);
    uint32_t i = 0;
    if (i < path.length && path.At(i) == '\\') {
        ++i;
    }
    while (i < path.length) {
        uint32_t end = i;
        while (end < path.length && path.At(end) != '\\') {
            ++end;
        }
        Name part{path.p + (path.wide ? 2 * i : i), path.wide, end - i};
        uint32_t found;
        r = FindSubkey(key, part, &found);
        if (r != api::kOk) {
            return r == reg::kErrKeyNotFound ? REG_FAIL(r) : r;
        }
        key = Offset2Cell(found);
        if (!GoodNk(key)) {
            return REG_FAIL(reg::kErrKeyNotFound);
        }
        cur = found;
        i = end;
        if (i < path.length) {
            ++i;  // the separator
        }
    }
    *out = cur;
    return api::kOk;
}

Result CRegNt::FindValue(const Cell& key, const Name& name, uint32_t* index, Cell* vk) const {
    uint32_t count = key.U32(kNkValues);
    if (count == 0) {
        return reg::kErrKeyNotFound;
    }
    Cell list = Offset2Cell(key.U32(kNkValueList));
    if (!list || uint64_t(count) * 4 > list.Capacity()) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    bool wantsDefault = name.length > 0 && name.At(0) == '@';
    for (uint32_t i = 0; i < count; ++i) {
        Cell v = Offset2Cell(list.U32(4 * i));
        if (!GoodVk(v)) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        Name vn = ValueName(v);
        if (CompareNames(vn, name) == 0 || (vn.length == 0 && wantsDefault)) {
            *index = i;
            *vk = v;
            return api::kOk;
        }
    }
    return reg::kErrKeyNotFound;
}

Result CRegNt::ResolveData(const Cell& vk, uint32_t size, const uint8_t** data, uint32_t* outSize) {
    Cell cell = Offset2Cell(vk.U32(kVkData));
    if (!cell) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (Minor() >= 5 && size > kMaxValueData && cell.Sig() == kSigDb) {
        if (cell.Capacity() < sizeof(db_key)) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        uint32_t segments = cell.U16(2);
        if (segments == 0) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        if (segments > 1) {
            return REG_FAIL(reg::kErrBigData);
        }
        Cell list = Offset2Cell(cell.U32(4));
        if (!list) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        cell = Offset2Cell(list.U32(0));
        if (!cell) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    // A value above the big-data size in a plain cell (as other writers
    // make them) is read as the plain cell it is.
    if (cell.Capacity() < size) {
        Trace(16, 6, "data cell is corrupted. Truncate size\n");
        size = cell.Capacity();
    }
    *data = cell.Data();
    *outSize = size;
    return api::kOk;
}

Result CRegNt::QueryValue(uint32_t handle, const Name& name, const uint8_t** data, uint32_t* size,
                          t_RegType* type) {
    Cell key;
    Cell vk;
    uint32_t index;
    Result r = ResolveKey(handle, &key);
    if (r == api::kOk) {
        r = FindValue(key, name, &index, &vk);
    }
    if (r != api::kOk) {
        return r == reg::kErrKeyNotFound ? REG_FAIL(r) : r;
    }
    uint32_t word = vk.U32(kVkSize);
    if (word == 0) {
        *data = nullptr;
        *size = 0;
        *type = REG_NONE;
        return api::kOk;
    }
    if (word & kInlineFlag) {
        if (word == kInlineFlag) {
            *data = vk.Data() + kVkType;
            *size = 4;
            *type = REG_DWORD;
        } else {
            // Data kept in the record holds at most its four bytes.
            if ((word & ~kInlineFlag) > kMaxInlineData) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            *data = vk.Data() + kVkData;
            *size = word & ~kInlineFlag;
            *type = t_RegType(vk.U32(kVkType));
        }
        return api::kOk;
    }
    *type = t_RegType(vk.U32(kVkType));
    return ResolveData(vk, word, data, size);
}

Result CRegNt::GetDWORD(uint32_t handle, const Name& name, uint32_t* value) {
    const uint8_t* data;
    uint32_t size;
    t_RegType type;
    Result r = QueryValue(handle, name, &data, &size, &type);
    if (r != api::kOk) {
        return r;
    }
    if (data == nullptr || size != 4 || type != REG_DWORD) {
        return REG_FAIL(reg::kErrKeyNotFound);
    }
    *value = base::LoadLe32(data);
    return api::kOk;
}

Result CRegNt::EnumKey(uint32_t handle, uint32_t index, Name* name, uint32_t* subkey) {
    Cell key;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    if (index >= key.U32(kNkSubkeys)) {
        return reg::kErrNoMoreItems;
    }
    Cell leaf = Offset2Cell(key.U32(kNkIndex));
    if (!leaf || leaf.Capacity() < 4) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (leaf.Sig() == kSigRi) {
        Cell ri = leaf;
        if (uint64_t(LeafCount(ri)) * 4 > ri.Capacity() - 4) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        bool found = false;
        for (uint32_t i = 0; i < LeafCount(ri) && !found; ++i) {
            leaf = Offset2Cell(Entry(ri, i));
            if ((r = CheckLeafCell(leaf)) != api::kOk) {
                return r;
            }
            if (index < LeafCount(leaf)) {
                found = true;
            } else {
                index -= LeafCount(leaf);
            }
        }
        if (!found) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    } else if ((r = CheckLeafCell(leaf)) != api::kOk) {
        return r;
    }
    if (index >= LeafCount(leaf)) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    Cell nk = Offset2Cell(Entry(leaf, index));
    if (!GoodNk(nk)) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    *name = KeyName(nk);
    if (subkey != nullptr) {
        *subkey = Entry(leaf, index);
    }
    return api::kOk;
}

Result CRegNt::EnumValue(uint32_t handle, uint32_t index, Name* name, const uint8_t** data,
                         uint32_t* size, t_RegType* type) {
    Cell key;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    uint32_t count = key.U32(kNkValues);
    if (index >= count) {
        return reg::kErrNoMoreItems;
    }
    Cell list = Offset2Cell(key.U32(kNkValueList));
    if (!list || uint64_t(count) * 4 > list.Capacity()) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    Cell vk = Offset2Cell(list.U32(4 * index));
    if (!GoodVk(vk)) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    *name = ValueName(vk);
    uint32_t word = vk.U32(kVkSize);
    *type = t_RegType(vk.U32(kVkType));
    if (word == 0) {
        *data = nullptr;
        *size = 0;
        *type = REG_NONE;
        return api::kOk;
    }
    uint32_t n = word & ~kInlineFlag;
    if (n <= kMaxInlineData) {
        *data = vk.Data() + kVkData;
        *size = n != 0 ? n : (*type == REG_BINARY ? 0 : 4);
        return api::kOk;
    }
    return ResolveData(vk, n, data, size);
}

// Every cell that freeing the value's data would touch.
Result CRegNt::CheckDataStorage(const Cell& vk) const {
    uint32_t word = vk.U32(kVkSize);
    if ((word & kInlineFlag) != 0 || word == 0) {
        return api::kOk;
    }
    Cell cell = Offset2Cell(vk.U32(kVkData));
    if (!cell) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (Minor() >= 5 && word > kMaxValueData && cell.Sig() == kSigDb) {
        if (cell.Capacity() < sizeof(db_key)) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        uint32_t segments = cell.U16(2);
        Cell list = Offset2Cell(cell.U32(4));
        if (!list || uint64_t(segments) * 4 > list.Capacity() || list.p == cell.p) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        for (uint32_t i = 0; i < segments; ++i) {
            Cell seg = Offset2Cell(list.U32(4 * i));
            if (!seg || seg.p == list.p || seg.p == cell.p) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            for (uint32_t j = 0; j < i; ++j) {
                if (list.U32(4 * j) == list.U32(4 * i)) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
            }
        }
    }
    return api::kOk;
}

Result CRegNt::FreeDataStorage(const Cell& vk) {
    Result r = CheckDataStorage(vk);
    uint32_t word = vk.U32(kVkSize);
    if (r != api::kOk || (word & kInlineFlag) != 0 || word == 0) {
        return r;
    }
    Cell cell = Offset2Cell(vk.U32(kVkData));
    if (Minor() >= 5 && word > kMaxValueData && cell.Sig() == kSigDb) {
        Cell list = Offset2Cell(cell.U32(4));
        for (uint32_t i = 0; i < cell.U16(2); ++i) {
            if ((r = FreeCell(Offset2Cell(list.U32(4 * i)).p)) != api::kOk) {
                return r;
            }
        }
        if ((r = FreeCell(list.p)) != api::kOk) {
            return r;
        }
    }
    return FreeCell(cell.p);
}

Result CRegNt::SetValue(uint32_t handle, const Name& name, t_RegType type, const uint8_t* data,
                        uint32_t size) {
    if (m_readOnly) {
        return REG_FAIL(reg::kErrHiveReadOnly);
    }
    // Larger data would have to be written as big data.
    if (size > kMaxValueData || (size != 0 && data == nullptr) || StoredNameBytes(name) > 0xFFFF) {
        return REG_FAIL(api::kErrInvalid);
    }
    Cell key;
    Cell vk;
    uint32_t index;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    r = FindValue(key, name, &index, &vk);
    if (r != api::kOk && r != reg::kErrKeyNotFound) {
        return r;
    }
    uint32_t maxData = key.U32(kNkMaxValueData);
    if (r == reg::kErrKeyNotFound) {
        uint32_t count = key.U32(kNkValues);
        Cell oldList;
        if (count != 0) {
            oldList = Offset2Cell(key.U32(kNkValueList));
            if (!oldList || uint64_t(count) * 4 > oldList.Capacity()) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
        }
        if (count >= 0x3FFFFFF0u) {
            return REG_FAIL(api::kErrInvalid);
        }
        uint32_t nameBytes = StoredNameBytes(name);
        Cell dataCell;
        Cell list;
        if ((r = ReallocCell(nullptr, nameBytes + kVkName, false, &vk)) != api::kOk) {
            return r;
        }
        if (size > kMaxInlineData &&
            (r = ReallocCell(nullptr, size, false, &dataCell)) != api::kOk) {
            return r;
        }
        if ((r = ReallocCell(oldList.p, (count + 1) * 4, true, &list)) != api::kOk) {
            return r;
        }
        m_mm->Memset(vk.Data(), 0, kVkName);
        vk.Set16(0, kSigVk);
        vk.Set16(kVkNameLen, uint16_t(StoreName(name, vk.Data() + kVkName)));
        vk.Set32(kVkType, type);
        vk.Set16(kVkFlags, FitsCompressed(name) ? kVkCompressed : 0);
        if (size <= kMaxInlineData) {
            vk.Set32(kVkSize, size | kInlineFlag);
            if (size != 0) {
                m_mm->Memcpy(vk.Data() + kVkData, data, size);
            }
        } else {
            vk.Set32(kVkSize, size);
            m_mm->Memcpy(dataCell.Data(), data, size);
            vk.Set32(kVkData, Cell2Offset(dataCell.p));
        }
        list.Set32(4 * count, Cell2Offset(vk.p));
        key.Set32(kNkValueList, Cell2Offset(list.p));
        key.Set32(kNkValues, count + 1);
        if (key.U32(kNkMaxValueName) < nameBytes) {
            key.Set32(kNkMaxValueName, nameBytes);
        }
        if (maxData < size) {
            key.Set32(kNkMaxValueData, size);
        }
        m_dirty = true;
        return api::kOk;
    }
    uint32_t word = vk.U32(kVkSize);
    uint32_t oldSize = word & ~kInlineFlag;
    bool oldCell = (word & kInlineFlag) == 0 && oldSize >= 5;
    if (vk.U32(kVkType) == type && oldSize == size && (size <= kMaxInlineData) == !oldCell) {
        if (size == 0) {
            return api::kOk;
        }
        uint8_t* target = vk.Data() + kVkData;
        if (size > kMaxInlineData) {
            Cell c = Offset2Cell(vk.U32(kVkData));
            if (!c) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            bool big = Minor() >= 5 && size > kMaxValueData && c.Sig() == kSigDb;
            if (!big && c.Capacity() >= size) {
                target = c.Data();
            } else {
                target = nullptr;
            }
        }
        if (target != nullptr) {
            if (m_mm->Memcmp(target, data, size) != 0) {
                m_mm->Memcpy(target, data, size);
                m_dirty = true;
            }
            return api::kOk;
        }
    }
    if (oldCell && (r = CheckDataStorage(vk)) != api::kOk) {
        return r;
    }
    if (size <= kMaxInlineData) {
        if (oldCell && (r = FreeDataStorage(vk)) != api::kOk) {
            return r;
        }
        vk.Set32(kVkSize, size | kInlineFlag);
        vk.Set32(kVkData, 0);
        if (size != 0) {
            m_mm->Memcpy(vk.Data() + kVkData, data, size);
        }
        vk.Set32(kVkType, type);
    } else {
        Cell old;
        bool big = false;
        if (oldCell) {
            old = Offset2Cell(vk.U32(kVkData));
            big = Minor() >= 5 && oldSize > kMaxValueData && old.Sig() == kSigDb;
        }
        if (oldCell && !big && old.Capacity() >= size) {
            m_mm->Memcpy(old.Data(), data, size);
            vk.Set32(kVkSize, size);
            vk.Set32(kVkType, type);
        } else {
            if (big) {
                // The segments go first; the db cell itself goes with the move.
                Cell list = Offset2Cell(old.U32(4));
                for (uint32_t i = 0; i < old.U16(2); ++i) {
                    if ((r = FreeCell(Offset2Cell(list.U32(4 * i)).p)) != api::kOk) {
                        return r;
                    }
                }
                if ((r = FreeCell(list.p)) != api::kOk) {
                    return r;
                }
            }
            Cell fresh;
            if ((r = ReallocCell(oldCell ? old.p : nullptr, size, false, &fresh)) != api::kOk) {
                return r;
            }
            m_mm->Memcpy(fresh.Data(), data, size);
            vk.Set32(kVkSize, size);
            vk.Set32(kVkType, type);
            vk.Set32(kVkData, Cell2Offset(fresh.p));
        }
    }
    if (maxData < size) {
        key.Set32(kNkMaxValueData, size);
    }
    m_dirty = true;
    return api::kOk;
}

Result CRegNt::DelValue(uint32_t handle, const Name& given) {
    if (m_readOnly) {
        return REG_FAIL(reg::kErrHiveReadOnly);
    }
    Cell key;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    if (given.p == nullptr && given.length != 0) {
        return REG_FAIL(api::kErrInvalid);
    }
    uint32_t count = key.U32(kNkValues);
    if (count == 0) {
        return REG_FAIL(reg::kErrValueNotFound);
    }
    Name name = given;
    if (name.length == 1 && name.At(0) == '@') {
        name.length = 0;
    }
    Cell list = Offset2Cell(key.U32(kNkValueList));
    if (!list || uint64_t(count) * 4 > list.Capacity()) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t index = 0;
    Cell vk;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        Cell v = Offset2Cell(list.U32(4 * i));
        if (!GoodVk(v)) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        if (CompareNames(ValueName(v), name) == 0) {
            found = true;
            index = i;
            vk = v;
        }
    }
    if (!found) {
        return REG_FAIL(reg::kErrValueNotFound);
    }
    if ((r = CheckDataStorage(vk)) != api::kOk) {
        return r;
    }
    if ((vk.U32(kVkSize) & kInlineFlag) == 0) {
        if ((r = FreeDataStorage(vk)) != api::kOk) {
            return r;
        }
        vk.Set32(kVkData, kNoCell);
    }
    if ((r = FreeCell(vk.p)) != api::kOk) {
        return r;
    }
    key.Set32(kNkValues, count - 1);
    m_dirty = true;
    if (count == 1) {
        key.Set32(kNkValueList, kNoCell);
        return FreeCell(list.p);
    }
    m_mm->Memmove(list.Data() + 4 * index, list.Data() + 4 * (index + 1), 4 * (count - 1 - index));
    Cell shrunk;
    if ((r = ReallocCell(list.p, (count - 1) * 4, true, &shrunk)) != api::kOk) {
        return r;
    }
    key.Set32(kNkValueList, Cell2Offset(shrunk.p));
    return api::kOk;
}

Result CRegNt::InsertIntoLeaf(uint32_t leafOff, const Name& name, uint32_t nkOff,
                              uint32_t* newLeaf) {
    Cell leaf = Offset2Cell(leafOff);
    Result r = CheckLeafCell(leaf);
    if (r != api::kOk) {
        return r;
    }
    uint32_t es = EntrySize(leaf.Sig());
    uint32_t count = LeafCount(leaf);
    uint32_t pos = 0;
    if (count != 0) {
        int cmp;
        if ((r = LeafSearch(name, leaf, &pos, &cmp)) != api::kOk) {
            return r;
        }
        if (cmp > 0) {
            ++pos;
        }
    }
    if (leaf.Capacity() - 4 < (count + 1) * es) {
        uint32_t s = leaf.size;
        uint32_t want = s + s / 2 > s + es ? s + s / 2 : s + es;
        if ((r = ReallocCell(leaf.p, want, true, &leaf)) != api::kOk) {
            return r;
        }
    }
    uint8_t* at = leaf.Data() + 4 + pos * es;
    m_mm->Memmove(at + es, at, (count - pos) * es);
    base::StoreLe32(at, nkOff);
    if (leaf.Sig() == kSigLf) {
        LfHint(name, at + 4);
    } else if (leaf.Sig() == kSigLh) {
        base::StoreLe32(at + 4, LhHash(name));
    }
    leaf.Set16(2, uint16_t(count + 1));
    m_dirty = true;
    *newLeaf = Cell2Offset(leaf.p);
    return api::kOk;
}

Result CRegNt::AddKey(uint32_t parentHandle, const Name& name, uint32_t* out) {
    if (m_readOnly) {
        return REG_FAIL(reg::kErrHiveReadOnly);
    }
    if (name.length == 0 || name.p == nullptr || StoredNameBytes(name) > 0xFFFF) {
        return REG_FAIL(api::kErrInvalid);
    }
    Cell parent;
    Result r = ResolveKey(parentHandle, &parent);
    if (r != api::kOk) {
        return r;
    }
    uint32_t existing;
    r = FindSubkey(parent, name, &existing);
    if (r == api::kOk) {
        return REG_FAIL(api::kErrExists);
    }
    if (r != reg::kErrKeyNotFound) {
        return r;
    }
    // Everything the addition touches, before any change.
    uint32_t sec = parent.U32(kNkSecurity);
    if (sec != kNoCell && !GoodSk(Offset2Cell(sec))) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t subkeys = parent.U32(kNkSubkeys);
    if (subkeys == 0xFFFFFFFF) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    Cell index;
    uint32_t riSlot = 0;
    bool underRi = false;
    if (subkeys != 0) {
        index = Offset2Cell(parent.U32(kNkIndex));
        if (!index || index.Capacity() < 4) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        if (index.Sig() == kSigRi) {
            if (uint64_t(LeafCount(index)) * 4 > index.Capacity() - 4) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            bool inRange;
            if ((r = RiFind(name, index, &riSlot, &inRange)) != api::kOk) {
                return r;
            }
            Cell leaf = Offset2Cell(Entry(index, riSlot));
            if ((r = CheckLeafCell(leaf)) != api::kOk) {
                return r;
            }
            if (LeafCount(leaf) > kLeafMax) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            underRi = true;
        } else {
            if ((r = CheckLeafCell(index)) != api::kOk) {
                return r;
            }
            // A full leaf goes under a new root index, where it cannot grow.
            if (index.Sig() != kSigLf && LeafCount(index) > kLeafMax) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
        }
    }
    uint32_t nameBytes = StoredNameBytes(name);
    Cell nk;
    if ((r = ReallocCell(nullptr, nameBytes + kNkName, false, &nk)) != api::kOk) {
        return r;
    }
    m_mm->Memset(nk.Data(), 0, kNkName);
    nk.Set16(0, kSigNk);
    nk.Set16(kNkFlags, FitsCompressed(name) ? kNkCompressed : 0);
    nk.Set32(kNkParent, Cell2Offset(parent.p));
    nk.Set16(kNkNameLen, uint16_t(StoreName(name, nk.Data() + kNkName)));
    nk.Set32(kNkIndex, kNoCell);
    nk.Set32(kNkVolIndex, kNoCell);
    nk.Set32(kNkValueList, kNoCell);
    nk.Set32(kNkSecurity, sec);
    uint32_t nkOff = Cell2Offset(nk.p);
    if (parent.U32(kNkMaxName) < nameBytes) {
        parent.Set32(kNkMaxName, nameBytes);
    }
    if (sec != kNoCell) {
        Cell sk = Offset2Cell(sec);
        sk.Set32(kSkRefs, sk.U32(kSkRefs) + 1);
    }
    uint32_t leafOff;
    if (subkeys == 0) {
        Cell leaf;
        if ((r = ReallocCell(nullptr, 12, false, &leaf)) != api::kOk) {
            return r;
        }
        leaf.Set16(0, Minor() > 4 ? kSigLh : kSigLf);
        leaf.Set16(2, 0);
        leafOff = Cell2Offset(leaf.p);
        parent.Set32(kNkIndex, leafOff);
    } else if (underRi) {
        leafOff = Entry(index, riSlot);
    } else {
        if (index.Sig() == kSigLf && LeafCount(index) > kLfMax) {
            uint32_t count = LeafCount(index);
            for (uint32_t i = 0; i < count; ++i) {
                index.Set32(4 + 4 * i, index.U32(4 + 8 * i));
            }
            index.Set16(0, kSigLi);
        }
        leafOff = Cell2Offset(index.p);
    }
    uint32_t placed;
    if ((r = InsertIntoLeaf(leafOff, name, nkOff, &placed)) != api::kOk) {
        return r;
    }
    parent.Set32(kNkSubkeys, subkeys + 1);
    if (underRi) {
        index.Set32(4 + 4 * riSlot, placed);
    } else {
        parent.Set32(kNkIndex, placed);
    }
    m_dirty = true;
    *out = nkOff;
    return api::kOk;
}

Result CRegNt::DelKey(uint32_t handle) {
    if (m_readOnly) {
        return REG_FAIL(reg::kErrHiveReadOnly);
    }
    Cell key;
    Result r = ResolveKey(handle, &key);
    if (r != api::kOk) {
        return r;
    }
    uint16_t flags = key.U16(kNkFlags);
    if (key.U32(kNkSubkeys) != 0 || (flags & (kNkNoDelete | kNkRoot)) != 0) {
        return REG_FAIL(reg::kErrKeyNotDeletable);
    }
    uint32_t keyOff = Cell2Offset(key.p);
    Cell parent = Offset2Cell(key.U32(kNkParent));
    if (!GoodNk(parent) || parent.U32(kNkSubkeys) == 0) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    Cell index = Offset2Cell(parent.U32(kNkIndex));
    if (!index || index.Capacity() < 4) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    Name name = KeyName(key);
    Cell ri;
    uint32_t riSlot = 0;
    Cell leaf = index;
    if (index.Sig() == kSigRi) {
        ri = index;
        if (uint64_t(LeafCount(ri)) * 4 > ri.Capacity() - 4) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        bool inRange;
        if ((r = RiFind(name, ri, &riSlot, &inRange)) != api::kOk) {
            return r;
        }
        if (!inRange) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        leaf = Offset2Cell(Entry(ri, riSlot));
    }
    if ((r = CheckLeafCell(leaf)) != api::kOk) {
        return r;
    }
    uint32_t pos;
    int cmp;
    r = LeafSearch(name, leaf, &pos, &cmp);
    if (r != api::kOk || cmp != 0 || Entry(leaf, pos) != keyOff) {
        // A same-named neighbour found by the search: look at every entry.
        bool found = false;
        for (uint32_t i = 0; i < LeafCount(leaf) && !found; ++i) {
            if (Entry(leaf, i) == keyOff) {
                pos = i;
                found = true;
            }
        }
        if (!found) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    bool releaseValues = (flags & (kNkLink | kNkPredefined)) == 0;
    uint32_t count = key.U32(kNkValues);
    Cell list;
    Cell sk;
    if (releaseValues) {
        if (count != 0) {
            list = Offset2Cell(key.U32(kNkValueList));
            if (!list || uint64_t(count) * 4 > list.Capacity()) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            for (uint32_t i = 0; i < count; ++i) {
                Cell vk = Offset2Cell(list.U32(4 * i));
                if (!GoodVk(vk)) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
                if ((r = CheckDataStorage(vk)) != api::kOk) {
                    return r;
                }
                for (uint32_t j = 0; j < i; ++j) {
                    if (list.U32(4 * j) == list.U32(4 * i)) {
                        return REG_FAIL(reg::kErrHiveDamaged);
                    }
                }
            }
        }
        sk = Offset2Cell(key.U32(kNkSecurity));
        if (!GoodSk(sk)) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        if (sk.U32(kSkRefs) <= 1 &&
            (!GoodSk(Offset2Cell(sk.U32(kSkNext))) || !GoodSk(Offset2Cell(sk.U32(kSkPrev))))) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    bool freeClass = (flags & kNkLink) == 0 && key.U16(kNkClassLen) != 0;
    if (freeClass && !Offset2Cell(key.U32(kNkClass))) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }

    // Out of the parent's index.
    uint32_t leafCount = LeafCount(leaf);
    uint32_t es = EntrySize(leaf.Sig());
    parent.Set32(kNkSubkeys, parent.U32(kNkSubkeys) - 1);
    leaf.Set16(2, uint16_t(leafCount - 1));
    m_dirty = true;
    if (leafCount == 1) {
        if ((r = FreeCell(leaf.p)) != api::kOk) {
            return r;
        }
        if (ri) {
            uint32_t riCount = LeafCount(ri);
            ri.Set16(2, uint16_t(riCount - 1));
            if (riCount == 1) {
                parent.Set32(kNkIndex, kNoCell);
                if ((r = FreeCell(ri.p)) != api::kOk) {
                    return r;
                }
            } else {
                m_mm->Memmove(ri.Data() + 4 + 4 * riSlot, ri.Data() + 4 + 4 * (riSlot + 1),
                              4 * (riCount - 1 - riSlot));
            }
        } else {
            parent.Set32(kNkIndex, kNoCell);
        }
    } else {
        m_mm->Memmove(leaf.Data() + 4 + es * pos, leaf.Data() + 4 + es * (pos + 1),
                      es * (leafCount - 1 - pos));
    }
    if (parent.U32(kNkSubkeys) == 0) {
        parent.Set32(kNkMaxName, 0);
        parent.Set32(kNkMaxClass, 0);
    }
    if (releaseValues) {
        for (uint32_t i = 0; i < count; ++i) {
            Cell vk = Offset2Cell(list.U32(4 * i));
            if ((r = FreeDataStorage(vk)) != api::kOk || (r = FreeCell(vk.p)) != api::kOk) {
                return r;
            }
        }
        if (count != 0 && (r = FreeCell(list.p)) != api::kOk) {
            return r;
        }
        key.Set32(kNkValueList, kNoCell);
        uint32_t refs = sk.U32(kSkRefs);
        if (refs > 1) {
            sk.Set32(kSkRefs, refs - 1);
        } else {
            Cell next = Offset2Cell(sk.U32(kSkNext));
            Cell prev = Offset2Cell(sk.U32(kSkPrev));
            next.Set32(kSkPrev, sk.U32(kSkPrev));
            prev.Set32(kSkNext, sk.U32(kSkNext));
            if (next.p != sk.p && prev.p != sk.p && (r = FreeCell(sk.p)) != api::kOk) {
                return r;
            }
        }
        key.Set32(kNkSecurity, kNoCell);
    }
    if (flags & kNkLink) {
        return FreeCell(key.p);
    }
    if (freeClass) {
        if ((r = FreeCell(Offset2Cell(key.U32(kNkClass)).p)) != api::kOk) {
            return r;
        }
        key.Set32(kNkClass, kNoCell);
    }
    return FreeCell(key.p);
}

}  // namespace reg
