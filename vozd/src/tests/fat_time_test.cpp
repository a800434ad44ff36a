/*
 * Checks the conversion between packed FAT stamps and engine time, a count of 100-ns steps since
 * 1601, in both directions, along with the validation of stamp fields. Three tests let python3
 * compute the expected values: RunPython runs a shared prelude plus the test's own script and
 * returns rows of numbers to compare. Others use hand-picked limits, and the last one reads stamps
 * that mtools wrote into a FAT image. Throughout, a bias is the minutes added to local time to get
 * UTC, while an offset byte with its top bit set counts signed quarter hours the other way.
 */
#include "vozd/src/fat_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::FatTs2VOZD;
using VOZD::IsValidTimeStamp;
using VOZD::kFatEpoch;
using VOZD::VOZD2FatTs;

// One second in engine time: 10,000,000 steps of 100 ns.
constexpr uint64_t kSecond = 10000000;

// Packs the fields without checking or masking them, so tests can build invalid stamps as long as
// each value fits its bits. Stamp(1980, 1, 1) is 1 << 21 | 1 << 16 = 0x00210000. Seconds are
// halved, so 58 and 59 both store 29. A year before 1980 would wrap around.
constexpr uint32_t Stamp(uint32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0,
                         uint32_t s = 0) {
    return (y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 | s / 2;
}

// Runs a python3 script and gives its output lines split into numbers.
std::vector<std::vector<int64_t>> RunPython(const std::string& script) {
    TempDir dir;
    const std::string path = dir / "gen.py";
    EXPECT_TRUE(WriteFile(path, script));
    std::string out;
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that has a
    // result. After a failure the rows come back short or empty, and the callers' size checks stop
    // the test.
    EXPECT_EQ(RunShellStdout("python3 " + Quote(path), &out), 0) << out;
    std::vector<std::vector<int64_t>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<int64_t> row;
        // Stops at the first word that is not a number, so a stray message gives a short or empty
        // row, not a wrong value.
        for (int64_t v; words >> v;) {
            row.push_back(v);
        }
        if (!row.empty()) {
            rows.push_back(row);
        }
    }
    return rows;
}

// Shared by the scripts: engine time of a naive UTC datetime, and the packed
// stamp of a local one.
const char* const kPyCommon = R"PY(
import calendar, datetime as dt, random
E = dt.datetime(1601, 1, 1)
FIRST = dt.datetime(1980, 1, 1)
LAST = dt.datetime(2107, 12, 31, 23, 59, 58)
def count(d):
    return (d - E) // dt.timedelta(microseconds=1) * 10
def pack(d):
    return ((d.year - 1980) << 25 | d.month << 21 | d.day << 16 | d.hour << 11 |
            d.minute << 5 | d.second // 2)
def offset_minutes(off):
    q = off & 0x7F
    return 15 * (q - 128 if q & 0x40 else q)
rng = random.Random(2107)
)PY";

