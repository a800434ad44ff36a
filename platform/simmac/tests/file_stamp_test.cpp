#include "simmac/file_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/tools.h"

namespace plat::simmac {
namespace {

using testing::Quote;
using testing::RunShell;

class FileStampTest : public ::testing::Test {
protected:
    void Shell(const std::string& command) {
        std::string out;
        ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && " + command, &out), 0)
            << command << out;
    }

    testing::TempDir m_dir;
};

TEST_F(FileStampTest, AStampSettlesOnceItsTickHasPassed) {
    Shell("printf abc > f");
    auto stamp = StampOf(m_dir / "f");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 3);
    EXPECT_FALSE(StampOf(m_dir / "none"));

    // Times of the last change and of the look that trusts it, in ns.
    const int64_t s = 1000000000;
    stamp->modified = 100 * s + 5000;
    stamp->changed = 100 * s + 7000;
    EXPECT_FALSE(Settled(*stamp, 100 * s + 7000));
    EXPECT_FALSE(Settled(*stamp, 100 * s + 7000 + 1000000));
    EXPECT_TRUE(Settled(*stamp, 100 * s + 7000 + s / 2));
    stamp->modified = 100 * s + s / 2 + 7000;
    EXPECT_FALSE(Settled(*stamp, 100 * s + s / 2)) << "the later of the two times counts";
    // Whole seconds on both: a file system with coarse times, two seconds.
    stamp->modified = stamp->changed = 100 * s;
    EXPECT_FALSE(Settled(*stamp, 101 * s + s / 2));
    EXPECT_TRUE(Settled(*stamp, 102 * s + 1));
}

// Bytes given again from a settled stamp, never after another process
// rewrote them, whether long after the last read or straight after it.
TEST_F(FileStampTest, RepeatedReadsSeeEveryRewrite) {
    const std::string path = m_dir / "f";
    Shell("printf '0123456789' > f");
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "long after the last read" : "straight after it");
        for (char c : std::string("abcd")) {
            if (wait) {
                ::usleep(100 * 1000);
            }
            Shell(std::string("printf ") + c + " | dd of=f bs=1 seek=4 conv=notrunc status=none");
            auto bytes = ReadBytes(path, 3, 3);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, std::string("3") + c + "5");
            EXPECT_EQ(ReadBytes(path, 3, 3), bytes);
        }
    }
    Shell("mv f g && printf 'xyz' > f");
    EXPECT_FALSE(ReadBytes(path, 3, 3)) << "the file is shorter now";
    EXPECT_EQ(ReadBytes(path, 0, 3), "xyz");
    EXPECT_EQ(ReadBytes(m_dir / "g", 3, 3), "3d5");
    EXPECT_FALSE(ReadBytes(m_dir / "none", 0, 1));
}

}  // namespace
}  // namespace plat::simmac
