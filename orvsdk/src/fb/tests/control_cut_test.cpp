// The settings check of a new backup cut after its k-th change, for every
// k: nothing outside the archive folder changes, the task file is absent,
// empty or whole (never a part of its lines), and a later uncut run over
// what the cut left completes with the whole task file.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "fb/fb_unix.h"
#include "posix_test_kit.h"

namespace {

using namespace FB;  // NOLINT
using fbtest::Sh;
using fbtest::ShOut;
using fbtest::TreeDigest;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::TempDir;

uint64_t g_changes = 0;
uint64_t g_cutAt = 0;

void CountChange() {
    if (++g_changes == g_cutAt) {
        _exit(86);
    }
}

const StringList kConstraints = {"/srv/data/", "/home/ann/", "/home/ann/notes.txt", "/etc/hosts"};
const char kTaskBytes[] =
    "/etc/hosts <I>*.txt;*.doc</I> <E>tmp/</E>\r\n"
    "/home/ann/ <I>*.txt;*.doc</I> <E>tmp/</E>\r\n"
    "/srv/data/ <I>*.txt;*.doc</I> <E>tmp/</E>\r\n";

struct Scenario {
    const char* name;
    const char* archive;  // below the temp folder
    const char* parent;   // a sector archive below it, or empty
};

uint32_t RunCheck(const std::string& root, const Scenario& s, String* path) {
    CSmartPtr<IPropertyBag> bag;
    if (CreatePropertyBag(&bag) != 0) {
        return api::kFbNoMemory;
    }
    bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(root + "/" + s.archive)));
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(kConstraints));
    bag->Write(FB_PROPERTY_INCLUDE_MASK, Variant("*.txt;*.doc"));
    bag->Write(FB_PROPERTY_EXCLUDE_MASK, Variant("tmp/"));
    if (*s.parent != 0) {
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(root + "/" + s.parent)));
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(1u));
        // A fixed folder name, so that the uncut run finds what the cut left.
        bag->Write(FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY, Variant("DIFF1"));
    }
    CPropertyController controller(CPropertyController::kModeCreate);
    const uint32_t rc = controller.ValidateSettings(bag, nullptr);
    CSmartPtr<IPropertyBag> out;
    controller.GetPropertyBag(&out);
    if (out && path) {
        *path = out->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    }
    return rc;
}

TEST(ControlCut, NewBackupCutAfterEveryChange) {
    const Scenario scenarios[] = {
        {"a new task folder", "arc/x/b", ""},
        {"a differential beside a sector archive", "arc/out", "keep/disk.arc"},
    };
    for (const Scenario& s : scenarios) {
        TempDir t;
        Sh("mkdir -p " + Quote(t / "keep") + " && head -c 3000 /dev/urandom > " +
           Quote(t / "keep/disk.arc") + " && printf mine > " + Quote(t / "keep/other"));
        const std::string keepDigest = TreeDigest(t / "keep");
        const std::string taskFile =
            t / (std::string(s.archive) + (*s.parent ? "/DIFF1" : "") + "/task_file.vft");

        bool finished = false;
        uint64_t k = 1;
        for (; k < 100 && !finished; ++k) {
            Sh("rm -rf " + Quote(t / "arc"));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                g_cutAt = k;
                SetUnixChangeHook(&CountChange);
                _exit(RunCheck(t.path(), s, nullptr) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == 86) << s.name << ", cut after " << k << ": " << code;
            finished = code == 0;

            EXPECT_EQ(TreeDigest(t / "keep"), keepDigest) << s.name << ", cut after " << k;
            const std::string got =
                ShOut("test -e " + Quote(taskFile) + " && echo there || echo absent") == "there"
                    ? ReadFile(taskFile)
                    : std::string();
            EXPECT_TRUE(got.empty() || got == kTaskBytes)
                << s.name << ", cut after " << k << ": " << got;

            // What the cut left does not stop the next run, which ends with
            // the whole task file.
            String path;
            EXPECT_EQ(RunCheck(t.path(), s, &path), 0u) << s.name << ", cut after " << k;
            EXPECT_EQ(ReadFile(taskFile), kTaskBytes) << s.name << ", cut after " << k;
            EXPECT_TRUE(path.startsWith(String(FBPathGetParentPath(taskFile) + "FL")))
                << s.name << ", cut after " << k << ": " << path;
        }
        ASSERT_TRUE(finished) << s.name << ": the run never completed";
        // Folders, the task file's creation and its write were all cut.
        EXPECT_GE(k, 4u) << s.name;
    }
}

}  // namespace
