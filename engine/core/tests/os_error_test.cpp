#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, MapsTheTable) {
    struct Case {
        uint32_t error;
        uint32_t code;
    };
    const Case cases[] = {{EPERM, 0xA0001039},     {ENOENT, 0xA000100E}, {EBADF, 0xA0001001},
                          {EACCES, 0xA0001039},    {EBUSY, 0xA0001039},  {EEXIST, 0xA000100F},
                          {EINVAL, 0xA0001013},    {EROFS, 0xA000100C},  {ENOTEMPTY, 0xA0001021},
                          {EXDEV, 0xFFFFFFFF},     {EIO, 0xFFFFFFFF},    {0, 0xFFFFFFFF},
                          {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(core::MapUnixErrorToBaseError(c.error), c.code) << "errno " << c.error;
    }
}

}  // namespace
