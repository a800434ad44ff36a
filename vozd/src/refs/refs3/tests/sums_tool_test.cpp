// orv_refs sums 3 and parity 3 against independent references: CRCs from
// python3-crcmod, parity from a GF(2^32)/GF(2^64) model in python.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/testing/tools.h"

#ifndef ORV_REFS_PATH
// Runs the command line tool and compares its printed checksums and parity words with values
// worked out by Python scripts. Each comparison writes an input file to a temporary directory,
// passes it to both sides and matches the two outputs as whole text, line breaks included. The
// random inputs use fixed seeds, so a failure can be repeated. Refused arguments are checked by
// exit status and need no Python.
#define ORV_REFS_PATH ""
#endif

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const char* const kPython = "/usr/bin/python3";

// The CRC functions of the families, as crcmod spells them.
const char* const kCrcDefs =
    "import crcmod,sys,random\n"
    "c32=crcmod.mkCrcFun(0x11EDC6F41,initCrc=0,rev=True,xorOut=0xFFFFFFFF)\n"
    "c64=crcmod.mkCrcFun(0x1AD93D23594C93659,initCrc=0,rev=True,xorOut=2**64-1)\n";

// Imports the module with the same interpreter that later runs the scripts, so the answer holds
// for them. The output is discarded and the exit status decides.
void RequireCrcmod() {
    if (RunShell(std::string(kPython) + " -c 'import crcmod' >/dev/null 2>&1") != 0) {
        ORV_TOOL_MISSING("python3-crcmod (/usr/bin/python3 -c 'import crcmod') is not installed");
    }
}

// Runs a python script given as text with the arguments; its stdout.
std::string Python(const TempDir& dir, const std::string& script, const std::string& args) {
    const std::string path = dir / "script.py";
    EXPECT_TRUE(plat::testing::WriteFile(path, script));
    std::string out;
    // Recorded with EXPECT because a function returning a value can't use ASSERT. After a failure
    // the caller still gets whatever was printed. The arguments go into the shell line as they
    // are, so callers quote paths themselves.
    EXPECT_EQ(RunShellStdout(std::string(kPython) + " " + Quote(path) + " " + args, &out), 0);
    return out;
}

// Returns the tool's exit status and stores its output. Paths in args must already be quoted.
int Driver(const std::string& args, std::string* out) {
    return RunShellStdout(Quote(ORV_REFS_PATH) + " " + args, out);
}