// Every day from 1980 to 2107 at some time of day, every month's last two
// seconds, with 10-ms values, UTC offsets and biases: python's datetime gives
// the engine time; both directions must agree with it.
TEST(FatTime, EveryDayMatchesPythonBothWays) {
    ORV_REQUIRE_TOOL("python3");
    // Ten offsets and seven biases are cycled with the case index; as 10 and 7 share no factor,
    // all 70 pairs occur. Offsets without the top bit leave the bias in force: 0x84 means 4
    // quarters, +60 minutes, while 0x00 falls back to the bias.
    const auto rows = RunPython(std::string(kPyCommon) + R"PY(
offs = [0x00, 0x80, 0x84, 0xFC, 0xBF, 0xC0, 0x81, 0xFF, 0xB8, 0xD0]
biases = [0, -60, 120, 330, -720, 840, -45]
cases = []
d = FIRST
while d.year < 2108:
    cases.append((d.replace(hour=rng.randrange(24), minute=rng.randrange(60),
                            second=rng.randrange(0, 60, 2)), rng.randrange(200)))
    if (d + dt.timedelta(days=1)).day == 1:
        cases.append((d.replace(hour=23, minute=59, second=58), 199))
        cases.append((d.replace(hour=23, minute=59, second=58), 0))
    d += dt.timedelta(days=1)
for i, (d, cs) in enumerate(cases):
    off, bias = offs[i % len(offs)], biases[i % len(biases)]
    local = d + dt.timedelta(milliseconds=10 * cs)
    utc = local - dt.timedelta(minutes=offset_minutes(off)) if off & 0x80 else \
          local + dt.timedelta(minutes=bias)
    print(pack(d), cs, off, bias, count(utc))
# The range ends pushed outside 1980..2107 by an offset or a bias.
for d, cs, off, bias in [(FIRST, 0, 0x84, 0), (FIRST, 0, 0x00, -600),
                         (LAST, 199, 0xC0, 0), (LAST, 199, 0x00, 960)]:
    local = d + dt.timedelta(milliseconds=10 * cs)
    utc = local - dt.timedelta(minutes=offset_minutes(off)) if off & 0x80 else \
          local + dt.timedelta(minutes=bias)
    print(pack(d), cs, off, bias, count(utc))
)PY");
    // The 128 years have 46751 days, and month ends add more rows, so a script that stopped early
    // cannot pass.
    ASSERT_GT(rows.size(), 46000u);
    int failures = 0;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 5u);
        const auto packed = static_cast<uint32_t>(r[0]);
        const auto cs = static_cast<uint8_t>(r[1]);
        const auto off = static_cast<uint8_t>(r[2]);
        const auto bias = static_cast<int32_t>(r[3]);
        const auto expected = static_cast<uint64_t>(r[4]);
        EXPECT_TRUE(IsValidTimeStamp(packed, cs)) << std::hex << packed;
        EXPECT_EQ(FatTs2VOZD(packed, cs, off, bias), expected)
            << std::hex << "stamp " << packed << std::dec << " cs " << int(cs) << " off "
            << int(off) << " bias " << bias;
        // Back to local time with the bias the offset stands for.
        int32_t back = bias;
        // An offset is local time minus UTC and a bias is UTC minus local time, hence the minus
        // sign. Seven bits are sign-extended by hand: 0xFC gives 124 - 128 = -4 quarters, which is
        // a bias of +60.
        if (off & 0x80) {
            int32_t q = off & 0x7F;
            back = -15 * (q & 0x40 ? q - 128 : q);
        }
        // 0xEE is 238, above the largest valid value of 199, so a field left unwritten is noticed.
        uint8_t gotCs = 0xEE;
        // Starts from python's value and not from the result above, so opposite errors in the two
        // directions cannot cancel out.
        EXPECT_EQ(VOZD2FatTs(expected, back, &gotCs), packed) << expected << " bias " << back;
        EXPECT_EQ(gotCs, cs) << expected;
        // HasFailure stays true once a check has failed, so each row from then on counts. This
        // keeps one broken rule from printing thousands of messages.
        if (::testing::Test::HasFailure() && ++failures > 20) {
            FAIL() << "stopping after 20 failing rows";
        }
    }
}

