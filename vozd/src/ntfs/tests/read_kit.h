// Test kit of the attribute and file-record tests: images made with
// ntfs-3g's tools, and a volume with only the geometry and $MFT's runs
// loaded from one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/upcase.h"

namespace ntfs_read_kit {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

using TestVolume = ntfs_test::ImageVolume;

// Widens byte by byte, so it suits ASCII names; UTF-8 sequences are not decoded.
inline std::vector<uint16_t> U16(const std::string& s) {
    return std::vector<uint16_t>(s.begin(), s.end());
}

// dir must stay declared before path, whose initializer uses it.
struct Image {
    TempDir dir;
    std::string path = dir / "ntfs.img";
};

// Runs a command that has to succeed. A failure is recorded with the command and its output, but
// the caller goes on, since ASSERT cannot be used in a function returning a value.
inline std::string Tool(const std::string& cmd) {
    std::string out;
    const int rc = RunShell(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// The inode number ntfs-3g gives a path.
inline uint32_t InodeOf(const std::string& image, const std::string& name) {
    // Reads lines of a number and a name and compares everything after the number, so names with
    // spaces match. The listing is of the root directory, so name is a bare leaf. Returns 0 if it
    // is not there, which is also the number of $MFT itself.
    std::string out;
    RunShellStdout("ntfsls -i -f " + Quote(image) + " 2>/dev/null", &out);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        // The numbers are padded on the left; a line of blanks becomes empty and is passed over.
        line.erase(0, line.find_first_not_of(" \t") == std::string::npos
                          ? line.size()
                          : line.find_first_not_of(" \t"));
        const size_t space = line.find_first_of(" \t");
        if (space != std::string::npos) {
            size_t n = line.find_first_not_of(" \t", space);
            if (n != std::string::npos && line.substr(n) == name)
                return static_cast<uint32_t>(std::stoul(line.substr(0, space)));
        }
        pos = end + 1;
    }
    return 0;
}

// Fixture over one in-memory image. Load comes first, since the other helpers go through m_vol;
// LoadClusterBitmap is for tests that need to allocate or free clusters.
class NtfsReadTest : public ::testing::Test {
protected:
    // The image in memory (tests patch its bytes) under a volume with the
    // geometry and $MFT's runs, and the up-case table the mount would load.
    void Load(const std::string& image) {
        // Meant to run once per test, as TearDown frees the one volume m_vol points to. A failed
        // ASSERT returns from Load alone, and m_vol may then be null or not attached.
        const std::string bytes = plat::testing::ReadFile(image);
        ASSERT_FALSE(bytes.empty());
        m_dev = std::make_unique<testing_dev::MemDevice>(bytes.size(), 512);
        std::memcpy(m_dev->bytes.data(), bytes.data(), bytes.size());
        m_vol = new (m_svc.mm) TestVolume(m_svc.mm, m_svc.log);
        ASSERT_NE(m_vol, nullptr);
        ASSERT_EQ(m_vol->Attach(m_dev.get()), 0);
        uint32_t entries = 0;
        m_vol->m_Upcase = GetUpcaseTable(UPCASE_WIN7, &entries);
    }
    void TearDown() override {
        // Null if the test never loaded an image or Load gave up before making the volume.
        if (m_vol == nullptr)
            return;
        // The bitmap goes first and its pointer is cleared, so that deleting the volume cannot
        // reach a destroyed bitmap.
        if (m_vol->m_ClusterBitmap != nullptr)
            m_vol->m_ClusterBitmap->Destroy();
        m_vol->m_ClusterBitmap = nullptr;
        m_vol->FreeCompression();
        delete m_vol;
    }

    // A cluster bitmap over a copy of $Bitmap's bytes, as a writable mount
    // would have it.
    Result LoadClusterBitmap() {
        // Record 6 is $Bitmap, whose unnamed data holds one bit per cluster.
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(6);
        Result r = rec->Init(6);
        uint64_t size = 0;
        if (r == 0)
            r = rec->GetSizeEx(kAttrData, nullptr, 0, &size, nullptr, nullptr);
        if (r == 0) {
            m_bitmap.assign(size, 0);
            uint64_t got = 0;
            r = rec->ReadEx(kAttrData, nullptr, 0, nullptr, 0, m_bitmap.data(), size, &got);
        }
        // Released before r is looked at, so the failing paths give the record back too.
        rec->Release();
        if (r != 0)
            return r;
        m_vol->m_ClusterBitmap = api::MemNew<CWndBitmap>(m_svc.mm, m_svc.mm, nullptr);
        // The table is static and the context is a member, so both outlive this call and can serve
        // later bitmap requests. Reads past the vector's end give zeros, and writes past it are
        // dropped: with 2000 bytes, a 4096-byte read at offset 0 copies 2000 and leaves 2096 zero.
        static const bitmap_operations ops = {
            [](void* ctx, uint64_t& offset, size_t count, void* dst) -> int32_t {
                auto* v = static_cast<std::vector<uint8_t>*>(ctx);
                std::memset(dst, 0, count);
                if (offset < v->size())
                    std::memcpy(dst, v->data() + offset,
                                std::min<uint64_t>(count, v->size() - offset));
                return 0;
            },
            [](void* ctx, uint64_t& offset, size_t count, const void* src) -> int32_t {
                auto* v = static_cast<std::vector<uint8_t>*>(ctx);
                if (offset < v->size())
                    std::memcpy(v->data() + offset, src,
                                std::min<uint64_t>(count, v->size() - offset));
                return 0;
            }};
        return m_vol->m_ClusterBitmap->Init(m_vol->m_TotalClusters, 4096, &ops, &m_bitmap);
    }
    // Backing store of the cluster bitmap. Changes written back end up here and not in the image's
    // own $Bitmap, and it must not be resized or replaced while the bitmap is in use.
    std::vector<uint8_t> m_bitmap;

    // Reads the attribute whole through CAttribute::Read.
    Result ReadAll(uint32_t number, uint32_t type, const std::string& name, std::string* out) {
        CFileMFTRecord* rec = m_vol->CreateFileMFTRecord(number);
        // Holds the record across the early returns below.
        CAutoFileMFTRecord hold(rec);
        // A record that already has its buffer is not initialized a second time.
        Result r = rec->m_Buffer == nullptr ? rec->Init(number) : 0;
        if (r != 0)
            return r;
        const std::vector<uint16_t> n = U16(name);
        CAttribute* a = nullptr;
        r = rec->LoadAttributeEx(&a, type, n.data(), static_cast<uint32_t>(n.size()), nullptr,
                                 false, 0, 0);
        if (r != 0)
            return r;
        // Filled with 0x55 rather than zeros, so that bytes Read fails to set do not pass for a
        // hole's zeros.
        out->assign(a->GetDataSize(), '\x55');
        uint64_t got = 0;
        r = a->Read(0, out->data(), out->size(), &got);
        // A short read that reports success is turned into an error.
        if (r == 0 && got != out->size())
            return api::kErrRead;
        return r;
    }

    // Checks our reading against ntfscat's for the same record; 0x80 is the $DATA type, and an
    // empty name means the unnamed stream.
    void ExpectSameAsNtfscat(const std::string& image, uint32_t number, const std::string& name) {
        std::string ours;
        ASSERT_EQ(ReadAll(number, kAttrData, name, &ours), 0) << "record " << number;
        std::string theirs;
        std::string cmd = "ntfscat -f -i " + std::to_string(number);
        if (!name.empty())
            cmd += " -a 0x80 -n " + Quote(name);
        RunShellStdout(cmd + " " + Quote(image) + " 2>/dev/null", &theirs);
        EXPECT_EQ(ours.size(), theirs.size()) << "record " << number << " " << name;
        // Compared as a bool so that a mismatch does not print both contents.
        EXPECT_TRUE(ours == theirs) << "record " << number << " " << name;
    }

    // Declared before m_dev and so destroyed after it. The volume is allocated from its mm and is
    // deleted in TearDown, before either goes.
    testing_services::EngineServices m_svc;
    std::unique_ptr<testing_dev::MemDevice> m_dev;
    TestVolume* m_vol = nullptr;
};

// A macro so that ORV_TOOL_MISSING expands in the test body itself; the do-while makes it a single
// statement.
#define REQUIRE_NTFS_TOOLS()                                                                       \
    do {                                                                                           \
        const std::string missing =                                                                \
            plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfstruncate"}); \
        if (!missing.empty())                                                                      \
            ORV_TOOL_MISSING(missing);                                                             \
    } while (0)

inline void MakeImage(const std::string& path, const std::string& size,
                      const std::string& options) {
    // The file is given its size first, as mkntfs takes the volume size from it. The options go in
    // unquoted, so one string may hold several.
    Tool("truncate -s " + size + " " + Quote(path) + " && mkntfs -q -F -f " + options + " " +
         Quote(path) + " >/dev/null");
}

inline void PutFile(const Image& img, const std::string& name, const std::string& data,
                    const std::string& stream = "") {
    // The name becomes part of a host file name, so it must be a leaf without slashes.
    const std::string src = img.dir / ("src_" + name);
    ASSERT_TRUE(plat::testing::WriteFile(src, data));
    Tool("ntfscp -f " + (stream.empty() ? std::string() : "-N " + Quote(stream) + " ") +
         Quote(img.path) + " " + Quote(src) + " " + Quote("/" + name) + " >/dev/null");
}

inline std::string Pattern(size_t n, uint32_t seed, bool compressible) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential generator modulo 2^32, so a seed always gives the same bytes. The
        // low bits of such a generator repeat quickly, hence the shift by 16. Seed 1 gives x =
        // 0x41C67EA6 first: the plain byte is 0xC6, and the compressible one is letter 6, 'g',
        // from an alphabet of eight.
        x = x * 1103515245u + 12345u;
        s[i] = compressible ? static_cast<char>("abcdefgh"[(x >> 16) & 7])
                            : static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace ntfs_read_kit
