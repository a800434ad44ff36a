/*
 * Checks the text an annotated format renders to, which levels write under each
 * SIMMAC_OS_LOG_LEVEL setting, and the lines that end up in the system log. The rendering cases
 * call os_log_detail::Render through a variadic wrapper. The other two tests set up a TestMachine,
 * log through the macros and read the result back with system_log. Both put SIMMAC_OS_LOG_LEVEL
 * into a known state before logging, as a value from outside would change what is written.
 */
#include "syslog/os_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>

#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace plat {
namespace {

// Turns a plain argument list into the va_list that os_log_detail::Render takes, so that a case
// fits in one expression.
std::string Render(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = os_log_detail::Render(format, args);
    va_end(args);
    return out;
}

TEST(OsLog, PrivacyAndAnnotations) {
    const char bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminating NUL
    int seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    // Each got is rendered while the array is built, before any comparison. In the "%*d|%-*d|"
    // case the widths come from the arguments: 4 pads 1 to "   1", and 3 pads 2 on the right to "2
    // ".
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {Render("path %s", "/Users/me/secret"), "path <private>"},
        {Render("disk %{public}s", "disk2s1"), "disk disk2s1"},
        {Render("%{private}s", "x"), "<private>"},
        {Render("code %d", 13), "code 13"},
        {Render("code %{private}d", 13), "code <private>"},
        {Render("%{darwin.errno}d", EACCES), "[13: Permission denied]"},
        {Render("%{bool}d %{BOOL}d", 1, 0), "true NO"},
        {Render("%@", number), "<private>"},
        {Render("%{public}@", number), "7"},
        // A private argument still takes its place in the argument list.
        {Render("%s then %d then %{public}s", "hidden", 42, "shown"),
         "<private> then 42 then shown"},
        {Render("[%5d|%-4x|%08.3f|%%|%lld|%zu|%c]", 7, 0xabu, 3.14159, -5ll, size_t(9), 'z'),
         "[    7|ab  |0003.142|%|-5|9|z]"},
        {Render("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
        // The precision bounds the read of a text without a NUL.
        {Render("%{public}.*s", 3, bytes), "abc"},
        {Render("%{public}s", static_cast<const char*>(nullptr)), "(null)"},
        {Render("error %d (0x%x): %s", 13, 13u, "Permission denied"), "error 13 (0xd): <private>"},
        {Render("open %{public"), "open %{public"},
        {Render("tail %"), "tail %"},
        // An unknown conversion takes no argument, not even for its '*'.
        {Render("%*y then %d", 77), "%*y then 77"},
    };
    // EXPECT rather than ASSERT, so that one wrong case does not hide those after it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
    // CFNumberCreate hands its caller a reference, which is given up once no case needs the
    // number.
    CFRelease(number);
}

TEST(OsLog, LevelsDecideWhatReachesTheSystemLog) {
    testing::TestMachine mac;
    struct Case {
        const char* setting;  // SIMMAC_OS_LOG_LEVEL, null when unset
        bool debug, info, dflt, error, fault;
    } cases[] = {
        {nullptr, false, false, true, true, true},  {"info", false, true, true, true, true},
        {"debug", true, true, true, true, true},    {"error", false, false, false, true, true},
        {"off", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Declared outside the branch so that the ScopedEnv lives through all the checks of this
        // pass.
        std::unique_ptr<testing::ScopedEnv> env;
        if (c.setting) {
            env = std::make_unique<testing::ScopedEnv>("SIMMAC_OS_LOG_LEVEL", c.setting);
        } else {
            ::unsetenv("SIMMAC_OS_LOG_LEVEL");
        }
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        EXPECT_EQ(os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_DEBUG), c.debug);
        EXPECT_EQ(os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_INFO), c.info);
        EXPECT_EQ(os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_DEFAULT), c.dflt);
        EXPECT_EQ(os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_ERROR), c.error);
        EXPECT_EQ(os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_FAULT), c.fault);

        // The passes share one machine and its log, so each counts only the lines it adds.
        size_t before = system_log::Entries().size();
        os_log_debug(OS_LOG_DEFAULT, "d");
        os_log_info(OS_LOG_DEFAULT, "i");
        os_log(OS_LOG_DEFAULT, "n");
        os_log_error(OS_LOG_DEFAULT, "e");
        os_log_fault(OS_LOG_DEFAULT, "f");
        size_t written = system_log::Entries().size() - before;
        // The flags add up as 0 or 1: for "info" that is 0 + 1 + 1 + 1 + 1, four lines out of five
        // calls.
        EXPECT_EQ(written, size_t(c.debug + c.info + c.dflt + c.error + c.fault))
            << "a level that is off writes nothing";
    }
}

TEST(OsLog, LinesInTheSystemLog) {
    testing::TestMachine mac;
    ::unsetenv("SIMMAC_OS_LOG_LEVEL");
    // A known value other than zero, so that a change made by the logging call shows.
    errno = EIO;
    os_log_error(OS_LOG_DEFAULT, "did remove directory %s of %{public}s", "/Users/me/tmp",
                 "disk3s2");
    EXPECT_EQ(errno, EIO) << "logging leaves errno alone";
    os_log(os_log_create("com.example.app", "KaConnection"), "reply %{public}d", 307);
    // Compares the pointers: the same pair has to give the very same handle.
    EXPECT_EQ(os_log_create("com.example.app", "KaConnection"),
              os_log_create("com.example.app", "KaConnection"));

    auto entries = system_log::Entries();
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "Error");
    EXPECT_EQ(entries[0].message, "did remove directory <private> of disk3s2");
    // Searches the raw file, so that the path would be found in any part of a line, not just in a
    // parsed message.
    EXPECT_EQ(mac.ReadFile("run/system.log").find("/Users/me/tmp"), std::string::npos)
        << "a private argument never reaches the file";
    EXPECT_EQ(entries[1].level, "Notice");
    EXPECT_EQ(entries[1].message, "[com.example.app:KaConnection] reply 307");

    // Set only now, since the checks above expect "<private>".
    testing::ScopedEnv reveal("SIMMAC_OS_LOG_PRIVATE_DATA", "on");
    os_log(OS_LOG_DEFAULT, "path %s", "/Users/me/tmp");
    // The "reply 307" line is a Notice too, so the last one is the line just written.
    EXPECT_EQ(system_log::Messages("Notice").back(), "path /Users/me/tmp");
}

}  // namespace
}  // namespace plat
