// Fixtures of the device tests: stand-in drives of a simulated Mac made by
// scripts/insert-disc, opened as devices, and scripted replies of the fake
// drive.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "fake_drive.h"
#include "inspect_support.h"
#include "testing/tools.h"

namespace device_testing {

using plat::testing::Quote;
using plat::testing::RunShell;

// Stand-in drives opened as devices: the n-th drive as number n - 1.
class StandInTest : public inspect::StandInDrives {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    void TearDown() override { cdbDone(); }

    // A fresh blank disc of the kind already inserted, as insert-disc
    // leaves it, without running the script (for sweeps).
    void Reblank(int n) {
        for (const char* suffix : {".iso", ".bin", ".sub", ".cue", ".state.json"}) {
            ::unlink(Drive(n, suffix).c_str());
        }
    }
    std::unique_ptr<Ccdb_Device> Open(int n) {
        auto device = std::make_unique<Ccdb_Device>(n - 1);
        EXPECT_EQ(device->GetInitStatus(), 0u);
        return device;
    }
};

// Blocks of random-looking but repeatable data.
inline std::vector<unsigned char> Pattern(unsigned int blocks, unsigned int seed) {
    std::vector<unsigned char> data(size_t{blocks} * 2048);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return data;
}

// Replies by opcode for the fake drive: each fills the zeroed buffer and
// says it did; an opcode without one falls back to the fake's own answers.
class Script {
public:
    using Reply = std::function<void(const uint8_t* cdb, uint8_t* out, unsigned length)>;
    explicit Script(fake::Drive& drive) {
        drive.answer = [this](const uint8_t* cdb, uint8_t* out, unsigned length) {
            auto it = m_replies.find(cdb[0]);
            if (it == m_replies.end()) {
                return false;
            }
            it->second(cdb, out, length);
            return true;
        };
    }
    void On(uint8_t opcode, Reply reply) { m_replies[opcode] = std::move(reply); }
    void Clear() { m_replies.clear(); }
    // A fixed reply, cut to the buffer.
    void Fixed(uint8_t opcode, std::vector<uint8_t> bytes) {
        On(opcode, [bytes](const uint8_t*, uint8_t* out, unsigned length) {
            std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), length));
        });
    }
    // GET CONFIGURATION with this current profile.
    void Profile(unsigned profile) {
        Fixed(0x46, {0, 0, 0, 4, 0, 0, static_cast<uint8_t>(profile >> 8),
                     static_cast<uint8_t>(profile)});
    }

private:
    std::map<uint8_t, Reply> m_replies;
};

// Commands with this opcode among those the fake saw.
inline std::vector<std::vector<uint8_t>> Seen(const fake::Drive& drive, uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : drive.commands) {
        if (!c.empty() && c[0] == opcode) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace device_testing