TEST(OrvRefsSums3, EqualsCrcmodPerChunk) {
    ORV_REQUIRE_TOOL(kPython);
    RequireCrcmod();
    ASSERT_STRNE(ORV_REFS_PATH, "");
    TempDir dir;
    const std::string data = dir / "data";
    // Five 16 KiB chunks and a tail; the tail gets an entry of its own.
    Python(
        dir,
        "import random,sys\nrandom.seed(5)\n"
        "open(sys.argv[1],'wb').write(bytes(random.getrandbits(8) for _ in range(5*16384+1000)))\n",
        Quote(data));
    struct Case {
        const char* args;
        const char* crc;  // c32 or c64
        int chunk;
    };
    // The file has 82920 bytes: 21 checksums at 4096 per chunk, 6 at 16384 and 2 at 65536. The
    // cluster size affects m64 alone, and not below 16384: 4096 leaves its chunk as it is, 65536
    // enlarges it, and s64 stays at 16384 either way.
    const Case cases[] = {
        {"m32", "c32", 4096},
        {"s32", "c32", 4096},
        {"s64", "c64", 16384},
        {"m64", "c64", 16384},
        {"m64 FILE --cluster 4096", "c64", 16384},
        {"m64 FILE --cluster 65536", "c64", 65536},
        {"s64 FILE --cluster 65536", "c64", 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string args = c.args;
        // FILE marks where the path belongs when options follow it; otherwise the path is
        // appended.
        const size_t at = args.find("FILE");
        if (at == std::string::npos) {
            args += " " + Quote(data);
        } else {
            args.replace(at, 4, Quote(data));
        }
        std::string got;
        ASSERT_EQ(Driver("sums 3 " + args, &got), 0);
        const std::string width = std::string(c.crc) == "c32" ? "08x" : "016x";
        // Slicing gives a short last piece, matching the tail's own entry. In crcmod an initCrc of
        // 0 with an all-ones xorOut means the register starts at all ones.
        const std::string want = Python(
            dir,
            std::string(kCrcDefs) +
                "d=open(sys.argv[1],'rb').read()\nn=" + std::to_string(c.chunk) + "\n[print('%" +
                width + "'%" + c.crc + "(d[i:i+n])) for i in range(0,len(d),n)]\n",
            Quote(data));
        EXPECT_EQ(got, want);
        // Two empty outputs would compare equal, so the result must also contain something.
        EXPECT_FALSE(got.empty());
    }
}

// A chunk whose CRC-64 is the match-all value, forged in python by solving
// the CRC's linearity in its last 8 bytes.
TEST(OrvRefsSums3, MatchAllCrcBecomesTheNearValueForStreamsOnly) {
    ORV_REQUIRE_TOOL(kPython);
    RequireCrcmod();
    ASSERT_STRNE(ORV_REFS_PATH, "");
    TempDir dir;
    const std::string chunk = dir / "chunk";
    // Flipping one input bit changes the CRC by a fixed pattern, f(1<<b)^base, whatever the other
    // bits are. The script reduces the 64 patterns by their leading bits and tracks in c which
    // input bits make up each row. Reducing the wanted difference by the same rows gives x, the
    // last 8 bytes. Rows are used in the order they were added, because each later row has the
    // earlier leading bits cleared.
    const std::string check =
        Python(dir,
               std::string(kCrcDefs) +
                   "random.seed(9)\n"
                   "head=bytes(random.getrandbits(8) for _ in range(16384-8))\n"
                   "f=lambda x: c64(head+x.to_bytes(8,'little'))\n"
                   "base=f(0)\n"
                   "rows=[]\n"
                   "for b in range(64):\n"
                   "  v=f(1<<b)^base; c=1<<b\n"
                   "  for (rv,rc) in rows:\n"
                   "    if v>>(rv.bit_length()-1)&1: v^=rv; c^=rc\n"
                   "  if v: rows.append((v,c))\n"
                   "want=0xABBAFFFFABBAFFFE^base; x=0\n"
                   "for (rv,rc) in rows:\n"
                   "  if want>>(rv.bit_length()-1)&1: want^=rv; x^=rc\n"
                   "assert want==0\n"
                   "data=head+x.to_bytes(8,'little')\n"
                   "open(sys.argv[1],'wb').write(data)\n"
                   "print('%016x'%c64(data))\n",
               Quote(chunk));
    ASSERT_EQ(check, "abbaffffabbafffe\n");
    std::string out;
    ASSERT_EQ(Driver("sums 3 s64 " + Quote(chunk), &out), 0);
    // The chunk is exactly 16384 bytes, so one line is printed. s64 replaces the reserved value,
    // while m64 below prints the CRC unchanged.
    EXPECT_EQ(out, "abbaffffabbaffff\n");
    ASSERT_EQ(Driver("sums 3 m64 " + Quote(chunk), &out), 0);
    EXPECT_EQ(out, "abbaffffabbafffe\n");
}

// The parity reference, written from the field definitions: for entry i
// with value d and multiplier a = p + i + 1, word j gains d * a^j.
const char* const kParityModel =
    "import sys\n"
    "def mul(d,a,bits,low):\n"
    "  r=0; top=1<<(bits-1); mask=(1<<bits)-1\n"
    "  for k in range(31,-1,-1):\n"
    "    hi=r&top; r=(r<<1)&mask\n"
    "    if hi: r^=low\n"
    "    if a>>k&1: r^=d\n"
    "  return r\n"
    "bits=int(sys.argv[1]); p=int(sys.argv[2]); w=bits//8\n"
    "low=0x8D if bits==32 else 0x1B\n"
    "e=open(sys.argv[3],'rb').read()\n"
    "acc=[0]*16\n"
    "for i in range(len(e)//w):\n"
    "  d=int.from_bytes(e[i*w:(i+1)*w],'little'); a=(p+i+1)&0xFFFFFFFF\n"
    "  for j in range(16):\n"
    "    acc[j]^=d; d=mul(d,a,bits,low)\n"
    "fmt='%08x' if bits==32 else '%016x'\n"
    "[print(fmt%v) for v in acc]\n";

TEST(OrvRefsParity3, EqualsTheFieldModel) {
    ORV_REQUIRE_TOOL(kPython);
    ASSERT_STRNE(ORV_REFS_PATH, "");
    TempDir dir;
    const std::string entries = dir / "entries";
    struct Case {
        const char* family;
        int bits;
        int count;
        const char* position;
    };
    // A single entry at position 0 has the multiplier 1, so all sixteen words equal the entry.
    // Starting at 4294967290, the sixth entry's multiplier is 4294967290 + 5 + 1 = 2^32, which
    // wraps to 0: that entry then adds to word 0 alone, and the following ones go on with 1, 2 and
    // 3. With no entries at all, sixteen zero words are still expected.
    const Case cases[] = {
        {"m32", 32, 1, "0"}, {"m32", 32, 37, "5"},   {"m32", 32, 9, "4294967290"},
        {"s64", 64, 1, "3"}, {"s64", 64, 29, "100"}, {"s64", 64, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << " " << c.count << " at " << c.position);
        Python(dir,
               "import random,sys\nrandom.seed(" + std::to_string(c.count) + ")\n" +
                   "open(sys.argv[1],'wb').write(bytes(random.getrandbits(8) for _ in range(" +
                   std::to_string(c.count * c.bits / 8) + ")))\n",
               Quote(entries));
        std::string got;
        ASSERT_EQ(
            Driver(std::string("parity 3 ") + c.family + " " + c.position + " " + Quote(entries),
                   &got),
            0);
        const std::string want = Python(
            dir, kParityModel, std::to_string(c.bits) + " " + c.position + " " + Quote(entries));
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 16);
    }
}

