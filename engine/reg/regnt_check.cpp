// The consistency check over a whole loaded hive, and server detection.
#include "core/api/result_codes.h"
#include "reg/regnt.h"

namespace reg {

#define REG_FAIL(code) w.self->Fail((code), __LINE__)

namespace {

constexpr uint32_t kMaxDepth = 512;

}  // namespace

// The deep walk: a depth limit and a visited set (one bit per 8 bytes of the
// bins) end loops in the key tree.
struct CheckWalk {
    const CRegNt* self;
    RegStatus* st;
    uint8_t* visited;
    uint32_t visitedBytes;

    bool Visit(uint32_t off) {
        uint32_t bit = off / 8;
        if (bit / 8 >= visitedBytes) {
            return false;
        }
        if (visited[bit / 8] & (1u << (bit % 8))) {
            return false;
        }
        visited[bit / 8] |= uint8_t(1u << (bit % 8));
        return true;
    }
};

static Result CheckKey(CheckWalk& w, uint32_t parent, uint32_t keyOff, bool recursive,
                       uint32_t depth);

static void TraceCheck(const CRegNt* self, const char* text) {
    self->Trace(16, 6, "%s", text);
}

static Result CheckLeaf(CheckWalk& w, uint32_t keyOff, const Cell& leaf, bool recursive,
                        uint32_t depth, uint32_t* maxClass, uint32_t* maxName) {
    uint16_t sig = leaf.Sig();
    uint32_t es = sig == kSigLi ? 4 : 8;
    if ((sig != kSigLf && sig != kSigLh && sig != kSigLi) || leaf.Capacity() < 4 ||
        uint64_t(leaf.U16(2)) * es > leaf.Capacity() - 4) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t count = leaf.U16(2);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = leaf.U32(4 + i * es);
        Cell nk = w.self->Offset2Cell(off);
        if (!nk || nk.Capacity() < 76 || nk.Sig() != kSigNk) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        if (recursive) {
            Result r = CheckKey(w, keyOff, off, true, depth + 1);
            if (r != api::kOk) {
                return r;
            }
            uint32_t cl = nk.U16(REG_FIELD(nk_key, classLength));
            uint32_t nl = nk.U16(REG_FIELD(nk_key, nameLength));
            *maxClass = cl > *maxClass ? cl : *maxClass;
            *maxName = nl > *maxName ? nl : *maxName;
        }
    }
    if (sig == kSigLf && count > 1) {
        for (uint32_t i = 0; i + 1 < count; ++i) {
            const uint8_t* a = leaf.Data() + 4 + i * 8 + 4;
            const uint8_t* b = a + 8;
            for (uint32_t j = 0; j < 4; ++j) {
                int d = int(FoldChar(a[j])) - int(FoldChar(b[j]));
                if (d != 0) {
                    if (d >= 2) {
                        TraceCheck(w.self, "\"lf\" index is not sorted!\n");
                    }
                    break;
                }
            }
        }
    }
    return api::kOk;
}

static void CheckTypes(const CRegNt* self, uint32_t type, const uint8_t* d, uint32_t n) {
    auto unit = [&](uint32_t fromEnd) { return base::LoadLe16(d + n - 2 * fromEnd); };
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (n < 2 || unit(1) != 0) {
                TraceCheck(self, "String are not zero terminated\n");
            }
            break;
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
            if (n != 4) {
                TraceCheck(self, "Size of DWORD value is not 32 bit!\n");
            }
            break;
        case REG_MULTI_SZ:
            if (n < 4 || unit(2) != 0) {
                TraceCheck(self, "REG_MULTI_SZ is not double zero terminated\n");
            } else if (unit(1) != 0) {
                TraceCheck(self, "String are not zero terminated\n");
            }
            break;
        case REG_QWORD:
            if (n != 8) {
                TraceCheck(self, "Size of QWORD value is not 64 bit!\n");
            }
            break;
        default:
            break;
    }
}

