// Shared helpers of the bitmap tests: the engine's memory manager with a leak
// check, a log that keeps its records, and storage behind bitmap callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/mem_mgr.h"
#include "vozd/api/bitmap.h"

namespace vozd_test {

inline uint32_t Res(int32_t rc) {
    return static_cast<uint32_t>(rc);
}

// Every test gets its own manager; whatever a test leaves allocated fails it.
class MemTest : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        m_mm->Release();
    }
    // A manager over mm that refuses allocations past a byte budget; the
    // caller releases it.
    core::TMemMgrLimit* Limited(uint64_t budget) {
        auto* lim = new core::TMemMgrLimit(m_mm, 0);
        lim->SetMemoryLimit(budget);
        return lim;
    }
    core::TMemMgr* m_mm = nullptr;
};

struct Record {
    uint32_t type;
    int32_t code;
    std::string text;
};

class CaptureStream : public core::TLogStream {
public:
    using core::TLogStream::Out;
    void Out(core::TLog::t_msg_descr* record) override {
        records.push_back({record->type, record->code, record->message ? record->message : ""});
    }
    void Out(core::TLog::t_msg_descr*, const char*) override {}
    std::vector<Record> records;
    size_t Errors() const {
        size_t n = 0;
        for (const Record& r : records)
            n += (r.type & api::kLogError) != 0;
        return n;
    }
    bool HasText(const std::string& text) const {
        for (const Record& r : records) {
            if (r.text == text)
                return true;
        }
        return false;
    }
};

// A root log channel that writes into a CaptureStream.
class CaptureLog {
public:
    CaptureLog() : log(new core::TLog("bitmap", 0xFFFFFFFF)) { log->AddStream(&stream); }
    ~CaptureLog() {
        log->DelStream(&stream);
        log->Release();
    }
    core::TLog* log;
    CaptureStream stream;
};

// Bytes behind bitmap_operations, with a record of the calls and a way to
// make one of them fail.
struct Storage {
    std::vector<uint8_t> bytes;
    struct Call {
        bool write;
        uint64_t offset;
        size_t count;
    };
    std::vector<Call> calls;
    int failReadAt = -1;   // index among the read calls
    int failWriteAt = -1;  // index among the write calls
    int reads = 0;
    int writes = 0;
    int32_t failCode = 0x7001;

    static int32_t Read(void* ctx, uint64_t& offset, size_t count, void* dst) {
        auto* s = static_cast<Storage*>(ctx);
        s->calls.push_back({false, offset, count});
        if (s->reads++ == s->failReadAt)
            return s->failCode;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t at = offset + i;
            static_cast<uint8_t*>(dst)[i] = at < s->bytes.size() ? s->bytes[at] : 0;
        }
        return 0;
    }
    static int32_t Write(void* ctx, uint64_t& offset, size_t count, const void* src) {
        auto* s = static_cast<Storage*>(ctx);
        s->calls.push_back({true, offset, count});
        if (s->writes++ == s->failWriteAt)
            return s->failCode;
        if (s->bytes.size() < offset + count)
            s->bytes.resize(offset + count, 0);
        std::memcpy(s->bytes.data() + offset, src, count);
        return 0;
    }
    static const api::bitmap_operations* Ops() {
        static const api::bitmap_operations ops{&Storage::Read, &Storage::Write};
        return &ops;
    }
    size_t WriteCount() const {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.write;
        return n;
    }
    size_t ReadCount() const { return calls.size() - WriteCount(); }
};

// Packs a model into bytes in the given bit order.
inline std::vector<uint8_t> Pack(const std::vector<bool>& bits, bool be, size_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(be ? 0x80u >> (i % 8) : 1u << (i % 8));
    }
    return out;
}

inline bool BitOf(const uint8_t* bytes, uint64_t n, bool be) {
    return (bytes[n / 8] >> (be ? 7 - n % 8 : n % 8)) & 1;
}

}  // namespace vozd_test