// Engine times (with 100-ns digits) to stamps, with and without the 10-ms
// field: truncation to the two-second step, rounding up carried across
// month and year ends, and the range ends.
TEST(FatTime, InstantsToStampsMatchPython) {
    ORV_REQUIRE_TOOL("python3");
    // Each row holds the time, the bias, the truncated stamp with its 10-ms remainder, and the
    // rounded stamp. For 23:59:59.5 the base is 23:59:58 and the remainder 150, and the rounded
    // stamp is midnight of the next day. The random last digit lies below python's microseconds
    // and must not change anything.
    const auto rows = RunPython(std::string(kPyCommon) + R"PY(
biases = [0, -60, 120, 330, -720, 840, -45]
def expect(local):
    if local < FIRST:
        return 0, 0, 0
    base = local.replace(second=local.second - local.second % 2, microsecond=0)
    within = (local - base) // dt.timedelta(milliseconds=10)
    if base > LAST:
        return pack(LAST), 199, pack(LAST)
    up = base if within == 0 else base + dt.timedelta(seconds=2)
    return pack(base), within, pack(min(up, LAST))
locals_ = []
for y in range(1980, 2108):
    for m in range(1, 13):
        last = calendar.monthrange(y, m)[1]
        locals_.append(dt.datetime(y, m, last, 23, 59, 59, rng.randrange(1000000)))
        locals_.append(dt.datetime(y, m, last, 23, 59, 58, rng.randrange(1, 1000000)))
        locals_.append(dt.datetime(y, m, 1))
        locals_.append(dt.datetime(y, m, rng.randint(1, last), rng.randrange(24),
                                   rng.randrange(60), rng.randrange(60),
                                   rng.randrange(1000000)))
locals_ += [dt.datetime(1979, 12, 31, 23, 59, 59, 999999), dt.datetime(1970, 1, 1),
            dt.datetime(2107, 12, 31, 23, 59, 59, 500000), dt.datetime(2108, 1, 1),
            dt.datetime(2116, 3, 1), dt.datetime(2500, 1, 1), dt.datetime(1980, 1, 1)]
for i, local in enumerate(locals_):
    bias = biases[i % len(biases)]
    t = count(local + dt.timedelta(minutes=bias)) + rng.randrange(10)
    print(t, bias, *expect(local))
)PY");
    // Four times for each of 1536 months plus seven special ones make 6151 rows.
    ASSERT_GT(rows.size(), 6000u);
    int failures = 0;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 5u);
        const auto t = static_cast<uint64_t>(r[0]);
        const auto bias = static_cast<int32_t>(r[1]);
        uint8_t cs = 0xEE;
        EXPECT_EQ(VOZD2FatTs(t, bias, &cs), static_cast<uint32_t>(r[2]))
            << std::hex << "time " << t << " bias " << std::dec << bias;
        EXPECT_EQ(cs, r[3]) << "time " << t << " bias " << bias;
        // A null pointer selects rounding: with nowhere to put the remainder, one of 10 ms or more
        // moves the stamp up a step, up to the last stamp there is.
        EXPECT_EQ(VOZD2FatTs(t, bias, nullptr), static_cast<uint32_t>(r[4]))
            << std::hex << "time " << t << " bias " << std::dec << bias << " rounded";
        if (::testing::Test::HasFailure() && ++failures > 20) {
            FAIL() << "stopping after 20 failing rows";
        }
    }
}

// Every (year, month, day) field combination is valid exactly when python's
// calendar has that day; 2100 is a common year.
TEST(FatTime, ValidDaysMatchPythonCalendar) {
    ORV_REQUIRE_TOOL("python3");
    const auto rows = RunPython(std::string(kPyCommon) + R"PY(
for y in range(128):
    for m in range(16):
        print(y, m, calendar.monthrange(1980 + y, m)[1] if 1 <= m <= 12 else 0)
)PY");
    // Covers each value the 7-bit year and 4-bit month can hold, including months 0, 13, 14 and
    // 15, for which the script prints 0 days.
    ASSERT_EQ(rows.size(), 128u * 16u);
    for (const auto& r : rows) {
        const auto y = static_cast<uint32_t>(r[0]);
        const auto m = static_cast<uint32_t>(r[1]);
        for (uint32_t d = 0; d < 32; ++d) {
            // The time is the largest valid one, 23:59:58 plus 1.99 s, so the verdict depends on
            // the date alone.
            const uint32_t packed = y << 25 | m << 21 | d << 16 | 23u << 11 | 59u << 5 | 29u;
            // For an impossible month r[2] is 0, and no day can satisfy both conditions.
            EXPECT_EQ(IsValidTimeStamp(packed, 199), d >= 1 && d <= r[2])
                << 1980 + y << "-" << m << "-" << d;
        }
    }
}

