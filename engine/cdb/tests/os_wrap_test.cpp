#include "cdb/src/os_wrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cdb/src/os_wrap_private.h"
#include "fake_drive.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

std::u16string U(const char16_t* s) {
    return s;
}
const unsigned short* W(const std::u16string& s) {
    return reinterpret_cast<const unsigned short*>(s.c_str());
}

// Sets or removes an environment variable for the life of the object.
class Env {
public:
    Env(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had) {
            m_old = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Env() {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

TEST(OsWrapFiles, OpenReadWriteSeekAndSize) {
    TempDir dir;
    const std::string path = dir / "f.bin";
    _CDB_FILE_HANDLE f{};
    EXPECT_EQ(OsWrap_CreateFile(&f, path.c_str(), 1), ENOENT);
    EXPECT_EQ(f.descriptor, -1);

    ASSERT_EQ(OsWrap_CreateFileEx(&f, path.c_str(), 2, 1, 1), 0);
    EXPECT_STREQ(f.path, path.c_str());
    std::string data(5000, 'x');
    data[4999] = 'z';
    EXPECT_EQ(OsWrap_WriteFile(&f, data.data(), 5000), 0);
    // 6 GiB given as two halves: the file becomes sparse up there.
    unsigned int high = 1;
    ASSERT_EQ(OsWrap_SetFilePointer(&f, 0x80000000u, &high), 0);
    EXPECT_EQ(::lseek(f.descriptor, 0, SEEK_CUR), 6LL << 30);
    EXPECT_EQ(OsWrap_WriteFile(&f, "!", 1), 0);
    EXPECT_EQ(OsWrap_DestroyFile(&f), 0);

    unsigned int h = 9, l = 9, blocks = 9;
    ASSERT_EQ(OsWrap_GetFileSize(path.c_str(), 2048, &h, &l, &blocks), 0);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(l, 0x80000001u);
    EXPECT_EQ(blocks, static_cast<unsigned int>(((6ULL << 30) + 1) / 2048));
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    ASSERT_EQ(OsWrap_GetFileSize(path.c_str(), 2048, &h, &l, &blocks), 0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(l, 5000u);
    EXPECT_EQ(blocks, 2u);

    ASSERT_EQ(OsWrap_CreateFile(&f, path.c_str(), 1), 0);
    char buffer[6000] = {};
    unsigned int zero = 0;
    ASSERT_EQ(OsWrap_SetFilePointer(&f, 4999, &zero), 0);
    EXPECT_EQ(OsWrap_ReadFile(&f, buffer, 1), 0);
    EXPECT_EQ(buffer[0], 'z');
    ASSERT_EQ(OsWrap_SetFilePointer(&f, 0, nullptr), 0);
    // Fewer bytes than asked: 34, with what there was left in the buffer.
    EXPECT_EQ(OsWrap_ReadFile(&f, buffer, sizeof buffer), 34);
    EXPECT_EQ(buffer[4999], 'z');
    EXPECT_EQ(OsWrap_WriteFile(&f, "x", 1), EBADF);  // opened read-only
    EXPECT_EQ(OsWrap_DestroyFile(&f), 0);
    EXPECT_EQ(OsWrap_DeleteFile(path.c_str()), 0);
    EXPECT_EQ(OsWrap_DeleteFile(path.c_str()), ENOENT);
}

TEST(OsWrapFiles, DebugTextsGoOnlyToThePrinter) {
    struct stat before {};
    const bool existed = ::lstat("/tmp/cdb.log", &before) == 0;
    fake::ClearLog();
    ASSERT_EQ(OsWrap_Init(fake::Printer), 0);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 1);
    EXPECT_EQ(OsWrap_OutputDebugString("line %s\n"), 0);
    EXPECT_EQ(fake::Log(), "line %s\n");  // passed on as it is, not as a format
    EXPECT_EQ(OsWrap_Done(), 0);
    EXPECT_EQ(OsWrap_GetIsInitialized(), 0);
    EXPECT_EQ(OsWrap_OutputDebugString("dropped\n"), 0);
    EXPECT_EQ(fake::Log(), "line %s\n");
    struct stat after {};
    if (!existed) {
        EXPECT_NE(::lstat("/tmp/cdb.log", &after), 0);
    } else {
        ASSERT_EQ(::lstat("/tmp/cdb.log", &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST(OsWrapDevices, TheStandInHasNoDeviceAndFailsEveryCommand) {
    _CDB_DEVICE_HANDLE d{7, 1, 2};
    EXPECT_EQ(OsWrap_CreateDevice(&d, 0), 2);
    EXPECT_EQ(d.descriptor, -1);
    EXPECT_EQ(d.word1, 0u);
    const unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char sense[32];
    unsigned char data[36];
    for (unsigned int senseLength : {32u, 31u, 0u}) {
        unsigned char initiator = 9, target = 9;
        EXPECT_EQ(
            OsWrap_ExecuteCDB(&d, cdb, 6, sense, senseLength, data, 36, &initiator, &target, 0), 22)
            << senseLength;
        EXPECT_EQ(initiator, 0);
        EXPECT_EQ(target, 0);
    }
    EXPECT_EQ(OsWrap_DestroyDevice(&d), 0);
    EXPECT_EQ(OsWrap_GetDiskFreeSpace("/", 0), 22);
    EXPECT_EQ(OsWrap_GetDiskFreeSpace("/", 1), 22);
    EXPECT_EQ(OsWrap_GetAddress(), nullptr);
}

TEST(OsWrapStrings, WideHelpers) {
    unsigned short out[32];
    const std::u16string abc = U(u"abc");

    struct Sized {
        unsigned int n;
        unsigned int result;
        std::u16string written;  // big-endian units
    };
    const Sized sized[] = {
        {2, 3, U(u"\x6100\x6200")},
        {3, 3, U(u"\x6100\x6200\x6300")},
        {10, 3, U(u"\x6100\x6200\x6300")},
        {0, 1, U(u"")},
    };
    for (const Sized& c : sized) {
        std::fill(std::begin(out), std::end(out), 0xEEEE);
        EXPECT_EQ(OsWrap_WideStringSizedReversedCopy(out, W(abc), c.n), c.result) << c.n;
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), c.written) << c.n;
    }
    EXPECT_EQ(OsWrap_WideStringSizedReversedCopy(out, W(U(u"")), 5), 0u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(OsWrap_WideStringReversedCopy(out, W(abc)), 3u);
    EXPECT_EQ(out[2], 0x6300);

    // Sized copy: n units at most, then always a terminator.
    std::fill(std::begin(out), std::end(out), 0xEEEE);
    OsWrap_WideStringSizedCopy(out, W(abc), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), U(u"ab"));
    OsWrap_WideStringSizedCopy(out, W(abc), 0);
    EXPECT_EQ(out[0], 0);
    OsWrap_WideStringCopy(out, W(abc));
    EXPECT_EQ(OsWrap_WideStringLength(out), 3u);
    EXPECT_EQ(OsWrap_WideStringLength(nullptr), 0u);

    EXPECT_EQ(OsWrap_StringToSizedWideString(out, "AB\xE9", 8), 3u);
    EXPECT_EQ(out[0], 0x4100);
    EXPECT_EQ(out[2], 0xE900);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(OsWrap_StringToSizedWideString(out, "ABC", 2), 3u);

    std::fill(std::begin(out), std::end(out), 0xEEEE);
    OsWrap_FillWideString(out, u' ', 15);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(out[i], 0x2000);
    }
    EXPECT_EQ(out[15], 0);
    OsWrap_FillWideString(out, u' ', -3);
    EXPECT_EQ(out[0], 0);

    struct Compare {
        const char16_t* a;
        const char16_t* b;
        int sign;
    };
    const Compare compares[] = {
        {u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"\xFFFF", u"a", 1},
        {u"ab", u"abc", -1}, {nullptr, u"a", -1},  {u"a", nullptr, 1},
    };
    for (const Compare& c : compares) {
        int r = OsWrap_WideStringCompare(reinterpret_cast<const unsigned short*>(c.a),
                                         reinterpret_cast<const unsigned short*>(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }

    char d[32];
    OsWrap_WideStringToDString(d, W(U(u"a-b.c;1 \x00E9Z_9")));
    EXPECT_STREQ(d, "a_b.c;1__Z_9");
    OsWrap_DStringToWideString(out, "x-Y.1;");
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), U(u"x_Y.1;"));

    char narrow[8] = {};
    OsWrap_StringSizedCopy(narrow, "abcdefgh", 4);
    EXPECT_EQ(std::string(narrow, 5), std::string("abcd\0", 5));
    char up[] = "abc-x\xE9";
    EXPECT_STREQ(OsWrap_StringUpRegister(up), "ABC-X\xE9");
    EXPECT_EQ(OsWrap_StringUpRegister(nullptr), nullptr);

    char guid[128];
    OsWrap_FormatGUID(guid, sizeof guid, "CDB", 0xAB);
    EXPECT_EQ(std::string(guid).substr(0, 13), "CDB-000000AB-");
    EXPECT_EQ(std::strlen(guid), 21u);
    char small[8];
    OsWrap_FormatGUID(small, sizeof small, "CDB", 1);
    EXPECT_EQ(std::string(small, 8), "CDB-0000");  // cut, not terminated
}

TEST(OsWrapLocale, CodeSetOfTheProcessLocale) {
    char set[64];
    {
        Env all("LC_ALL", "de_DE.ISO8859-1");
        ASSERT_EQ(GetLocaleName(set, sizeof set), 0);
        EXPECT_STREQ(set, "ISO8859-1");
    }
    {
        Env all("LC_ALL", "C");
        Env ctype("LC_CTYPE", "en_US.UTF-8");
        ASSERT_EQ(GetLocaleName(set, sizeof set), 0);
        EXPECT_STREQ(set, "UTF-8");
    }
    {
        Env all("LC_ALL", nullptr);
        Env ctype("LC_CTYPE", "");
        Env lang("LANG", "C");
        ASSERT_EQ(GetLocaleName(set, sizeof set), 0);
        EXPECT_STREQ(set, "C");
    }
    {
        Env all("LC_ALL", nullptr);
        Env ctype("LC_CTYPE", nullptr);
        Env lang("LANG", nullptr);
        EXPECT_EQ(GetLocaleName(set, sizeof set), EINVAL);
        char out[256] = {};
        EXPECT_EQ(OsWrap_WideStringToString(out, W(U(u"a"))), EINVAL);
        unsigned short wide[258];
        EXPECT_EQ(OsWrap_StringToWideString(wide, "a"), EINVAL);
    }
}

std::string Python() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The bytes python3's codecs make of the text (its UTF-8 form given), as hex;
// "error" when they cannot encode it.
std::string PythonEncode(const std::string& utf8, const char* codec) {
    std::string hex;
    for (unsigned char c : utf8) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::string out;
    const std::string script =
        "import sys\ntry:\n print('=' + bytes.fromhex(sys.argv[1])"
        ".decode('utf-8').encode(sys.argv[2]).hex())\nexcept Exception:\n"
        " print('error')\n";
    plat::testing::RunShellStdout(Python() + " -c " + plat::testing::Quote(script) + " " +
                                      plat::testing::Quote(hex) + " " + codec,
                                  &out);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

std::string Hex(const char* s) {
    std::string hex;
    for (; *s; ++s) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*s));
        hex += b;
    }
    return hex;
}

TEST(OsWrapLocale, ConversionsAgreeWithPythonCodecs) {
    ORV_REQUIRE_TOOL("python3");
    struct Case {
        const char* locale;
        const char* codec;
        const char16_t* text;
        const char* utf8;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "utf-8",
         u"Gr\x00FC\x00DF"
         u"e \x20AC \x65E5\x672C",
         "Grüße € 日本"},
        {"en_US.UTF-8", "utf-8", u"\xD83D\xDE00 emoji", "😀 emoji"},
        {"de_DE.ISO8859-1", "iso8859-1",
         u"Gr\x00FC\x00DF"
         u"e \x00C5\x00E9",
         "Grüße Åé"},
        {"de_DE.ISO8859-1", "iso8859-1", u"euro \x20AC", "euro €"},
        {"en_US.UTF-8", "utf-8", u"", ""},
    };
    fake::ClearLog();
    ASSERT_EQ(OsWrap_Init(fake::Printer), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        Env all("LC_ALL", c.locale);
        const std::string answer = PythonEncode(c.utf8, c.codec);
        ASSERT_TRUE(answer == "error" || answer.rfind('=', 0) == 0) << answer;
        const std::string expected = answer == "error" ? answer : answer.substr(1);
        char out[256] = {};
        const std::u16string text = c.text;
        int status = OsWrap_WideStringToString(out, W(text));
        if (expected == "error") {
            EXPECT_EQ(status, EILSEQ);
            EXPECT_NE(fake::Log().find("OsWrap_WideStringToString() : iconv("), std::string::npos);
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Hex(out), expected);
        // And back.
        unsigned short wide[258];
        std::fill(std::begin(wide), std::end(wide), 0xEEEE);
        ASSERT_EQ(OsWrap_StringToWideString(wide, out), 0);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide)), text);
    }
    OsWrap_Done();
}

