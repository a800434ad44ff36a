// Whole-disk copies of the disk model between two images that sfdisk and
// sgdisk made: the boot-loader area, the identity check, and the copies in
// planning mode, which change the model and write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "enginetest/engine_services.h"
#include "orv/acts.h"
#include "restart/restart_saver.h"
#include "runtime/services.h"
#include "stub1/copy/copy_disk.h"
#include "stub1/model_root.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

// Registers itself as the service owner for as long as it lives. The constructor's body runs once
// m_services is built, and the destructor's body runs before m_services is destroyed, so
// Registry() is reachable through the owner only while there is a registry to return.
class Services : public IServiceOwner {
public:
    Services() { SetServiceOwner(this); }
    virtual ~Services() { SetServiceOwner(nullptr); }
    api::IInterface* Registry() override { return m_services.registry; }

private:
    testing_services::EngineServices m_services{false};
};

// Reads up to `length` bytes at `offset`. The result is cut to what fread delivered, so it is
// shorter at the end of the image and empty when the image can't be opened; a caller must check
// the size before comparing a fixed range.
std::vector<uint8_t> Bytes(const std::string& image, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    std::fseek(f, long(offset), SEEK_SET);
    out.resize(std::fread(out.data(), 1, length, f));
    std::fclose(f);
    return out;
}

// Holds two images as disks 0 and 1 of one computer model, the source and the target. A test makes
// the images with MbrImage or its own commands, calls BuildBoth, runs the copy, and calls Forget
// before it reads the target image again.
class CopyDiskModel : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        GrantFullDisk();
        TestLayers().createRestartSaver = &NewOrvRestartSaver;
    }
    void TearDown() override {
        Forget();
        ModelFixture::TearDown();
    }

    // Must return void, because the ASSERT macros leave the function without a value; the disks
    // are handed back through m_source and m_target instead.
    void BuildBoth(const std::string& source, const std::string& target) {
        // The model goes before the devices: it was built over the raw pointers that m_devices
        // owns, so clearing them first would leave it pointing at freed objects.
        Forget();
        m_devices.clear();
        // The numbers 0 and 1 are the ones the disks are looked up by below, which is what makes
        // the first image the source.
        m_devices.push_back(std::make_unique<ImageDevice>(source, 0));
        m_devices.push_back(std::make_unique<ImageDevice>(target, 1));
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man.get(), m_fdisk, false),
                  0u);
        CComputer* comp = m_man->GetComputer();
        m_source = comp->GetDiskByNumber(0);
        m_target = comp->GetDiskByNumber(1);
        ASSERT_NE(m_source, nullptr);
        ASSERT_NE(m_target, nullptr);
        // Only the source's partitions get their file system data here; the target's are left as
        // the build made them.
        for (CPartition* p : Used(m_source)) {
            p->InitFileSystemData();
        }
    }

    // An MBR disk whose boot code and boot-loader sectors are random, with
    // one partition at 2048 and the signature given.
    std::string MbrImage(const char* name, const char* signature, const char* table) {
        const std::string image = Truncated(name, 32);
        // The order matters. The random fill covers the first 2048 sectors, sector 0 included, so
        // it has to precede sfdisk or it would wipe the table; the signature comes last because it
        // needs a table to go into. conv=notrunc keeps dd from cutting the image down to that
        // first MiB. The partitions are whatever `table` lists, and the shell's printf turns a
        // written \n into a line break.
        EXPECT_EQ(RunShell("set -e; head -c $((2048 * 512)) /dev/urandom | dd of=" + Quote(image) +
                           " conv=notrunc status=none; printf '" + table +
                           "' | sfdisk -q --no-reread " + Quote(image) + "; sfdisk -q --disk-id " +
                           Quote(image) + " " + signature + " >/dev/null"),
                  0);
        return image;
    }

    // Borrowed from the model and set anew by each BuildBoth; not to be used after Forget.
    CDisk* m_source = nullptr;
    CDisk* m_target = nullptr;
    // As a fixture member it is built before SetUp and destroyed after TearDown, so the registry
    // is there for the whole life of the model.
    Services m_services;
};

