// The exported functions: each forwards to the hive object behind the handle.
#include "core/api/result_codes.h"
#include "reg/regnt.h"

namespace reg {

// The object an HREG points to. It holds the hive by value, so deleting the handle also runs the
// hive's destructor, which frees the bins.
struct HiveHandle : api::CMemBased<HiveHandle> {
    HiveHandle(api::IMemoryManager* mm, bool readOnly) : CMemBased(mm), hive(readOnly) {}
    CRegNt hive;
};

namespace {

// Passes a null handle on as a null hive, so one test in an entry point covers it before the hive
// is touched.
CRegNt* H(HREG h) {
    return h == nullptr ? nullptr : &h->hive;
}
// A null pointer becomes the empty name whatever length says, so nothing is read through it.
Name N(const void* p, bool wide, uint32_t length) {
    return Name{static_cast<const uint8_t*>(p), wide, p == nullptr ? 0 : length};
}
// Handles are as wide as a pointer but cell offsets have 32 bits; on a 64-bit platform the upper
// half is dropped.
uint32_t K(HKEY key) {
    return uint32_t(key);
}

}  // namespace

// The log and memory manager must be set beforehand, as the hive allocates and reports through
// them. The file object must outlive the handle, because RegClose still writes through it.
Result RegInit(RegApi* file, HREG* out, bool readOnly) {
    if (file == nullptr || out == nullptr || file->mm == nullptr || file->log == nullptr) {
        return api::kErrInvalid;
    }
    auto* h = api::MemNew<HiveHandle>(file->mm, file->mm, readOnly);
    if (h == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = h->hive.Init(file);
    if (r != api::kOk) {
        // Init can fail after some bins are loaded; deleting the handle frees those too.
        delete h;
        return r;
    }
    *out = h;
    return api::kOk;
}

// The handle is gone whatever the result. If the flush fails, the unsaved changes go with it, so a
// caller who wants to retry should call FlushReg before closing.
Result RegClose(HREG hive) {
    if (hive == nullptr) {
        return api::kErrInvalid;
    }
    Result r = hive->hive.Flush();
    delete hive;
    return r;
}

Result OpenRegKey(HREG hive, HKEY key, const void* path, bool wide, uint32_t length, HKEY* out) {
    if (H(hive) == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    uint32_t found;
    Result r = H(hive)->OpenKey(K(key), N(path, wide, length), &found);
    // The caller's variable is written on success alone; on failure it keeps its old value.
    if (r == api::kOk) {
        *out = found;
    }
    return r;
}

Result QueryRegValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length,
                     const uint8_t** data, uint32_t* size, t_RegType* type) {
    if (H(hive) == nullptr || data == nullptr || size == nullptr || type == nullptr) {
        return api::kErrInvalid;
    }
    return H(hive)->QueryValue(K(key), N(name, wide, length), data, size, type);
}

Result GetRegDWORD(HREG hive, HKEY key, const void* name, bool wide, uint32_t length,
                   uint32_t* value) {
    if (H(hive) == nullptr || value == nullptr) {
        return api::kErrInvalid;
    }
    return H(hive)->GetDWORD(K(key), N(name, wide, length), value);
}

Result EnumRegKey(HREG hive, HKEY key, uint32_t index, const uint8_t** name, bool* wide,
                  uint32_t* length, HKEY* subkey) {
    if (H(hive) == nullptr || name == nullptr || wide == nullptr || length == nullptr) {
        return api::kErrInvalid;
    }
    Name n;
    uint32_t sub;
    Result r = H(hive)->EnumKey(K(key), index, &n, &sub);
    if (r == api::kOk) {
        *name = n.p;
        *wide = n.wide;
        *length = n.length;
        // The subkey handle is the one optional output here; a caller interested in names alone
        // may pass null.
        if (subkey != nullptr) {
            *subkey = sub;
        }
    }
    return r;
}

Result EnumRegValue(HREG hive, HKEY key, uint32_t index, const uint8_t** name, bool* wide,
                    uint32_t* length, const uint8_t** data, uint32_t* size, t_RegType* type) {
    if (H(hive) == nullptr || name == nullptr || wide == nullptr || length == nullptr ||
        data == nullptr || size == nullptr || type == nullptr) {
        return api::kErrInvalid;
    }
    Name n;
    // The name goes through a local and reaches the caller on success alone, while data, size and
    // type are handed straight to the hive.
    Result r = H(hive)->EnumValue(K(key), index, &n, data, size, type);
    if (r == api::kOk) {
        *name = n.p;
        *wide = n.wide;
        *length = n.length;
    }
    return r;
}

Result SetValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length, t_RegType type,
                const void* data, uint32_t size) {
    if (H(hive) == nullptr) {
        return api::kErrInvalid;
    }
    return H(hive)->SetValue(K(key), N(name, wide, length), type, static_cast<const uint8_t*>(data),
                             size);
}

Result AddRegKey(HREG hive, HKEY parent, const void* name, bool wide, uint32_t length, HKEY* out) {
    if (H(hive) == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    uint32_t made;
    Result r = H(hive)->AddKey(K(parent), N(name, wide, length), &made);
    if (r == api::kOk) {
        *out = made;
    }
    return r;
}

Result DelRegValue(HREG hive, HKEY key, const void* name, bool wide, uint32_t length) {
    if (H(hive) == nullptr) {
        return api::kErrInvalid;
    }
    // N would turn a null name with a nonzero length into the empty name, and the deletion would
    // then aim at another value than the caller meant. Null with length 0 still stands for the
    // empty name.
    if (name == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    return H(hive)->DelValue(K(key), Name{static_cast<const uint8_t*>(name), wide, length});
}

Result DelRegKey(HREG hive, HKEY key) {
    if (H(hive) == nullptr) {
        return api::kErrInvalid;
    }
    return H(hive)->DelKey(K(key));
}

void SetRegDirty(HREG hive, bool dirty) {
    if (H(hive) != nullptr) {
        H(hive)->SetDirty(dirty);
    }
}

bool IsRegDirty(HREG hive) {
    // A null handle reads as not dirty, so false does not prove that a hive is open.
    return H(hive) != nullptr && H(hive)->IsDirty();
}

void SetRegReadOnly(HREG hive, bool readOnly) {
    if (H(hive) != nullptr) {
        H(hive)->SetReadOnly(readOnly);
    }
}

bool IsRegReadOnly(HREG hive) {
    return H(hive) != nullptr && H(hive)->IsReadOnly();
}

bool IsRegNTServer(HREG hive) {
    return H(hive) != nullptr && H(hive)->IsNTSrv();
}

// kOk does not prove that anything was written: Flush also returns it for a read-only or unchanged
// hive.
Result FlushReg(HREG hive) {
    return H(hive) == nullptr ? api::kErrInvalid : H(hive)->Flush();
}

Result CheckReg(HREG hive, RegStatus* status) {
    return H(hive) == nullptr ? api::kErrInvalid : H(hive)->Check(true, status);
}

Result GetRegHeader(HREG hive, RegHeader* out) {
    if (H(hive) == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = RegHeader{};
    const uint8_t* h = H(hive)->Header();
    out->majorVersion = base::LoadLe32(h + REG_FIELD(regf_header, major));
    out->minorVersion = base::LoadLe32(h + REG_FIELD(regf_header, minor));
    out->binsDataSize = base::LoadLe32(h + REG_FIELD(regf_header, binsSize));
    // The name is copied as 64 raw bytes. It may fill the array without a terminating zero, so
    // readers must stop at the array's end.
    for (uint32_t i = 0; i < 64; ++i) {
        out->fileName[i] = h[REG_FIELD(regf_header, fileName) + i];
    }
    return api::kOk;
}

uint32_t GetRegBinsNumber(HREG hive) {
    return H(hive) == nullptr ? 0 : H(hive)->BinCount();
}

// A fixed limit of 16344 bytes that needs no open hive.
uint32_t GetRegValueMaxDataSize() {
    return kMaxValueData;
}

}  // namespace reg
