// Act 358 through the dispatcher: checked and built while writes are off,
// saved by the apply; act 361 never saves; a partition handle that names
// no partition of the model, or a record too short, refused with nothing
// written.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub_entry_fixture.h"
#include "testing/tools.h"

namespace {

using Rec = _VIRTUAL_MACHINE_CREATE_CONFIG;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// A VMware machine of one processor, 256 MiB and an IDE controller, saved
// into `folder`.
std::vector<uint8_t> Machine(const std::string& folder) {
    std::vector<uint8_t> b(sizeof(Rec) + 32 + 3 * Rec::kDeviceSize);
    Put32(b, Rec::kOffApplicationCode, 1);
    Put32(b, Rec::kOffVersionCode, 8);
    Put32(b, Rec::kOffFormat, 1);
    Put32(b, Rec::kOffMachineOffset, uint32_t(sizeof(Rec)));
    std::memcpy(b.data() + Rec::kOffFilePath, folder.c_str(), folder.size() + 1);
    const size_t m = sizeof(Rec);
    Put32(b, m + Rec::kMachineOperatingSystem, 0x100);
    Put32(b, m + Rec::kMachineDeviceCount, 3);
    Put32(b, m + Rec::kMachineDeviceOffset, 0);
    Put32(b, m + Rec::kMachineStringsOffset, uint32_t(3 * Rec::kDeviceSize));
    Put32(b, m + Rec::kMachineNameOffset, 0xFFFFFFFF);
    const uint32_t devices[3][2] = {{1, 1}, {2, 256}, {4, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = m + 32 + i * Rec::kDeviceSize;
        Put32(b, at + Rec::kDeviceType, devices[i][0]);
        Put32(b, at + Rec::kDeviceParentIndex, 0xFFFFFFFF);
        Put32(b, at + Rec::kDeviceValue, devices[i][1]);
        Put32(b, at + Rec::kDeviceFileIndex, 0xFFFFFFFF);
    }
    return b;
}

std::string Saved(const std::vector<uint8_t>& b) {
    return std::string(reinterpret_cast<const char*>(b.data() + 4),
                       strnlen(reinterpret_cast<const char*>(b.data() + 4), 1024));
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    return names;
}

class VmConfigAct : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        ORV_REQUIRE_TOOL("sgdisk");
        ASSERT_TRUE(AddDisk()) << m_why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        ASSERT_EQ(CBaseObj::m_writeEnable, 0u) << "writes are off between acts";
        m_folder = m_out / "vm";
        ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
    }
    // In a step of its own, then applied with writes on: the step's
    // failure, else the apply's.
    uint32_t Applied(uint32_t code, std::vector<uint8_t>& r) {
        void* out = nullptr;
        EXPECT_EQ(CStubMan::m_pMan->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        if (step == nullptr) {
            return 0xFFFFFFFF;
        }
        const uint32_t e = step->ActCodes(int32_t(code), r.data(), r.size());
        if (e != 0) {
            EXPECT_EQ(step->CloseStep(nullptr), 0u);
            return e;
        }
        const uint32_t applied = step->ActCodes(262, nullptr, 0);
        if (CStubMan::m_pMan->GetNextMan() != nullptr) {
            EXPECT_EQ(CStubMan::m_pMan->GetNextMan()->CloseStep(nullptr), 0u);
        }
        return applied;
    }

    TempDir m_out;
    std::string m_folder;
};

TEST_F(VmConfigAct, CheckedInVirtualModeSavedByTheApply) {
    std::vector<uint8_t> r = Machine(m_folder);
    ASSERT_EQ(stubAct(0, 358, r.data(), r.size()), 0u);
    EXPECT_TRUE(Listing(m_folder).empty()) << "virtual mode writes nothing";
    EXPECT_EQ(r[0] & 1, 1) << "the folder exists";
    EXPECT_EQ(Saved(r), "");

    r = Machine(m_folder);
    ASSERT_EQ(Applied(358, r), 0u);
    EXPECT_EQ(Listing(m_folder), std::vector<std::string>{"vm.vmx"});
}

// A folder that does not exist yet is made by the save.
TEST_F(VmConfigAct, NewFolder) {
    const std::string folder = m_folder + "/new";
    std::vector<uint8_t> r = Machine(folder);
    ASSERT_EQ(Applied(358, r), 0u);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"new.vmx"});
}

TEST_F(VmConfigAct, TestOnlyActSavesNothing) {
    std::vector<uint8_t> r = Machine(m_folder);
    ASSERT_EQ(Applied(361, r), 0u);
    EXPECT_TRUE(Listing(m_folder).empty());
}

TEST_F(VmConfigAct, RefusedRequestsWriteNothing) {
    std::vector<uint8_t> r = Machine(m_folder);
    EXPECT_EQ(stubAct(0, 358, r.data(), sizeof(Rec) - 1), 0x10060u);
    EXPECT_EQ(stubAct(0, 358, nullptr, r.size()), 0x10060u);
    // A folder on a partition named by a handle that is none of the model's.
    r = Machine("/vm");
    r[Rec::kOffVozdPartition] = 1;
    const uint64_t bogus = 0x5A5A5A5A;
    std::memcpy(r.data() + Rec::kOffPartition, &bogus, 8);
    EXPECT_NE(Applied(358, r), 0u);
    EXPECT_EQ(Saved(r), "");
    // The machine description past the act's length.
    r = Machine(m_folder);
    Put32(r, Rec::kOffMachineOffset, uint32_t(r.size()));
    EXPECT_EQ(Applied(358, r), 0x10060u);
    EXPECT_TRUE(Listing(m_folder).empty());
}

}  // namespace