TEST(OsWrapLocale, WidePathsOpenTheirLocaleName) {
    TempDir dir;
    Env all("LC_ALL", "en_US.UTF-8");
    const std::string name = dir / "d\xC3\xA9j\xC3\xA0.iso";
    std::u16string wide;
    for (char c : dir.path() + "/") {
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    wide += u"d\x00E9j\x00E0.iso";
    _CDB_FILE_HANDLE f{};
    ASSERT_EQ(OsWrap_CreateFileW(&f, W(wide), 2), 0);
    EXPECT_STREQ(f.path, name.c_str());
    OsWrap_DestroyFile(&f);
    EXPECT_EQ(::access(name.c_str(), F_OK), 0);
    // A path longer than 255 bytes once converted is refused.
    std::u16string longPath = wide + std::u16string(300, u'x');
    EXPECT_EQ(OsWrap_CreateFileW(&f, W(longPath), 2), E2BIG);
    EXPECT_EQ(f.descriptor, -1);
}

TEST(OsWrapEvents, EventCountsToOneSemaphoreCountsAll) {
    _CDB_EVENT_HANDLE e{}, s{};
    ASSERT_EQ(OsWrap_CreateEvent(&e), 0);
    ASSERT_EQ(OsWrap_CreateSemaphore(&s), 0);
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    EXPECT_EQ(OsWrap_PeekCount(&e), 1);
    EXPECT_EQ(OsWrap_WaitEvent(&e), 0);
    EXPECT_EQ(OsWrap_PeekCount(&e), 0);
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    EXPECT_EQ(OsWrap_ResetEvent(&e), 0);
    EXPECT_EQ(OsWrap_PeekCount(&e), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(OsWrap_SignalSemaphore(&s), 0);
    }
    EXPECT_EQ(OsWrap_PeekCount(&s), 3);
    EXPECT_EQ(OsWrap_WaitSemaphore(&s), 0);
    EXPECT_EQ(OsWrap_PeekCount(&s), 2);
    EXPECT_EQ(OsWrap_DestroyEvent(&e), 0);
    EXPECT_EQ(OsWrap_DestroySemaphore(&s), 0);
    EXPECT_EQ(e.semaphore, nullptr);
    EXPECT_EQ(OsWrap_SetEvent(&e), EINVAL);
    EXPECT_EQ(OsWrap_WaitSemaphore(&s), EINVAL);
    EXPECT_EQ(OsWrap_PeekCount(&e), -1);
}

// Waits until `value` holds at least `n`, yielding.
void AwaitAtLeast(const std::atomic<int>& value, int n) {
    while (value.load() < n) {
        std::this_thread::yield();
    }
}

TEST(OsWrapThreads, EventSetTwiceWakesOneWaiter) {
    _CDB_EVENT_HANDLE e{};
    ASSERT_EQ(OsWrap_CreateEvent(&e), 0);
    // Both sets before anyone waits, so that no waiter can take the first
    // between them: the second finds the event set.
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    EXPECT_EQ(OsWrap_PeekCount(&e), 1);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(OsWrap_WaitEvent(&e), 0);
            ++woken;
        });
    }
    AwaitAtLeast(woken, 1);
    // Nothing is left for the other waiter: a third set is needed, and then
    // nothing remains (two counted sets would leave one here).
    EXPECT_EQ(OsWrap_SetEvent(&e), 0);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(OsWrap_PeekCount(&e), 0);
    OsWrap_DestroyEvent(&e);
}

