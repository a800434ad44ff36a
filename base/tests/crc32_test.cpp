/*
 * Runs each way of computing a CRC through one function signature and checks the results against
 * known check values, python3's zlib and each other. Adapters turn the register functions into
 * finished CRCs, so the tests can loop over kMethods and kSlices without knowing which method they
 * call. A new method needs an adapter and an entry in kMethods to join these loops.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// offset + length must stay within the 4200 bytes the tests generate; the furthest slice, {7,
// 4093}, ends at 4100.
struct Slice {
    size_t offset;
    size_t length;
};

// Lengths around the 4, 8 and 16-byte steps of the slicing methods, at odd
// offsets, and one long run.
const Slice kSlices[] = {{0, 0},  {0, 1},  {1, 3},    {3, 4},    {5, 7},    {7, 8},
                         {2, 15}, {1, 16}, {9, 17},   {13, 31},  {6, 33},   {11, 63},
                         {0, 64}, {3, 65}, {15, 129}, {1, 1000}, {0, 4096}, {7, 4093}};

using Method = uint32_t (*)(const uint8_t*, uint64_t, uint32_t poly);

// Starts from all ones and complements the end, as Crc32 does for a crc of 0. It uses no table,
// which makes it the reference for CRC-32C below.
uint32_t ByBits(const uint8_t* p, uint64_t n, uint32_t poly) {
    return ~base::CrcBitwise(poly, ~0u, p, n);
}
uint32_t ByTable(const uint8_t* p, uint64_t n, uint32_t poly) {
    return ~base::CrcByTable(base::CrcTablesFor(poly), ~0u, p, n);
}
uint32_t BySlice4(const uint8_t* p, uint64_t n, uint32_t poly) {
    return ~base::CrcSlice4(base::CrcTablesFor(poly), ~0u, p, n);
}
uint32_t BySlice8(const uint8_t* p, uint64_t n, uint32_t poly) {
    return ~base::CrcSlice8(base::CrcTablesFor(poly), ~0u, p, n);
}
uint32_t BySlice16(const uint8_t* p, uint64_t n, uint32_t poly) {
    return ~base::CrcSlice16(base::CrcTablesFor(poly), ~0u, p, n);
}
// These functions complement for themselves, so the start is a plain 0 here.
uint32_t OneShot(const uint8_t* p, uint64_t n, uint32_t poly) {
    return poly == base::kCrc32cPoly ? base::Crc32c(0, p, n) : base::Crc32(0, p, n);
}

const std::pair<const char*, Method> kMethods[] = {
    {"bitwise", ByBits},  {"table", ByTable},     {"slice4", BySlice4},
    {"slice8", BySlice8}, {"slice16", BySlice16}, {"one-shot", OneShot},
};

TEST(Crc32, CheckValuesOfBothPolynomials) {
    // Nine bytes take slice4 through two steps and slice8 through one, each with one byte left
    // over; slice16 does them all in its tail.
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    for (const auto& [name, method] : kMethods) {
        EXPECT_EQ(method(digits, 9, base::kCrc32Poly), 0xCBF43926u) << name;
        EXPECT_EQ(method(digits, 9, base::kCrc32cPoly), 0xE3069283u) << name;
        EXPECT_EQ(method(digits, 0, base::kCrc32Poly), 0u) << name;
    }
    // Compares addresses: both functions must hand out the same table object, not equal copies.
    EXPECT_EQ(&base::CrcTablesFor(base::kCrc32Poly), &base::Crc32Tables());
    EXPECT_EQ(&base::CrcTablesFor(base::kCrc32cPoly), &base::Crc32cTables());
}

// Every method on every slice against python3's zlib.crc32, which shares
// no code with ours.
TEST(Crc32, EqualsPythonZlibOnSlices) {
    BASE_NEED_TOOL("/usr/bin/python3");
    const std::vector<uint8_t> data = base_test::RandomBytes(4200, 5);
    base_test::TempFile file(data.data(), data.size());
    // The shell gets the program inside double quotes, so its own strings use single quotes.
    std::string script =
        "import zlib,sys; d=open(sys.argv[1],'rb').read(); print(' "
        "'.join(str(zlib.crc32(d[o:o+n])) for o,n in [";
    // Builds (0,0),(0,1),(1,3), and so on; Python accepts the trailing comma. The values are
    // printed in this order, on which the reading loop below relies.
    for (const Slice& s : kSlices) {
        script += "(" + std::to_string(s.offset) + "," + std::to_string(s.length) + "),";
    }
    script += "]))";
    std::string out;
    ASSERT_TRUE(base_test::Run("/usr/bin/python3 -c \"" + script + "\" " + file.path(), &out));
    std::istringstream values(out);
    for (const Slice& s : kSlices) {
        uint64_t want = 0;
        ASSERT_TRUE(values >> want);
        for (const auto& [name, method] : kMethods) {
            EXPECT_EQ(method(data.data() + s.offset, s.length, base::kCrc32Poly), want)
                << name << " offset " << s.offset << " length " << s.length;
        }
    }
}

// A CRC handed back in continues over the next piece, for both polynomials,
// and the methods agree on CRC-32C where no tool is at hand.
TEST(Crc32, ContinuesAcrossPiecesAndMethodsAgree) {
    const std::vector<uint8_t> data = base_test::RandomBytes(4200, 11);
    const uint32_t whole32 = base::Crc32(0, data.data(), data.size());
    const uint32_t whole32c = base::Crc32c(0, data.data(), data.size());
    // Cut 0 makes the first piece empty, 4199 leaves one byte for the second, and 17 ends the
    // first piece one byte past a 16-byte step.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, size_t{1500}, size_t{4199}}) {
        const uint8_t* p = data.data();
        EXPECT_EQ(base::Crc32(base::Crc32(0, p, cut), p + cut, data.size() - cut), whole32) << cut;
        EXPECT_EQ(base::Crc32c(base::Crc32c(0, p, cut), p + cut, data.size() - cut), whole32c)
            << cut;
    }
    for (const Slice& s : kSlices) {
        const uint8_t* p = data.data() + s.offset;
        const uint32_t want = ByBits(p, s.length, base::kCrc32cPoly);
        for (const auto& [name, method] : kMethods) {
            EXPECT_EQ(method(p, s.length, base::kCrc32cPoly), want)
                << name << " offset " << s.offset << " length " << s.length;
        }
    }
}

}  // namespace