TEST(FatTime, InvalidFieldsAreRefused) {
    struct Case {
        const char* what;
        uint32_t stamp;
        uint8_t cs;
    };
    // A valid date at midnight. Its time bits are all zero, so the cases can OR in a bad hour,
    // minute or second without disturbing the rest.
    const uint32_t day = Stamp(2024, 6, 15);
    const Case cases[] = {
        {"month 0", Stamp(2024, 0, 15), 0},
        {"month 13", Stamp(2024, 13, 15), 0},
        {"month 15", Stamp(2024, 15, 15), 0},
        {"day 0", Stamp(2024, 6, 0), 0},
        // A day of 32 cannot be packed: it carries into the month, leaving day 0.
        {"day 32", (44u << 25 | 6u << 21) + (32u << 16), 0},
        {"June 31", Stamp(2024, 6, 31), 0},
        {"February 30", Stamp(2024, 2, 30), 0},
        {"February 29, 2100", Stamp(2100, 2, 29), 0},
        {"February 29, 2023", Stamp(2023, 2, 29), 0},
        {"February 29, 1981", Stamp(1981, 2, 29), 0},
        {"hour 24", day | 24u << 11, 0},
        {"hour 31", day | 31u << 11, 0},
        {"minute 60", day | 60u << 5, 0},
        {"minute 63", day | 63u << 5, 0},
        {"seconds 60", day | 30u, 0},
        {"seconds 62", day | 31u, 0},
        {"10 ms 200", day, 200},
        {"10 ms 255", day, 255},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(IsValidTimeStamp(c.stamp, c.cs)) << c.what;
    }
    // The near side of the same limits: 2000 is divisible by 400 and has a February 29, while 2100
    // is not and ends that month on the 28th.
    const Case valid[] = {
        {"1980-01-01", Stamp(1980, 1, 1), 0},
        {"2000-02-29", Stamp(2000, 2, 29, 12), 0},
        {"2096-02-29", Stamp(2096, 2, 29), 0},
        {"2100-02-28", Stamp(2100, 2, 28), 0},
        {"2107-12-31 23:59:58.99", Stamp(2107, 12, 31, 23, 59, 58), 199},
    };
    for (const Case& c : valid) {
        EXPECT_TRUE(IsValidTimeStamp(c.stamp, c.cs)) << c.what;
    }
}

TEST(FatTime, FieldsAndOffsets) {
    const uint64_t epoch = kFatEpoch;
    // 11,960,006,400 seconds from 1601 to 1980, in 100-ns steps.
    EXPECT_EQ(epoch, 0x1A8E79FE1D58000ull);
    EXPECT_EQ(FatTs2VOZD(0x00210000, 0, 0, 0), epoch);
    EXPECT_EQ(VOZD2FatTs(epoch, 0, nullptr), 0x00210000u);
    // 10-ms field: 150 is 1.5 s; 200 and above count one second.
    EXPECT_EQ(FatTs2VOZD(0x00210000, 150, 0, 0), epoch + 15 * kSecond / 10);
    EXPECT_EQ(FatTs2VOZD(0x00210000, 250, 0, 0), epoch + kSecond);
    // A valid offset wins over the bias; 0x80 is a valid offset of zero.
    const uint32_t noon = Stamp(1980, 1, 1, 12);
    const uint64_t hour = 3600 * kSecond;
    // 0x84 is four quarter hours ahead of UTC, so local noon is 11:00 UTC; the bias of 300 would
    // have given 17:00.
    EXPECT_EQ(FatTs2VOZD(noon, 0, 0x84, 300), epoch + 11 * hour);
    // 0xFC is four quarter hours behind, so noon becomes 13:00 UTC.
    EXPECT_EQ(FatTs2VOZD(noon, 0, 0xFC, 300), epoch + 13 * hour);
    EXPECT_EQ(FatTs2VOZD(noon, 0, 0x80, 300), epoch + 12 * hour);
    // Without the top bit the offset is ignored and the bias counts: 12:00 minus 60 minutes.
    EXPECT_EQ(FatTs2VOZD(noon, 0, 0x00, -60), epoch + 11 * hour);
    // Offsets near the range ends do not wrap around 32 bits of seconds.
    EXPECT_EQ(FatTs2VOZD(0x00210000, 0, 0x84, 0), epoch - hour);
    // 0xC0 is the lowest offset, -64 quarters or -16 hours, which moves UTC past the end of 2107.
    EXPECT_GT(FatTs2VOZD(Stamp(2107, 12, 31, 23, 59, 58), 199, 0xC0, 0),
              FatTs2VOZD(Stamp(2107, 12, 31, 23, 59, 58), 199, 0, 0));
    // One odd second: the 10-ms field carries it, or the stamp rounds up.
    uint8_t cs = 0;
    EXPECT_EQ(VOZD2FatTs(epoch + kSecond, 0, &cs), 0x00210000u);
    EXPECT_EQ(cs, 100);
    // The lowest field counts two-second steps, so rounding up one odd second adds 1 to the stamp.
    EXPECT_EQ(VOZD2FatTs(epoch + kSecond, 0, nullptr), 0x00210001u);
    // Rounding up at a month's last second lands on the next month.
    const uint64_t jan31 = FatTs2VOZD(Stamp(1980, 1, 31, 23, 59, 58), 0, 0, 0);
    // 23:59:59 rounds up to 24:00:00, and the carry has to run through minute, hour and day into
    // the month.
    EXPECT_EQ(VOZD2FatTs(jan31 + kSecond, 0, nullptr), Stamp(1980, 2, 1));
    EXPECT_EQ(VOZD2FatTs(jan31 + 1, 0, nullptr), Stamp(1980, 1, 31, 23, 59, 58))
        << "a fraction below 10 ms does not round";
    // Leap days: 2000 is a leap year, 2100 is not.
    const uint64_t day = 86400 * kSecond;
    const uint64_t feb28 = FatTs2VOZD(Stamp(2000, 2, 28), 0, 0, 0);
    EXPECT_EQ(VOZD2FatTs(feb28 + day, 0, nullptr), Stamp(2000, 2, 29));
    EXPECT_EQ(FatTs2VOZD(Stamp(2000, 3, 1), 0, 0, 0), feb28 + 2 * day);
    const uint64_t feb28c = FatTs2VOZD(Stamp(2100, 2, 28), 0, 0, 0);
    EXPECT_EQ(VOZD2FatTs(feb28c + day, 0, nullptr), Stamp(2100, 3, 1));
    EXPECT_EQ(FatTs2VOZD(Stamp(2100, 3, 1), 0, 0, 0), feb28c + day);
    // Before 1980 in local time is 0, even when the UTC time is after it.
    EXPECT_EQ(VOZD2FatTs(epoch, 60, &cs), 0u);
    EXPECT_EQ(cs, 0);
    // The reverse case: 23:30 UTC in 1979 is already 00:30 local time in 1980, so it gets a real
    // stamp.
    EXPECT_EQ(VOZD2FatTs(epoch - hour / 2, -60, nullptr), Stamp(1980, 1, 1, 0, 30));
    EXPECT_EQ(VOZD2FatTs(0, 0, nullptr), 0u);
    // After 2107: the last stamp.
    EXPECT_EQ(VOZD2FatTs(~uint64_t{0}, 0, &cs), Stamp(2107, 12, 31, 23, 59, 58));
    // The largest remainder goes with the last stamp, so the pair is the latest time the format
    // can hold.
    EXPECT_EQ(cs, 199);
}

