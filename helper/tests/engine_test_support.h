// What the helper's tests share: a fresh fake engine, simulated Mac and
// engine bridge for each test, and waits for the bridge's completions on
// the main queue.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "dispatch/dispatch.h"
#include "helper/orv_engine.h"
#include "helper/tests/fake_engine.h"
#include "testing/test_machine.h"

namespace helper_test {

inline constexpr std::chrono::seconds kWait{30};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_engine::reset();
        char dir[4096];
        m_cwd = ::getcwd(dir, sizeof dir) ? dir : "/";
    }
    // The bridge enters the data folder, which goes with the machine.
    void TearDown() override { ASSERT_EQ(::chdir(m_cwd.c_str()), 0); }

    // Runs an operation that reports to a completion; its result.
    uint32_t Wait(const std::function<void(OrvEngine::Completion)>& start) {
        bool done = false;
        uint32_t result = 0xFFFFFFFF;
        start([&](uint32_t r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done; }, kWait));
        return result;
    }
    uint32_t Initialize(OrvEngine::ProgressCallback progress = nullptr) {
        return Wait([&](OrvEngine::Completion c) { m_engine.initialize(progress, c); });
    }
    uint32_t Resize(const std::string& name, uint64_t bytes) {
        return Wait([&](OrvEngine::Completion c) { m_engine.resize(name, bytes, c); });
    }
    uint32_t Fix(const std::string& name) {
        return Wait([&](OrvEngine::Completion c) { m_engine.fixLayout(name, c); });
    }
    // Runs `work` on the bridge's queue and waits for it.
    void OnQueue(const std::function<void()>& work) {
        bool done = false;
        plat::dispatch_async(m_engine.queue(), [&] {
            work();
            plat::dispatch_async(plat::dispatch_get_main_queue(), [&] { done = true; });
        });
        EXPECT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return done; }, kWait));
    }

    plat::testing::TestMachine m_machine;
    OrvEngine m_engine;
    std::string m_cwd;
};

}  // namespace helper_test
