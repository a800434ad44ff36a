// CRCs computed by python3-crcmod, independent of the engine's own: the
// tests hold the engine's checksums to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/tools.h"

namespace refs3_test {

// Gets its CRCs by writing the data to a temporary file and running a short Python script over it,
// which prints one hex CRC per line for the C++ side to parse. HaveCrcmod tells whether Python can
// import crcmod; CrcmodChunks does not ask it, so a caller should do so first.
inline bool HaveCrcmod() {
    return plat::testing::RunShell("/usr/bin/python3 -c 'import crcmod' >/dev/null 2>&1") == 0;
}

// The CRCs crcmod computes of each `chunk` bytes of the data: CRC-32C
// (kind 1) or CRC-64/NVME (kind 2).
inline std::vector<uint64_t> CrcmodChunks(const uint8_t* data, size_t length, uint32_t chunk,
                                          int kind) {
    plat::testing::TempDir dir;
    const std::string file = dir / "block";
    plat::testing::WriteFile(file, std::string(data, data + length));
    // crcmod takes the start value already XORed with xorOut, so initCrc=0 starts the register at
    // all ones.
    const std::string fun =
        kind == 1 ? "crcmod.mkCrcFun(0x11EDC6F41,initCrc=0,rev=True,xorOut=0xFFFFFFFF)"
                  : "crcmod.mkCrcFun(0x1AD93D23594C93659,initCrc=0,rev=True,xorOut=2**64-1)";
    // The last chunk may be short: 10 bytes with a chunk of 4 give three CRCs, of 4, 4 and 2
    // bytes. The chunk must not be 0, a step that range() refuses.
    const std::string script = "import crcmod,sys\nf=" + fun +
                               "\nd=open(sys.argv[1],'rb').read()\n"
                               "[print('%x'%f(d[i:i+" +
                               std::to_string(chunk) + "])) for i in range(0,len(d)," +
                               std::to_string(chunk) + ")]";
    std::string out;
    plat::testing::RunShellStdout(
        "/usr/bin/python3 -c " + plat::testing::Quote(script) + " " + plat::testing::Quote(file),
        &out);
    std::vector<uint64_t> crcs;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        crcs.push_back(std::stoull(out.substr(at, end - at), nullptr, 16));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return crcs;
}
inline std::vector<uint64_t> CrcmodChunks(const std::vector<uint8_t>& data, uint32_t chunk,
                                          int kind) {
    return CrcmodChunks(data.data(), data.size(), chunk, kind);
}

}  // namespace refs3_test