// The boot loader comes from the source; the target keeps its partition
// entries, and its signature unless the identifiers are copied. A GPT
// target takes sector 0 only.
TEST_F(CopyDiskModel, FirstTrackKeepsTheTargetsTableAndIdentity) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    struct Case {
        const char* what;
        bool gptTarget;
        int copyIds;
    };
    const Case cases[] = {
        {"MBR onto MBR", false, 0},
        {"MBR onto MBR with the identifiers", false, 1},
        {"MBR onto GPT", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source =
            MbrImage("source.img", "0x11223344", "label: dos\\n2048,8192,6\\n");
        const std::string target =
            MbrImage("target.img", "0x55667788", "label: dos\\n4096,8192,7\\n");
        if (c.gptTarget) {
            // Converts the MBR table just made to GPT in place, leaving a protective entry in
            // sector 0 and the GPT header and entries in the sectors after it.
            ASSERT_EQ(RunShell("sgdisk -g " + Quote(target) + " >/dev/null"), 0);
        }
        // Both snapshots are taken before the model opens the images, so they show the state
        // before the copy.
        const std::vector<uint8_t> src = Bytes(source, 0, 2048 * 512);
        const std::vector<uint8_t> before = Bytes(target, 0, 2048 * 512);
        BuildBoth(source, target);
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(CopyDisk_CopyFirstTrack(m_source, m_target, c.copyIds), 0u);
        // m_writeEnable is static and would stay on for later tests. The check above is an EXPECT,
        // so this line is reached even when the copy fails.
        CBaseObj::m_writeEnable = 0;
        Forget();
        const std::vector<uint8_t> after = Bytes(target, 0, 2048 * 512);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(std::memcmp(after.data(), src.data(), 440), 0) << "boot code";
        // Bytes 440 to 443 hold the signature: 0x11223344 from the source when copyIds is 1,
        // otherwise the target's own 0x55667788.
        EXPECT_EQ(std::memcmp(after.data() + 440, (c.copyIds ? src : before).data() + 440, 4), 0)
            << "signature";
        // The four entries of 16 bytes at 446 to 509 stay the target's in each case, on GPT the
        // protective entry among them.
        EXPECT_EQ(std::memcmp(after.data() + 446, before.data() + 446, 64), 0) << "entries";
        // On an MBR target sectors 1 to 2047 are boot-loader space and must equal the source's. On
        // a GPT target they hold the header and the partition entries, so they must be unchanged.
        const std::vector<uint8_t>& rest = c.gptTarget ? before : src;
        EXPECT_EQ(std::memcmp(after.data() + 512, rest.data() + 512, (2048 - 1) * 512), 0)
            << "sectors after the first";
        std::string out;
        if (c.gptTarget) {
            RunShell("sgdisk -v " + Quote(target), &out);
            EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
        } else {
            RunShell("sfdisk -d " + Quote(target), &out);
            EXPECT_NE(out.find("start=        4096, size=        8192, type=7"), std::string::npos)
                << out;
        }
    }
}

// Keeping the source's identifiers would leave two visible disks of one
// identity: refused; missing arguments are a bad parameter.
TEST_F(CopyDiskModel, IdentityCopyOntoAVisibleDiskCollides) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string source = MbrImage("source.img", "0x11223344", "label: dos\\n2048,8192,6\\n");
    const std::string target = MbrImage("target.img", "0x55667788", "label: dos\\n4096,8192,7\\n");
    BuildBoth(source, target);
    CComputer* comp = m_man->GetComputer();
    // The two images carry different signatures, so the refusal is about the identity the target
    // would receive while the source is still visible in the same model.
    EXPECT_EQ(CopyDisk_CheckTargetDiskCollision(comp, m_source, m_target), 0x11121u);
    EXPECT_EQ(CopyDisk_CheckTargetDiskCollision(comp, nullptr, m_target), 0x10060u);
    EXPECT_EQ(CopyDisk_CheckTargetDiskCollision(nullptr, m_source, m_target), 0x10060u);
}