TEST(OsWrapThreads, SemaphoreSignalledTwiceWakesTwoWaiters) {
    _CDB_EVENT_HANDLE s{};
    ASSERT_EQ(OsWrap_CreateSemaphore(&s), 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            EXPECT_EQ(OsWrap_WaitSemaphore(&s), 0);
            ++woken;
        });
    }
    EXPECT_EQ(OsWrap_SignalSemaphore(&s), 0);
    EXPECT_EQ(OsWrap_SignalSemaphore(&s), 0);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(OsWrap_PeekCount(&s), 0);
    OsWrap_DestroySemaphore(&s);
}

void* Worker(void* argument) {
    auto* lockAndValue = static_cast<std::pair<_CDB_CRITICAL_SECTION*, int*>*>(argument);
    for (int i = 0; i < 1000; ++i) {
        OsWrap_EnterCriticalSection(lockAndValue->first);
        ++*lockAndValue->second;
        OsWrap_LeaveCriticalSection(lockAndValue->first);
    }
    return nullptr;
}

TEST(OsWrapThreads, CreatedThreadsAreKeptAndJoined) {
    _CDB_CRITICAL_SECTION lock;
    ASSERT_EQ(OsWrap_CreateCriticalSection(&lock), 0);
    int value = 0;
    std::pair<_CDB_CRITICAL_SECTION*, int*> arg{&lock, &value};
    _CDB_THREAD_HANDLE threads[2];
    for (auto& t : threads) {
        ASSERT_EQ(OsWrap_CreateThread(&t, Worker, &arg), 0);
        EXPECT_EQ(t.running, 1);
    }
    for (auto& t : threads) {
        EXPECT_EQ(OsWrap_JoinThread(&t), 0);
        EXPECT_EQ(t.running, 0);
        EXPECT_EQ(OsWrap_JoinThread(&t), 0);  // joined already: nothing to wait for
    }
    EXPECT_EQ(value, 2000);
    EXPECT_EQ(OsWrap_DestroyCriticalSection(&lock), 0);
    EXPECT_EQ(OsWrap_CreateThread(nullptr, Worker, &arg), EINVAL);
}

}  // namespace
