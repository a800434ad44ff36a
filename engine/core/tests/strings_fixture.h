// Shared set-up of the string tests: a root memory manager, a string manager
// over it, and a check that every test gives back all it allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/api/string.h"
#include "core/mem_mgr.h"
#include "core/string_manager.h"
#include "testing/tools.h"

namespace strings_test {

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

inline const uint16_t* U16(const char16_t* s) {
    return reinterpret_cast<const uint16_t*>(s);
}

inline std::vector<uint16_t> Units(const char16_t* s) {
    std::vector<uint16_t> v;
    for (; *s != 0; ++s) {
        v.push_back(static_cast<uint16_t>(*s));
    }
    return v;
}

class StringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mm = new core::TMemMgr(nullptr, 0);
        m_sm = api::MemNew<core::StringManager>(m_mm, m_mm, nullptr);
        ASSERT_NE(m_sm, nullptr);
    }
    void TearDown() override {
        if (m_sm != nullptr) {
            EXPECT_EQ(m_sm->Release(), 0u);
        }
        api::IMemoryManager::MemStat stat{};
        EXPECT_EQ(m_mm->GetStat(&stat), 0);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory not given back";
        m_mm->Release();
    }

    // A string manager whose memory runs out once `extra` more bytes are
    // taken; destroy it with FreeLimited.
    core::StringManager* LimitedManager(core::TMemMgrLimit** limit) {
        *limit = new core::TMemMgrLimit(m_mm, 0);
        auto* s = api::MemNew<core::StringManager>(*limit, *limit, nullptr);
        (*limit)->SetMemoryLimit((*limit)->GetBytesInUse());
        return s;
    }
    static void Allow(core::TMemMgrLimit* limit, uint64_t extra) {
        limit->SetMemoryLimit(limit->GetBytesInUse() + extra);
    }
    static void FreeLimited(core::TMemMgrLimit* limit, core::StringManager* s) {
        limit->SetMemoryLimit(~uint64_t{0});
        s->Release();
        limit->Release();
    }

    core::TMemMgr* m_mm = nullptr;
    core::StringManager* m_sm = nullptr;
};

// Runs a python3 program that writes its answer into a temporary file and
// returns the file's lines; empty when python3 or the module is missing.
inline std::vector<std::string> RunPython(const std::string& program) {
    plat::testing::TempDir dir;
    const std::string script = dir / "program.py";
    const std::string out = dir / "out.txt";
    if (dir.path().empty() || !plat::testing::WriteFile(script, program) ||
        plat::testing::RunShell("python3 " + plat::testing::Quote(script) + " " +
                                plat::testing::Quote(out)) != 0) {
        return {};
    }
    std::vector<std::string> lines;
    std::istringstream text(plat::testing::ReadFile(out));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace strings_test