// Lists that the request says it holds but does not are never read.
TEST_F(CopyDiskModel, ListsBeyondTheRequestAreRefused) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string source = MbrImage("source.img", "0x11223344", "label: dos\n2048,8192,6\n");
    const std::string target = MbrImage("target.img", "0x55667788", "label: dos\n4096,8192,7\n");
    BuildBoth(source, target);
    auto request = std::make_unique<_COPY_INFO>();
    request->set_u64(_COPY_INFO::kOffSource, m_source->GetHandle());
    request->set_u64(_COPY_INFO::kOffTarget, m_target->GetHandle());
    // Announces an exclude list of length 64 although only the bare structure is allocated. The
    // first call below gives no size for the request, the second gives one byte less than the
    // structure.
    request->set_u32(_COPY_INFO::kOffExcludeLength, 64);
    EXPECT_EQ(m_man->GetComputer()->CopyDisk(request.get(), 1), api::kEngParamTooSmall);
    EXPECT_EQ(m_man->GetComputer()->CopyDisk(request.get(), 1, sizeof(_COPY_INFO) - 1),
              api::kEngParamTooSmall);
    EXPECT_EQ(Used(m_target).size(), 1u) << "the target's model is as it was";
}

// In planning mode both copies change the target's model only: the image
// keeps its bytes, the model shows the copy's partitions.
TEST_F(CopyDiskModel, PlanningModeWritesNothing) {
    ORV_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* what;
        uint32_t options;
    };
    // Bit 6 of the options selects the raw copy; with no option set the copy goes partition by
    // partition.
    for (const Case& c : {Case{"raw", 1u << 6}, Case{"by partitions", 0}}) {
        SCOPED_TRACE(c.what);
        const std::string source =
            MbrImage("source.img", "0x11223344", "label: dos\\n2048,8192,6\\n16384,8192,7\\n");
        // The offset is in sectors and the size in blocks of 1024 bytes: 4096 blocks are 8192
        // sectors, exactly the source's first partition. The second one gets no file system.
        ASSERT_EQ(RunShell("mkfs.fat --offset 2048 " + Quote(source) + " 4096 >/dev/null 2>&1"), 0);
        const std::string target =
            MbrImage("target.img", "0x55667788", "label: dos\\n4096,8192,7\\n");
        const std::string before = plat::testing::Sha256Of(target);
        BuildBoth(source, target);
        CComputer* comp = m_man->GetComputer();
        // Writes being off is what makes this planning mode. The flag is shared by the whole
        // process, so it is checked before anything is copied.
        ASSERT_EQ(CBaseObj::m_writeEnable, 0u);
        auto request = std::make_unique<_COPY_INFO>();
        request->set_u64(_COPY_INFO::kOffSource, m_source->GetHandle());
        request->set_u64(_COPY_INFO::kOffTarget, m_target->GetHandle());
        request->set_u32(_COPY_INFO::kOffCopyOptions, c.options);
        EXPECT_EQ(comp->CopyDisk(request.get(), 1), 0u);
        std::vector<uint64_t> starts;
        for (CPartition* p : Used(m_target)) {
            starts.push_back(p->GetStart());
        }
        // The target began with one partition at 4096; two partitions, the first at 2048, can only
        // come from the source's table.
        EXPECT_EQ(starts.size(), 2u);
        if (!starts.empty()) {
            EXPECT_EQ(starts[0], 2048u);
        }
        // The model is dropped before hashing, so a write made while it closes would show up too.
        Forget();
        EXPECT_EQ(plat::testing::Sha256Of(target), before);
    }
}

