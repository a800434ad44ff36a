// A blank disk made usable before a copy puts partitions on it: the table
// sfdisk/sgdisk read back, a signature, and nothing written to a disk that
// holds anything, nor in virtual mode, nor half of it at a power cut.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

int Claim(uint32_t, int) {
    return 1;
}

class DiskInitTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        TestLayers().lockFullDisk = &Claim;
    }
    std::string Sector0(const std::string& image) {
        std::string out;
        EXPECT_EQ(RunShellStdout("dd if=" + Quote(image) + " bs=512 count=1 status=none", &out), 0);
        out.resize(512);
        return out;
    }
    static uint32_t Signature(const std::string& sector) {
        return base::LoadLe32(reinterpret_cast<const uint8_t*>(sector.data()) + 440);
    }
    // The call on a model built afresh, with writes on.
    uint32_t InitWriting(const std::string& image, int allowGpt, int toGpt) {
        CDisk* disk = Build(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            return ~0u;
        }
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = disk->InitDiskIfEmpty(allowGpt, toGpt);
        CBaseObj::m_writeEnable = 0;
        Forget();
        return r;
    }
    // sfdisk's reading of the table: its label, with "+" after it when it
    // lists partitions.
    static std::string Label(const std::string& image) {
        std::string out;
        if (RunShellStdout("sfdisk -d " + Quote(image) + " 2>&1", &out) != 0) {
            return "none";
        }
        const char* more = out.find("start=") != std::string::npos ? "+" : "";
        return (out.find("label: gpt") != std::string::npos   ? std::string("gpt")
                : out.find("label: dos") != std::string::npos ? std::string("dos")
                                                              : std::string("none")) +
               more;
    }
};

// A blank disk gets an empty MBR with boot code and a signature, or with
// toGpt a GPT that sgdisk finds sound; virtual mode only decides.
TEST_F(DiskInitTest, BlankDiskGetsItsTable) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    struct Case {
        const char* what;
        int toGpt;
        uint32_t answer;
        const char* label;
    } const cases[] = {
        {"MBR", 0, 0, "dos"},
        // The conversion adds the EFI system partition.
        {"GPT", 1, 1, "gpt+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image =
            Truncated(std::string("blank-") + c.what + ".img", c.toGpt ? 300 : 64);
        const std::string blank = plat::testing::Sha256Of(image);
        CBaseObj::m_writeEnable = 0;
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->InitDiskIfEmpty(0, c.toGpt), 0u);
        EXPECT_EQ(plat::testing::Sha256Of(image), blank) << "virtual mode wrote";
        CBaseObj::m_writeEnable = 1;
        EXPECT_EQ(disk->InitDiskIfEmpty(0, c.toGpt), c.answer);
        CBaseObj::m_writeEnable = 0;
        Forget();
        EXPECT_EQ(Label(image), c.label);
        const std::string sector = Sector0(image);
        EXPECT_EQ(uint8_t(sector[510]), 0x55);
        EXPECT_EQ(uint8_t(sector[511]), 0xAA);
        if (c.toGpt == 0) {
            EXPECT_NE(Signature(sector), 0u);
            EXPECT_NE(sector.substr(0, 440), std::string(440, '\0')) << "no boot code";
        } else {
            std::string out;
            EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0) << out;
            EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
        }
        // Done once: a second call finds a table and changes nothing.
        const std::string made = plat::testing::Sha256Of(image);
        EXPECT_EQ(InitWriting(image, 1, 1), 0u);
        EXPECT_EQ(plat::testing::Sha256Of(image), made);
    }
}

// Anything in the first MiB, a partition or a signature keeps the disk as
// it is.
TEST_F(DiskInitTest, DiskThatHoldsAnythingIsLeftAlone) {
    ORV_REQUIRE_TOOL("sfdisk");
    const struct {
        const char* what;
        const char* make;
    } cases[] = {
        {"a byte near the end of the first MiB",
         "printf 'X' | dd of=IMG bs=1 seek=1048000 conv=notrunc status=none"},
        {"boot code without a table", "printf '\\353\\220' | dd of=IMG conv=notrunc status=none"},
        {"a partition", "printf 'label: dos\\n2048,8192,6\\n' | sfdisk -q IMG"},
        {"an empty table with a signature",
         "printf 'label: dos\\nlabel-id: 0x12345678\\n' | sfdisk -q IMG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Truncated("used.img", 0);
        ASSERT_EQ(RunShell("truncate -s 64M " + Quote(image)), 0);
        std::string make = c.make;
        for (size_t at; (at = make.find("IMG")) != std::string::npos;) {
            make.replace(at, 3, Quote(image));
        }
        ASSERT_EQ(RunShell(make), 0);
        const std::string before = plat::testing::Sha256Of(image);
        EXPECT_EQ(InitWriting(image, 1, 1), 0u);
        EXPECT_EQ(plat::testing::Sha256Of(image), before);
    }
}

// A power cut before each write: the disk reads as blank or as the new
// table, never as something else; a rerun after the cut completes it.
TEST_F(DiskInitTest, PowerCutBeforeEachWrite) {
    ORV_REQUIRE_TOOL("sfdisk", "sgdisk");
    for (int toGpt : {0, 1}) {
        SCOPED_TRACE(toGpt);
        bool finished = false;
        int cuts = 0;
        for (int k = 0; k < 200 && !finished; ++k) {
            const std::string image = Truncated("cut.img", 0);
            // Room for the EFI system partition the conversion adds.
            ASSERT_EQ(RunShell("truncate -s 300M " + Quote(image)), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                CDisk* disk = Build(image);
                if (disk == nullptr) {
                    ::_exit(2);
                }
                CBaseObj::m_writeEnable = 1;
                Device().writes = 0;
                Device().cutAt = k;
                const uint32_t r = disk->InitDiskIfEmpty(0, toGpt);
                ::_exit(r == uint32_t(toGpt) ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == ImageDevice::kCutExitStatus) << "k=" << k;
            finished = code == 0;
            cuts += finished ? 0 : 1;
            const std::string label = Label(image);
            EXPECT_TRUE(label == "none" || label == "dos" || label == "gpt" || label == "gpt+")
                << "k=" << k << label;
            if (finished) {
                EXPECT_EQ(label, toGpt ? "gpt+" : "dos");
                continue;
            }
            // The rerun: a disk left with only the boot code or only a part
            // of the GPT is no longer blank and is not guessed at; a blank
            // one gets the table now.
            const uint32_t again = InitWriting(image, 0, toGpt);
            EXPECT_TRUE(again == 0 || again == 1) << "k=" << k << " " << again;
            if (label == "none" && Sector0(image) != std::string(512, '\0')) {
                continue;
            }
            if (toGpt != 0 && Label(image) == "gpt+") {
                std::string out;
                EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0) << "k=" << k << out;
            }
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(cuts, 0);
    }
}

}  // namespace