static Result CheckValues(CheckWalk& w, const Cell& key) {
    uint32_t count = key.U32(REG_FIELD(nk_key, values));
    if (count == 0) {
        return api::kOk;
    }
    Cell list = w.self->Offset2Cell(key.U32(REG_FIELD(nk_key, valueList)));
    if (!list || uint64_t(count) * 4 > list.Capacity()) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t maxData = 0;
    uint32_t maxName = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Cell vk = w.self->Offset2Cell(list.U32(4 * i));
        if (!vk || vk.Capacity() < 20 || vk.Sig() != kSigVk ||
            vk.Capacity() - 20 < vk.U16(REG_FIELD(vk_key, nameLength))) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        uint32_t word = vk.U32(REG_FIELD(vk_key, dataSize));
        uint32_t type = vk.U32(REG_FIELD(vk_key, type));
        uint32_t size = word & ~kInlineFlag;
        if (word & kInlineFlag) {
            if (size > 4) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            CheckTypes(w.self, type, vk.Data() + REG_FIELD(vk_key, data), size);
        } else if (word != 0) {
            Cell data = w.self->Offset2Cell(vk.U32(REG_FIELD(vk_key, data)));
            if (!data) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            if (size <= kMaxValueData || w.self->Minor() <= 4 || data.Sig() != kSigDb) {
                if (data.Capacity() < size) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
                CheckTypes(w.self, type, data.Data(), size);
            } else {
                uint32_t segments = data.U16(2);
                if (data.Capacity() < 8 || segments == 0) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
                if (segments == 1) {
                    TraceCheck(w.self, "Big data contains only one chunk. Error?\n");
                }
                Cell segList = w.self->Offset2Cell(data.U32(4));
                if (!segList || uint64_t(segments) * 4 > segList.Capacity()) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
                uint64_t room = 0;
                for (uint32_t s = 0; s < segments; ++s) {
                    Cell seg = w.self->Offset2Cell(segList.U32(4 * s));
                    if (!seg) {
                        return REG_FAIL(reg::kErrHiveDamaged);
                    }
                    room += seg.Capacity();
                }
                if (room < size) {
                    TraceCheck(w.self, "Big data corrupted\n");
                }
            }
        }
        maxData = size > maxData ? size : maxData;
        uint32_t nl = vk.U16(REG_FIELD(vk_key, nameLength));
        maxName = nl > maxName ? nl : maxName;
    }
    w.st->values += count;
    if (key.U32(REG_FIELD(nk_key, maxValueName)) < maxName) {
        TraceCheck(w.self, "max value name length is incorrect\n");
    }
    if (key.U32(REG_FIELD(nk_key, maxValueData)) < maxData) {
        TraceCheck(w.self, "max value length is incorrect\n");
    }
    return api::kOk;
}