TEST(OrvRefsSums3, BadArgumentsAreRefused) {
    ASSERT_STRNE(ORV_REFS_PATH, "");
    TempDir dir;
    const std::string file = dir / "f";
    ASSERT_TRUE(plat::testing::WriteFile(file, std::string(12, 'x')));
    // The cases cover an unknown family, an unsupported cluster size, an option without its value,
    // a missing file, m64 for parity, and positions that are negative or not a number.
    const std::string cases[] = {
        "sums 3 crc32 " + Quote(file),
        "sums 3 m64 " + Quote(file) + " --cluster 8192",
        "sums 3 m64 " + Quote(file) + " --cluster",
        "sums 3 m32 " + Quote(dir / "missing"),
        "parity 3 m64 0 " + Quote(file),
        "parity 3 s64 0 " + Quote(file),  // 12 bytes: not whole 8-byte entries
        "parity 3 m32 -1 " + Quote(file),
        "parity 3 m32 x " + Quote(file),
    };
    for (const std::string& args : cases) {
        SCOPED_TRACE(args);
        std::string out;
        EXPECT_EQ(Driver(args, &out), 2);
    }
    std::string out;
    // The same 12 bytes are three whole 4-byte entries, so m32 accepts them. The refusals above
    // therefore come from the arguments, not from the file itself.
    EXPECT_EQ(Driver("parity 3 m32 0 " + Quote(file), &out), 0);
}

}  // namespace