// Files copied into a FAT image by mtools keep their modification times; the
// raw directory entries decode to them.
TEST(FatTime, MtoolsStampsDecode) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    struct Case {
        const char* date;  // local time for `touch -d`
        const char* tz;    // POSIX TZ: "UTC-2" is two hours east
        int32_t bias;      // minutes added to local time for UTC
    };
    const Case cases[] = {
        {"1980-01-01 00:00:00", "UTC0", 0},     {"1980-01-01 00:00:00", "UTC-2", -120},
        {"1999-12-31 23:59:58", "UTC+5", 300},  {"2000-02-29 12:00:00", "UTC-2", -120},
        {"2024-02-29 13:45:17", "UTC0", 0},     {"2038-01-19 03:14:08", "UTC-5:30", -330},
        {"2099-12-31 23:59:58", "UTC+10", 600}, {"2100-02-28 23:59:58", "UTC0", 0},
        {"2100-03-01 00:00:00", "UTC-2", -120}, {"2104-02-29 06:07:08", "UTC+1", 60},
        {"2107-12-31 23:59:58", "UTC-2", -120},
    };
    TempDir dir;
    const std::string image = dir / "fat.img";
    std::string out;
    // The size is in KiB. An image this small gets a 12- or 16-bit FAT, whose root directory lies
    // in a fixed place, as the parsing below needs.
    ASSERT_EQ(RunShell("mkfs.fat -C " + Quote(image) + " 2048", &out), 0) << out;
    std::map<std::string, uint64_t> expected;
    std::map<std::string, int32_t> biasOf;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Short upper-case names without an extension appear unchanged in the 8-byte name field,
        // so they can serve as lookup keys.
        const std::string name = "T" + std::to_string(i);
        const std::string file = dir / name;
        const std::string tz = std::string("TZ=") + cases[i].tz + " ";
        // Both commands need the same zone: touch uses it to turn the date into UTC, and mcopy to
        // turn UTC back into the local time it stores. Without -m the copy would not keep the
        // file's time.
        ASSERT_EQ(RunShell(tz + "touch -d " + Quote(cases[i].date) + " " + Quote(file) + " && " +
                               tz + "mcopy -m -i " + Quote(image) + " " + Quote(file) + " ::",
                           &out),
                  0)
            << out;
        std::string seconds;
        ASSERT_EQ(RunShellStdout("stat -c %Y " + Quote(file), &seconds), 0);
        // FAT keeps two-second steps; mtools drops an odd second.
        int64_t unix = std::stoll(seconds);
        // 13:45:17 becomes 13:45:16. The zones differ from UTC by whole minutes, so an odd second
        // is odd in both.
        unix -= unix % 2;
        // 11644473600 is the number of seconds from 1601 to 1970, where Unix time starts.
        expected[name] = static_cast<uint64_t>(unix + 11644473600) * kSecond;
        biasOf[name] = cases[i].bias;
    }

    const std::string bytes = plat::testing::ReadFile(image);
    // The boot sector must be there in full before its fields are read.
    ASSERT_GE(bytes.size(), 512u);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // Builds the value from single bytes, low byte first, so neither the alignment nor the host's
    // byte order matters. The caller has to keep the index within the image.
    const auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
    const uint32_t sectorBytes = u16(11);
    const uint32_t reserved = u16(14);
    const uint32_t fats = b[16];
    const uint32_t rootEntries = u16(17);
    const uint32_t fatSectors = u16(22);
    // FAT32 stores 0 in this field and keeps its root in a cluster chain, so the offset computed
    // next would be wrong for it.
    ASSERT_NE(fatSectors, 0u) << "expected a FAT12/16 image";
    // The root directory follows the reserved sectors and all FAT copies. With 1 reserved sector
    // and 2 FATs of 6 sectors, at 512 bytes each, it would start at 13 * 512 = 6656.
    const size_t root = size_t{reserved + fats * fatSectors} * sectorBytes;
    // This one check covers each 32-byte entry the loop reads.
    ASSERT_LE(root + size_t{rootEntries} * 32, bytes.size());
    size_t seen = 0;
    for (uint32_t i = 0; i < rootEntries; ++i) {
        const uint8_t* e = b + root + size_t{i} * 32;
        // A first byte of 0 marks the end: no entries in use follow.
        if (e[0] == 0) {
            break;
        }
        if (e[0] == 0xE5 || (e[11] & 0x0F) == 0x0F || (e[11] & 0x08) != 0) {
            continue;  // deleted, long-name part or volume label
        }
        // The field is padded with spaces, which are cut off to match the map's keys.
        std::string name(reinterpret_cast<const char*>(e), 8);
        name.erase(name.find_last_not_of(' ') + 1);
        // Checked before the maps are indexed, since operator[] would quietly add a zero for an
        // unknown name.
        ASSERT_EQ(expected.count(name), 1u) << name;
        const size_t at = static_cast<size_t>(e - b);
        // The entry has the time at 22 and the date at 24; with the date in the high half they
        // form the layout that Stamp builds.
        const uint32_t stamp = u16(at + 24) << 16 | u16(at + 22);
        const int32_t bias = biasOf[name];
        EXPECT_TRUE(IsValidTimeStamp(stamp, 0)) << name;
        // An offset of 0 lacks the top bit, so the bias of the file's zone is applied.
        EXPECT_EQ(FatTs2VOZD(stamp, 0, 0, bias), expected[name])
            << name << std::hex << " stamp " << stamp;
        uint8_t cs = 0xEE;
        // The expected time is a whole even second, so the way back must give the same stamp and
        // no remainder.
        EXPECT_EQ(VOZD2FatTs(expected[name], bias, &cs), stamp) << name;
        EXPECT_EQ(cs, 0) << name;
        ++seen;
    }
    // Without this count a file missing from the directory would go unnoticed, as the loop checks
    // only what it finds.
    EXPECT_EQ(seen, std::size(cases));
}

}  // namespace
