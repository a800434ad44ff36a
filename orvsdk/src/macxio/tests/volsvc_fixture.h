// The simulated Mac and the platform layer for the volume-service tests: a
// fresh machine per test (the sample disks, or disks made with sgdisk), a
// fake clock, and the layer started and stopped around the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/clock.h"
#include "diskarb/diskarb.h"
#include "macxio/bio.h"
#include "testing/test_machine.h"

namespace volsvc {

// SIP configurations.
inline constexpr uint32_t kSipOn = 0;
inline constexpr uint32_t kSipOff = 0x77;

class VolsvcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The sample machine's disks (skips the test when they cannot be made).
    bool UseSample();
    // Starts the layer; the machine's SIP and root volume first.
    void Start(uint32_t csr = kSipOff, const std::string& root = "disk0s2");
    void Stop();
    // Describes drive 128 + n, making its drive record.
    dprms_ Drive(uint32_t n);

    std::vector<plat::da::Request> DARequests(const std::string& operation = "") const;
    std::string MountPoint(const std::string& bsd) const;
    double Seconds() const;  // fake time since SetUp

    plat::clock::ScopedFakeClock m_clock;
    plat::testing::TestMachine m_machine;
    bool m_started = false;
    plat::clock::Nanos m_start = 0;
};

// Records the progress sink's calls.
struct Sink {
    std::vector<uint32_t> percents;
    std::vector<std::string> messages;
    static void Percent(void* context, uint32_t p);
    static void Message(void* context, const char* text);
    // The percentages without repeats.
    std::vector<uint32_t> Distinct() const;
};

}  // namespace volsvc
