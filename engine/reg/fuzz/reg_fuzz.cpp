// libFuzzer harness: an input is a hive file. It is opened read-only from
// memory, deep-checked, walked and queried; then a writable copy is edited,
// flushed and checked again. A hive that does not open is never written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "reg/reg.h"

namespace {

// A hive file in memory with its own copy of the input. Both Write and SetSize count as writes, so
// the harness can tell whether a hive was modified in any way.
class FuzzFile final : public reg::RegApi {
public:
    FuzzFile(const uint8_t* data, size_t size, api::ILog* l, api::IMemoryManager* m)
        : bytes(data, data + size) {
        log = l;
        mm = m;
    }
    reg::Result Read(uint32_t off, void* buf, uint32_t size) override {
        // Added in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and
        // pass the test.
        if (uint64_t(off) + size > bytes.size()) {
            return api::kErrRead;
        }
        memcpy(buf, bytes.data() + off, size);
        return api::kOk;
    }
    reg::Result Write(uint32_t off, const void* buf, uint32_t size) override {
        ++writes;
        if (uint64_t(off) + size > bytes.size()) {
            bytes.resize(size_t(off) + size);
        }
        memcpy(bytes.data() + off, buf, size);
        return api::kOk;
    }
    reg::Result SetSize(uint32_t size) override {
        ++writes;
        bytes.resize(size);
        return api::kOk;
    }
    std::vector<uint8_t> bytes;
    uint32_t writes = 0;
};

// Visits values and subkeys recursively. The budget is shared by the whole walk through the
// reference, so together with the depth limit it ends even on a hive whose subkeys lead back to a
// parent.
void Walk(reg::HREG h, reg::HKEY key, int depth, int& budget) {
    if (depth > 32 || --budget < 0) {
        return;
    }
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t *name, *data;
        bool wide;
        uint32_t len, size;
        reg::t_RegType type;
        if (reg::EnumRegValue(h, key, i, &name, &wide, &len, &data, &size, &type) != api::kOk) {
            break;
        }
        // Volatile forces every byte to be read, so a wrong pointer or size from the enumeration
        // can show up as a bad access.
        volatile uint8_t sink = 0;
        for (uint32_t j = 0; j < size; ++j) {
            sink = sink ^ data[j];
        }
        // Looks the value up again by the name just returned, then as a DWORD whatever its type
        // is. The results are ignored, since a refusal is a valid answer.
        reg::QueryRegValue(h, key, name, wide, len, &data, &size, &type);
        uint32_t dw;
        reg::GetRegDWORD(h, key, name, wide, len, &dw);
    }
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t len;
        reg::HKEY sub, again;
        if (reg::EnumRegKey(h, key, i, &name, &wide, &len, &sub) != api::kOk) {
            break;
        }
        reg::OpenRegKey(h, key, name, wide, len, &again);
        // Descends through the key from the enumeration; the one opened by name only exercises the
        // lookup.
        Walk(h, sub, depth + 1, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shared by the inputs, which libFuzzer runs one after another in the same process.
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    static core::TLog* log = new core::TLog("reg_fuzz", 0);
    {
        FuzzFile f(data, size, log, mm);
        reg::HREG h = nullptr;
        if (reg::RegInit(&f, &h, true) != api::kOk) {
            if (f.writes != 0) {
                std::abort();
            }
            return 0;
        }
        reg::RegStatus st;
        // The result is not used, so a hive that opens but fails the check is still walked.
        reg::CheckReg(h, &st);
        int budget = 4000;
        Walk(h, 0, 0, budget);
        reg::IsRegNTServer(h);
        reg::RegClose(h);
        // Checked after RegClose, so a write made while closing counts as well.
        if (f.writes != 0) {
            std::abort();  // a read-only hive was written
        }
    }
    FuzzFile w(data, size, log, mm);
    reg::HREG h = nullptr;
    if (reg::RegInit(&w, &h, false) != api::kOk) {
        return 0;
    }
    reg::HKEY k = 0, added;
    const uint8_t* name;
    bool wide;
    uint32_t len;
    // Edits go to the root's first subkey, or to the root itself when it has none.
    if (reg::EnumRegKey(h, 0, 0, &name, &wide, &len, &k) != api::kOk) {
        k = 0;
    }
    reg::SetValue(h, k, "fuzz", false, 4, reg::REG_BINARY, "0123456789abcdef", 16);
    // Replaces 16 bytes of binary data with a 4-byte DWORD under the same name, so both type and
    // size change.
    reg::SetValue(h, k, "fuzz", false, 4, reg::REG_DWORD, "abcd", 4);
    reg::AddRegKey(h, k, "FuzzKey", false, 7, &added);
    reg::DelRegValue(h, k, "fuzz", false, 4);
    // Taken before the flush: only a hive that passes here must also pass when its flushed bytes
    // are opened again, since the input may have been damaged from the start.
    bool clean = reg::CheckReg(h, nullptr) == api::kOk;
    if (reg::FlushReg(h) == api::kOk && clean) {
        // Opens a separate copy of the flushed bytes, so the check depends on what was written and
        // not on the state held by the first handle.
        FuzzFile again(w.bytes.data(), w.bytes.size(), log, mm);
        reg::HREG h2 = nullptr;
        if (reg::RegInit(&again, &h2, true) != api::kOk || reg::CheckReg(h2, nullptr) != api::kOk) {
            std::abort();  // a clean hive stopped being clean after our flush
        }
        reg::RegClose(h2);
    }
    reg::DelRegKey(h, k);
    reg::RegClose(h);
    return 0;
}