static Result CheckKey(CheckWalk& w, uint32_t parent, uint32_t keyOff, bool recursive,
                       uint32_t depth) {
    Cell key = w.self->Offset2Cell(keyOff);
    if (!key || key.Capacity() < 76 || key.Sig() != kSigNk) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    if (depth > kMaxDepth || !w.Visit(keyOff)) {
        // A key met twice: the tree loops.
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint16_t flags = key.U16(REG_FIELD(nk_key, flags));
    if ((flags & kNkRoot) == 0 || parent != kNoCell) {
        uint32_t p = key.U32(REG_FIELD(nk_key, parent));
        if (!w.self->Offset2Cell(p) || p != parent) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    uint32_t nameLen = key.U16(REG_FIELD(nk_key, nameLength));
    if (key.Capacity() - 76 < nameLen) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    uint32_t classLen = key.U16(REG_FIELD(nk_key, classLength));
    if (classLen != 0) {
        Cell c = w.self->Offset2Cell(key.U32(REG_FIELD(nk_key, classCell)));
        if (!c || c.Capacity() < classLen) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    uint32_t sec = key.U32(REG_FIELD(nk_key, security));
    if (sec != kNoCell) {
        Cell sk = w.self->Offset2Cell(sec);
        if (!sk || sk.Capacity() < 20 || sk.Sig() != kSigSk ||
            sk.Capacity() - 20 < sk.U32(REG_FIELD(sk_key, descriptorLength))) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
    }
    Result r = CheckValues(w, key);
    if (r != api::kOk) {
        return r;
    }
    uint32_t subkeys = key.U32(REG_FIELD(nk_key, subkeys));
    uint32_t maxClass = 0;
    uint32_t maxName = 0;
    if (subkeys != 0) {
        Cell index = w.self->Offset2Cell(key.U32(REG_FIELD(nk_key, subkeyIndex)));
        if (!index || index.Capacity() < 4) {
            return REG_FAIL(reg::kErrHiveDamaged);
        }
        uint64_t found = 0;
        if (index.Sig() == kSigRi) {
            uint32_t count = index.U16(2);
            if (uint64_t(count) * 4 > index.Capacity() - 4) {
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            for (uint32_t i = 0; i < count; ++i) {
                Cell leaf = w.self->Offset2Cell(index.U32(4 + 4 * i));
                if (!leaf) {
                    return REG_FAIL(reg::kErrHiveDamaged);
                }
                if ((r = CheckLeaf(w, keyOff, leaf, recursive, depth, &maxClass, &maxName)) !=
                    api::kOk) {
                    return r;
                }
                found += leaf.U16(2);
            }
        } else {
            if ((r = CheckLeaf(w, keyOff, index, recursive, depth, &maxClass, &maxName)) !=
                api::kOk) {
                return r;
            }
            found = index.U16(2);
        }
        if (found != subkeys) {
            TraceCheck(w.self, "Incorrect subkeys count");
        }
    }
    if (key.U32(REG_FIELD(nk_key, maxSubkeyClass)) < maxClass) {
        TraceCheck(w.self, "max class name length is incorrect\n");
    }
    if (key.U32(REG_FIELD(nk_key, maxSubkeyName)) < maxName) {
        TraceCheck(w.self, "max key name length is incorrect\n");
    }
    ++w.st->keys;
    return api::kOk;
}

#undef REG_FAIL
#define REG_FAIL(code) Fail((code), __LINE__)

Result CRegNt::Check(bool deep, RegStatus* status) {
    RegStatus local{};
    RegStatus* st = status != nullptr ? status : &local;
    *st = RegStatus{};
    for (uint32_t i = 0; i < m_count; ++i) {
        const uint8_t* bin = m_fileOrder[i];
        uint32_t binSize = base::LoadLe32(bin + REG_FIELD(hbin_page, binSize));
        for (uint32_t pos = kBinHeaderSize; pos < binSize;) {
            if (binSize - pos < 4) {
                Trace(16, 6, "Cell (offset 0x%x, size 0x%x) of bin 0x%x is corrupted\n", pos, 0u,
                      base::LoadLe32(bin + 4));
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            int32_t raw = int32_t(base::LoadLe32(bin + pos));
            if (raw == 0) {
                Trace(16, 6, "Bin at offset 0x%x is corrupted\n", pos);
                break;
            }
            uint32_t size = raw < 0 ? uint32_t(-int64_t(raw)) : uint32_t(raw);
            if (size > binSize - pos) {
                Trace(16, 6, "Cell (offset 0x%x, size 0x%x) of bin 0x%x is corrupted\n", pos, size,
                      base::LoadLe32(bin + 4));
                return REG_FAIL(reg::kErrHiveDamaged);
            }
            if (raw < 0) {
                st->usedBytes += size - 4;
            }
            pos += size;
        }
    }
    st->bins = m_count;
    if (!deep) {
        return api::kOk;
    }
    uint32_t root = HdrField(REG_FIELD(regf_header, rootCell));
    if (!Offset2Cell(root)) {
        return REG_FAIL(reg::kErrHiveDamaged);
    }
    const uint8_t* last = m_fileOrder[m_count - 1];
    uint64_t span = uint64_t(base::LoadLe32(last + 4)) + base::LoadLe32(last + 8);
    uint32_t bytes = uint32_t(span / 64 + 1);
    auto* visited = static_cast<uint8_t*>(m_mm->Malloc(bytes, api::kMallocZero));
    if (visited == nullptr) {
        return REG_FAIL(api::kErrNoMemory);
    }
    CheckWalk w{this, st, visited, bytes};
    Result r = CheckKey(w, kNoCell, root, true, 0);
    m_mm->Free(visited);
    return r;
}

bool CRegNt::IsNTSrv() {
    static const char* const kSets[] = {"ControlSet001", "ControlSet002", "ControlSet003"};
    uint32_t set = 0;
    bool found = false;
    for (const char* s : kSets) {
        Name n{reinterpret_cast<const uint8_t*>(s), false, 13};
        if (OpenKey(0, n, &set) == api::kOk) {
            found = true;
            break;
        }
    }
    if (!found) {
        return false;
    }
    static const char kPath[] = "Control\\ProductOptions";
    uint32_t key;
    if (OpenKey(set, Name{reinterpret_cast<const uint8_t*>(kPath), false, sizeof kPath - 1},
                &key) != api::kOk) {
        return false;
    }
    static const char kValue[] = "ProductType";
    const uint8_t* data;
    uint32_t size;
    t_RegType type;
    if (QueryValue(key, Name{reinterpret_cast<const uint8_t*>(kValue), false, sizeof kValue - 1},
                   &data, &size, &type) != api::kOk ||
        type != REG_SZ || size < 16 || data == nullptr) {
        return false;
    }
    uint32_t units = size / 2;
    uint32_t n = units < 9 ? units : 9;
    for (const char* word : {"ServerNT", "LanmanNT"}) {
        bool same = true;
        for (uint32_t i = 0; i < n && same; ++i) {
            same = FoldChar(base::LoadLe16(data + 2 * i)) == FoldChar(uint8_t(word[i]));
        }
        if (same && units == 9) {
            return true;
        }
    }
    return false;
}

}  // namespace reg
