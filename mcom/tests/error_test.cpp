/*
 * Pins down the error categories, Result and ThrowIfError by comparing codes, texts and log
 * entries with fixed expectations. The category and Result tests need no setup. The ThrowIfError
 * tests create a simulated machine first, throw through the helper Thrown, which hands the
 * exception's code back, and then read what was logged. Two environment variables shape that log,
 * so these tests set or clear the ones they depend on before throwing.
 */
#include "mcom/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "mach/mach.h"
#include "mcom/result.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace mcom {
namespace {

TEST(ErrorCategories, SingletonsWithTheirNamesAndStandardEquivalence) {
    // std::error_code compares categories by address, so a second instance of one would make equal
    // codes compare unequal.
    EXPECT_EQ(&mach::ErrorCategory(), &mach::ErrorCategory());
    EXPECT_EQ(&disk_arbitration::ErrorCategory(), &disk_arbitration::ErrorCategory());
    EXPECT_EQ(&SecurityCategory(), &SecurityCategory());
    EXPECT_STREQ(mach::ErrorCategory().name(), "mach");
    EXPECT_STREQ(disk_arbitration::ErrorCategory().name(), "mcom::disk_arbitration");
    EXPECT_STREQ(SecurityCategory().name(), "security");

    for (int code : {plat::KERN_INVALID_ARGUMENT, plat::MACH_SEND_INVALID_DEST,
                     plat::MACH_RCV_TIMED_OUT, plat::MIG_BAD_ID, 0x7777}) {
        EXPECT_EQ(std::error_code(code, mach::ErrorCategory()).message(),
                  plat::mach_error_string(code));
    }
    EXPECT_EQ(std::error_code(plat::MACH_SEND_INVALID_DEST, mach::ErrorCategory()).message(),
              "(ipc/send) invalid destination port");
    EXPECT_EQ(std::error_code(-67062, SecurityCategory()).message(),
              "code object is not signed at all");
    // The same value in two families is two different errors.
    EXPECT_NE(std::error_code(plat::KERN_INVALID_ARGUMENT, mach::ErrorCategory()),
              std::error_code(plat::KERN_INVALID_ARGUMENT, disk_arbitration::ErrorCategory()));
    // Default conditions stay the standard's: a code equals its own condition.
    std::error_code kern(plat::KERN_FAILURE, mach::ErrorCategory());
    EXPECT_EQ(kern, kern.default_error_condition());

    std::error_code generic(EACCES, std::generic_category());
    std::error_code system(EACCES, std::system_category());
    EXPECT_EQ(generic, std::errc::permission_denied);
    // The system category maps errno values to generic conditions, which is why this matches
    // although the code's category is not the generic one.
    EXPECT_EQ(system, std::errc::permission_denied);
}

TEST(Result, HoldsAValueOrTheFailure) {
    Result<std::string> good(std::string("disk2"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "disk2");
    EXPECT_FALSE(good.error());

    std::error_code code(ENOENT, std::system_category());
    Result<std::string> bad(code);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), code);
    try {
        (void)bad.value();
        // Reached only if value() returns, so a missing throw cannot pass unnoticed.
        ADD_FAILURE() << "the value of a failure throws";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), code);
    }
}

std::error_code Thrown(std::error_code code) {
    try {
        ThrowIfError(code);
    } catch (const std::system_error& e) {
        return e.code();
    }
    // Nothing was thrown; the zero code then differs from the nonzero codes the tests expect.
    return {};
}

TEST(ThrowIfError, LogsTheLineAtErrorLevelThenThrows) {
    plat::testing::TestMachine mac;
    ::unsetenv("SIMMAC_OS_LOG_LEVEL");
    plat::testing::ScopedEnv reveal("SIMMAC_OS_LOG_PRIVATE_DATA", "on");

    EXPECT_NO_THROW(ThrowIfError(std::error_code()));
    EXPECT_TRUE(plat::system_log::Entries().empty()) << "a zero code neither logs nor throws";

    std::error_code eacces(EACCES, std::generic_category());
    EXPECT_EQ(Thrown(eacces), eacces);
    std::error_code dest(plat::MACH_SEND_INVALID_DEST, mach::ErrorCategory());
    EXPECT_EQ(Thrown(dest), dest);

    auto entries = plat::system_log::Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "Error");
    // EACCES is 13, printed in decimal and hex; below, 268435459 is 0x10000000 + 3, hence
    // 0x10000003.
    EXPECT_EQ(entries[0].message, "error 13 (0xd): Permission denied");
    EXPECT_EQ(entries[1].message,
              "error 268435459 (0x10000003): (ipc/send) invalid destination port");
}

TEST(ThrowIfError, TheMessageIsPrivateAndAnOffLevelWritesNothing) {
    plat::testing::TestMachine mac;
    ::unsetenv("SIMMAC_OS_LOG_PRIVATE_DATA");
    std::error_code eacces(EACCES, std::generic_category());
    {
        plat::testing::ScopedEnv off("SIMMAC_OS_LOG_LEVEL", "off");
        EXPECT_EQ(Thrown(eacces), eacces);
        EXPECT_TRUE(plat::system_log::Entries().empty());
    }
    ::unsetenv("SIMMAC_OS_LOG_LEVEL");
    EXPECT_EQ(Thrown(eacces), eacces);
    // Number and hex stay readable and only the text is hidden. A single entry also shows that the
    // throw under the off level left none behind.
    EXPECT_EQ(plat::system_log::Messages("Error"),
              std::vector<std::string>{"error 13 (0xd): <private>"});
}

}  // namespace
}  // namespace mcom
