// System-compressed files: a WofCompressedData stream built here from
// chunks compressed by libwim (XPRESS and LZX), written with ntfscp, and a
// WOF reparse point put into the file's record. The unnamed $DATA reads as
// the original bytes; broken chunks give a clear code.
#include <wimlib.h>

#include "vozd/src/ntfs/tests/read_kit.h"

namespace {

using namespace VOZD;
using namespace ntfs_read_kit;

struct WofCase {
    const char* what;
    uint32_t algorithm;  // as stored in the reparse point
    uint32_t chunkSize;
    wimlib_compression_type type;
};

// Chunk table (4-byte entries, one per chunk after the first) and chunks;
// a chunk that does not shrink is stored as it is.
std::string BuildStream(const std::string& data, const WofCase& c) {
    wimlib_compressor* comp = nullptr;
    EXPECT_EQ(wimlib_create_compressor(c.type, c.chunkSize, 0, &comp), 0);
    std::vector<std::string> chunks;
    for (size_t off = 0; off < data.size(); off += c.chunkSize) {
        const size_t n = std::min<size_t>(c.chunkSize, data.size() - off);
        std::string out(n, '\0');
        const size_t got = wimlib_compress(data.data() + off, n, out.data(), n - 1, comp);
        chunks.push_back(got == 0 ? data.substr(off, n) : out.substr(0, got));
    }
    wimlib_free_compressor(comp);
    std::string table, body;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i != 0) {
            uint8_t e[4];
            base::StoreLe32(e, static_cast<uint32_t>(body.size()));
            table.append(reinterpret_cast<char*>(e), 4);
        }
        body += chunks[i];
    }
    return table + body;
}

// A resident $REPARSE_POINT with the WOF file-provider point.
std::vector<uint8_t> WofReparse(uint32_t algorithm) {
    std::vector<uint8_t> a(48, 0);
    base::StoreLe32(a.data(), 0xC0);
    base::StoreLe32(a.data() + 4, 48);
    base::StoreLe16(a.data() + 10, 24);
    base::StoreLe32(a.data() + 16, 24);
    base::StoreLe16(a.data() + 20, 24);
    uint8_t* v = a.data() + 24;
    base::StoreLe32(v, 0x80000017);
    base::StoreLe16(v + 4, 16);
    base::StoreLe32(v + 8, 1);
    base::StoreLe32(v + 12, 2);
    base::StoreLe32(v + 16, 1);
    base::StoreLe32(v + 20, algorithm);
    return a;
}

class WofTest : public NtfsReadTest, public ::testing::WithParamInterface<WofCase> {
protected:
    void Build(const std::string& data) {
        const std::string missing = plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfsls"});
        if (!missing.empty())
            ORV_TOOL_MISSING(missing);
        MakeImage(m_img.path, "64M", "-c 4096");
        // The unnamed data keeps zeros of the right size: only the stream
        // carries the bytes.
        PutFile(m_img, "wof", std::string(data.size(), '\0'));
        PutFile(m_img, "wof", BuildStream(data, GetParam()), "WofCompressedData");
        m_number = InodeOf(m_img.path, "wof");
        ASSERT_NE(m_number, 0u);
        Load(m_img.path);
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_number);
        CAutoFileMFTRecord hold(rec);
        ASSERT_EQ(rec->Init(m_number), 0);
        EXPECT_EQ(rec->GetCompressionAlgorithm(), 0u);
        const std::vector<uint8_t> rp = WofReparse(GetParam().algorithm);
        ASSERT_NE(
            rec->InsertAttributeNew(nullptr, reinterpret_cast<const Attribute*>(rp.data()), rec),
            nullptr);
        ASSERT_EQ(rec->CMFTRecord::Flush(), 0);
    }
    Result ReadBack(uint64_t offset, uint64_t count, std::string* out) {
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_number);
        CAutoFileMFTRecord hold(rec);
        Result r = rec->m_Buffer == nullptr ? rec->Init(m_number) : 0;
        if (r != 0)
            return r;
        if (rec->GetCompressionAlgorithm() != GetParam().algorithm + 1)
            return api::kErrNotRecognised;
        out->assign(count, '\x55');
        uint64_t got = 0;
        r = rec->ReadEx(kAttrData, nullptr, 0, nullptr, offset, out->data(), count, &got);
        if (r == 0 && got != count)
            return api::kErrRead;
        return r;
    }
    Image m_img;
    uint32_t m_number = 0;
};

// Three chunks: compressible text, noise stored raw, a short tail.
std::string WofData(uint32_t chunk) {
    return Pattern(chunk, 7, true) + Pattern(chunk, 8, false) + Pattern(1000, 9, true);
}

TEST_P(WofTest, ReadsAsTheOriginalBytesWholeAndInPieces) {
    const std::string data = WofData(GetParam().chunkSize);
    Build(data);
    std::string out;
    ASSERT_EQ(ReadBack(0, data.size(), &out), 0);
    EXPECT_TRUE(out == data);
    // Pieces crossing chunk ends, the raw chunk, and the tail.
    const uint32_t c = GetParam().chunkSize;
    for (uint64_t off : {uint64_t{1}, uint64_t{c - 10}, uint64_t{c + 5}, uint64_t{2 * c + 3}}) {
        const uint64_t n = std::min<uint64_t>(c / 2 + 20, data.size() - off);
        ASSERT_EQ(ReadBack(off, n, &out), 0) << off;
        EXPECT_TRUE(out == data.substr(off, n)) << off;
    }
}

TEST_P(WofTest, BrokenChunksAreRefused) {
    const std::string data = WofData(GetParam().chunkSize);
    Build(data);
    // Find the stream's clusters and garble the first (compressed) chunk.
    uint32_t lcn = 0;
    {
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(m_number);
        CAutoFileMFTRecord hold(rec);
        ASSERT_EQ(rec->Init(m_number), 0);
        CAttribute* stream = nullptr;
        const std::vector<uint16_t> name = U16("WofCompressedData");
        ASSERT_EQ(rec->LoadAttributeEx(&stream, kAttrData, name.data(), 17, nullptr, false, 0, 0),
                  0);
        ASSERT_TRUE(stream->GetFirstLcn(&lcn));
    }
    uint8_t* p = m_dev->bytes.data() + (uint64_t{lcn} << m_vol->m_ClusterBits);
    std::string saved(reinterpret_cast<char*>(p), 64);
    std::memset(p + 8, 0xFF, 40);
    std::string out;
    EXPECT_EQ(ReadBack(0, 100, &out), api::kErrInconsistent);
    std::memcpy(p, saved.data(), saved.size());
    // A table entry that makes a chunk longer than a chunk.
    base::StoreLe32(p, GetParam().chunkSize + 1);
    EXPECT_EQ(ReadBack(0, 100, &out), api::kErrInconsistent);
    // Entries going backwards.
    base::StoreLe32(p, 0xFFFFFF00);
    EXPECT_EQ(ReadBack(0, 100, &out), api::kErrInconsistent);
    std::memcpy(p, saved.data(), saved.size());
    ASSERT_EQ(ReadBack(0, data.size(), &out), 0);
    EXPECT_TRUE(out == data);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, WofTest,
    ::testing::Values(WofCase{"xpress4k", 0, 4096, WIMLIB_COMPRESSION_TYPE_XPRESS},
                      WofCase{"lzx", 1, 32768, WIMLIB_COMPRESSION_TYPE_LZX},
                      WofCase{"xpress16k", 3, 16384, WIMLIB_COMPRESSION_TYPE_XPRESS}),
    [](const ::testing::TestParamInfo<WofCase>& i) { return std::string(i.param.what); });

}  // namespace
