// The engine reads and writes "layout.ini" in the working directory: the
// tests of this binary run in a temporary one, so that nothing lands in the
// build folder and no test sees another run's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/tools.h"

namespace {

class WorkDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        m_old = old;
        m_dir = std::make_unique<plat::testing::TempDir>();
        ASSERT_EQ(::chdir(m_dir->path().c_str()), 0);
    }
    void TearDown() override {
        if (!m_old.empty()) {
            EXPECT_EQ(::chdir(m_old.c_str()), 0);
        }
        m_dir.reset();
    }

private:
    std::string m_old;
    std::unique_ptr<plat::testing::TempDir> m_dir;
};

[[maybe_unused]] ::testing::Environment* const g_workDir =
    ::testing::AddGlobalTestEnvironment(new WorkDirEnvironment);

}  // namespace