// Sizes in the target's sectors round up; a size that means "no limit"
// (all ones) keeps meaning it across sector sizes instead of wrapping to a
// small number the planner refuses.
TEST(CopyDiskSectors, SizesInTargetSectors) {
    struct Case {
        uint64_t value;
        uint32_t from, to;
        uint64_t want;
    };
    // From 512 to 4096 the value is divided by 8: 69632 gives 8704 exactly, and 69633 leaves a
    // remainder and gives 8705. The other way it is multiplied: 2^62 times 8 doesn't fit in 64
    // bits, so the result is held at all ones. For all ones, a plain (value + 7) / 8 would wrap to
    // 0.
    const Case cases[] = {
        {69632, 512, 4096, 8704},
        {69633, 512, 4096, 8705},
        {8704, 4096, 512, 69632},
        {12345, 512, 512, 12345},
        {~uint64_t{0}, 512, 4096, ~uint64_t{0}},
        {~uint64_t{0}, 4096, 512, ~uint64_t{0}},
        {uint64_t{1} << 62, 4096, 512, ~uint64_t{0}},
        {uint64_t{1} << 62, 512, 4096, uint64_t{1} << 59},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CopyDisk_ToTargetSectors(c.value, c.from, c.to), c.want)
            << c.value << " " << c.from << " -> " << c.to;
    }
}

// In planning mode the copies that change the target's style do so in the
// model only: a Boot Camp source gives a blank target a GPT with the hybrid
// MBR, an MBR source makes a GPT target MBR; the images keep their bytes.
TEST_F(CopyDiskModel, PlanningModeChangesTheStyleInTheModelOnly) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    struct Case {
        const char* what;
        const char* source;
        const char* target;
        uint32_t style;
        uint32_t retained;
    };
    // The command `true` ignores the image path appended to it and succeeds, which leaves that
    // target blank. The sgdisk option -h 2:3 puts partitions 2 and 3 into the hybrid MBR of the
    // source.
    const Case cases[] = {
        {"Boot Camp onto a blank disk",
         "sgdisk -n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:AF00 -n3:0:+4M -t3:0700 -h 2:3", "true",
         kDiskGpt, 1},
        {"Boot Camp onto an MBR disk",
         "sgdisk -n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:AF00 -n3:0:+4M -t3:0700 -h 2:3",
         "printf 'label: dos\\n2048,8192,7\\n' | sfdisk -q", kDiskGpt, 1},
        {"MBR onto a GPT disk", "printf 'label: dos\\n2048,8192,6\\n16384,8192,7\\n' | sfdisk -q",
         "sgdisk -n1:2048:+4M -t1:0700", kDiskMbr, 0},
    };
    // The layout is reached through a static call, so the byte is saved here and put back after
    // the loop.
    const uint8_t entries = CModelRoot::GetLayout()->u8(layout::kOffRetainedEntries);
    CModelRoot::GetLayout()->set_u8(layout::kOffRetainedEntries, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = Truncated("style-src.img", 32);
        const std::string target = Truncated("style-dst.img", 48);
        ASSERT_EQ(RunShell(std::string(c.source) + " " + Quote(source) + " >/dev/null"), 0);
        ASSERT_EQ(RunShell(std::string(c.target) + " " + Quote(target) + " >/dev/null"), 0);
        const std::string before = plat::testing::Sha256Of(target);
        BuildBoth(source, target);
        ASSERT_EQ(CBaseObj::m_writeEnable, 0u);
        auto request = std::make_unique<_COPY_INFO>();
        request->set_u64(_COPY_INFO::kOffSource, m_source->GetHandle());
        request->set_u64(_COPY_INFO::kOffTarget, m_target->GetHandle());
        EXPECT_EQ(m_man->GetComputer()->CopyDisk(request.get(), 1), 0u);
        EXPECT_EQ(m_target->DiskType, c.style);
        EXPECT_EQ(m_target->DiskRetained, c.retained);
        // Style and flag alone would not show that the partitions came along; in the last case the
        // target must go from one partition to the source's two.
        EXPECT_EQ(Used(m_target).size(), Used(m_source).size());
        Forget();
        EXPECT_EQ(plat::testing::Sha256Of(target), before);
        // The names are used again in the next round, which should begin with new files and not
        // with the tables of this one.
        RunShell("rm -f " + Quote(source) + " " + Quote(target));
    }
    CModelRoot::GetLayout()->set_u8(layout::kOffRetainedEntries, entries);
}

}  // namespace
