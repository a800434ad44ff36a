// The check over volumes of our formatter: what the summary says of an
// empty and of a filled volume, that the check writes nothing whatever it
// is asked (a fix, a writable device, a volume never mounted before), and
// that damage met on the way is reported as errors left, never as clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;

struct CheckRun {
    Result result = api::kErrFailed;
    CHKDSK_INFO info = {};
    std::vector<std::string> messages;

    bool Said(const std::string& start) const {
        for (const std::string& m : messages) {
            if (m.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
};

CheckRun Check(const std::string& image, const OptCheck* options, bool readOnly = false) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.readOnly = readOnly;
    o.create = false;
    testing_dev::FileDevice device(image, o);
    CheckRun run;
    run.result =
        CheckRefs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, options, &run.info);
    run.messages = sink.messages;
    return run;
}

std::string PokeScript() {
    return std::string(ORV_TEST_SRCDIR) + "/tests/cases/poke.py";
}

class CheckVolume : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        ASSERT_EQ(refs1_fs_test::FormatImage(m_image, kVolumeBytes), api::kOk);
    }
    plat::testing::TempDir m_tmp;
    const std::string m_image = m_tmp / "disk.img";
};

// A volume never mounted (its first mount would make objects), checked
// with every option: clean, empty, and not a byte written.
TEST_F(CheckVolume, EmptyVolumeIsCleanAndNeverWritten) {
    const std::string before = plat::testing::Sha256Of(m_image);
    const struct {
        const char* what;
        OptCheck options;
        bool hasOptions;
        bool readOnly;
    } cases[] = {
        {"no options", {}, false, false},
        {"fix", {0, 0, 1, 0}, true, false},
        {"fix, read-only check bit", {0x4, 100, 1, 0}, true, false},
        {"bad-block scan", {0, 0, 0, 1}, true, false},
        {"read-only device", {0, 0, 1, 0}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckRun run = Check(m_image, c.hasOptions ? &c.options : nullptr, c.readOnly);
        EXPECT_EQ(run.result, api::kOk);
        EXPECT_EQ(uint64_t(run.info.Status), kCheckClean);
        EXPECT_EQ(uint64_t(run.info.Files), 0u);
        EXPECT_EQ(uint64_t(run.info.RecordsChecked), 0u);
        EXPECT_EQ(uint64_t(run.info.Directories), 0u);
        EXPECT_EQ(uint64_t(run.info.BytesPerCluster), 0x10000u);
        EXPECT_EQ(uint64_t(run.info.TotalClusters), kVolumeBytes / 0x10000);
        EXPECT_GT(uint64_t(run.info.FreeClusters), 0u);
        EXPECT_LT(uint64_t(run.info.FreeClusters), uint64_t(run.info.TotalClusters));
        EXPECT_EQ(uint64_t(run.info.MajorVersion), 1u);
        EXPECT_EQ(uint64_t(run.info.BadClusters), 0u);
        EXPECT_EQ(uint64_t(run.info.JournalBytes), 0u);
        EXPECT_TRUE(run.Said("Type of the filesystem is REFS 1.")) << run.messages.size();
        EXPECT_EQ(run.Said("Bad blocks recovery is not implemented."), c.options.scanBad != 0);
        EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    }
}

// Files and folders put by vozdfs: the check counts what find counts and
// adds up at least the bytes the files hold.
TEST_F(CheckVolume, CountsWhatWasPut) {
    const std::string host = m_tmp / "host";
    std::string out;
    ASSERT_EQ(RunShell("set -e; h=" + Quote(host) +
                           "; mkdir -p $h/a/b/c $h/e; printf x >$h/one; "
                           "head -c 100000 /dev/urandom >$h/a/two; : >$h/a/b/empty; "
                           "head -c 70000 /dev/urandom >$h/a/b/c/three; printf zz >$h/e/four 2>&1",
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell(Quote(refs1_fs_test::Vozdfs()) + " put " + Quote(m_image) + " " +
                           Quote(host) + " / 2>&1",
                       &out),
              0)
        << out;
    const std::string before = plat::testing::Sha256Of(m_image);
    const CheckRun run = Check(m_image, nullptr);
    EXPECT_EQ(run.result, api::kOk);
    EXPECT_EQ(uint64_t(run.info.Status), kCheckClean);
    EXPECT_EQ(uint64_t(run.info.Files), 5u);
    EXPECT_EQ(uint64_t(run.info.RecordsChecked), 5u);
    EXPECT_EQ(uint64_t(run.info.Directories), 4u);
    EXPECT_GE(uint64_t(run.info.FileBytes), 1u + 100000 + 70000 + 2);
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

// A page of a folder below the root whose checksum no longer holds: the
// mount takes the volume, the walk meets the page, the check says errors
// are left (not clean, not a failure to run), and the dispatcher's answer
// is not success.
TEST_F(CheckVolume, DamageInTheWalkIsErrorsLeft) {
    if (const std::string missing = volume_test::WalkerMissing(); !missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    std::string out;
    const std::string file = m_tmp / "f.txt";
    ASSERT_TRUE(plat::testing::WriteFile(file, "in a folder"));
    const std::string vozdfs = Quote(refs1_fs_test::Vozdfs());
    ASSERT_EQ(RunShell(vozdfs + " mkdir " + Quote(m_image) + " /d 2>&1 && " + vozdfs + " put " +
                           Quote(m_image) + " " + Quote(file) + " /d/f.txt 2>&1",
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell("/usr/bin/python3 " + Quote(PokeScript()) + " " + Quote(m_image) +
                           " flip-page-of f.txt 2>&1",
                       &out),
              0)
        << out;
    const std::string before = plat::testing::Sha256Of(m_image);
    for (uint8_t fix : {0, 1}) {
        SCOPED_TRACE(fix);
        OptCheck options = {};
        options.fix = fix;
        const CheckRun run = Check(m_image, &options);
        EXPECT_EQ(run.result, api::kOk);
        EXPECT_EQ(uint64_t(run.info.Status), kCheckErrorsLeft);
        EXPECT_EQ(uint64_t(run.info.Directories), 1u);
        EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    }
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options o;
    o.create = false;
    testing_dev::FileDevice device(m_image, o);
    CHKDSK_INFO info = {};
    const Result r = CheckFs(refs1_fs_test::kRefs1TypeBit, svc.mm, svc.strings, &device, &clock,
                             &sink, nullptr, nullptr, "IMAGE", &info);
    EXPECT_EQ(r, api::kErrInconsistent);
    EXPECT_EQ(uint64_t(info.Status), kCheckErrorsLeft);
    EXPECT_EQ(CheckExitStatus(r, info), kCheckExitErrorsLeft);
}

}  // namespace
