// Page checksums against python3-crcmod: the child reference a parent row
// holds (the metadata family) and the page checksum blob (the stream
// family).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/tests/crcmod_kit.h"
#include "vozd/src/refs/refs3/tests/pages_kit.h"

namespace {

using pages_test::TableKit;
using refs3_test::CrcmodChunks;
using refs3_test::HaveCrcmod;
using VOZD::LcnWithChecksum;
using VOZD::SmsChecksumBlob;
using VOZD::SmsPage;

std::vector<uint64_t> Entries(const SmsChecksumBlob& blob, uint32_t width) {
    std::vector<uint64_t> out;
    for (uint32_t at = 0; at + width <= blob.ChecksumLength; at += width) {
        uint64_t v = 0;
        std::memcpy(&v, blob.Entries() + at, width);
        out.push_back(v);
    }
    return out;
}

void Fill(SmsPage* page, uint32_t bytes, uint32_t seed) {
    for (uint32_t i = 0; i < bytes; ++i) {
        seed = seed * 1103515245 + 12345;
        page->Buffer[i] = uint8_t(seed >> 16);
    }
}

struct Geometry {
    uint32_t clusterSize;
    uint32_t pageClusters;
};

// The child reference of a page: a blob of the table's metadata kind over
// the whole page, the row's value length cut to the reference.
TEST(Refs3PageChecksum, ChecksumMetadataPageMatchesCrcmod) {
    if (!HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod (/usr/bin/python3 crcmod) is not installed");
    }
    for (const Geometry g : {Geometry{4096, 4}, Geometry{65536, 1}}) {
        refs3_test::VolumeOptions options;
        options.clusterSize = g.clusterSize;
        options.clusters = g.clusterSize == 4096 ? 2048 : 256;
        refs3_test::Volume volume(options);
        ASSERT_TRUE(volume.ok());
        TableKit kit(volume);
        SmsPage* page = kit.MakePage(100, true, g.pageClusters);
        const uint32_t bytes = g.pageClusters * g.clusterSize;
        Fill(page, bytes, g.clusterSize);
        alignas(8) uint8_t director[168] = {};
        std::memcpy(director, &page->Tuple, sizeof(page->Tuple));
        VOZD::CmsRow row(nullptr, 0, director, sizeof(director));
        ASSERT_EQ(page->ChecksumMetadataPage(nullptr, &row), api::kOk);
        const auto* reference = reinterpret_cast<const LcnWithChecksum*>(director);
        EXPECT_EQ(reference->Tuple, page->Tuple);
        EXPECT_EQ(reference->Blob.ChecksumType, 2);
        EXPECT_EQ(reference->Blob.ChecksumLength, 8u);
        EXPECT_EQ(row.ValueLength, 48u);
        EXPECT_EQ(Entries(reference->Blob, 8), CrcmodChunks(page->Buffer, bytes, bytes, 2));

        // A row too short for the reference is refused.
        VOZD::CmsRow tiny(nullptr, 0, director, 44);
        EXPECT_EQ(page->ChecksumMetadataPage(nullptr, &tiny), api::kNtInvalidParameter);
    }
}

// The page checksum blob: the stream family of the volume (CRC-32C per
// 4 KiB on 4 KiB clusters, CRC-64 per 16 KiB on 64 KiB ones), made once until
// the page changes.
TEST(Refs3PageChecksum, GeneratePageChecksumMatchesCrcmod) {
    if (!HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod (/usr/bin/python3 crcmod) is not installed");
    }
    struct Case {
        Geometry g;
        int kind;
        uint32_t chunk;
        uint32_t width;
    };
    for (const Case c : {Case{{4096, 4}, 1, 4096, 4}, Case{{65536, 1}, 2, 16384, 8}}) {
        refs3_test::VolumeOptions options;
        options.clusterSize = c.g.clusterSize;
        options.clusters = c.g.clusterSize == 4096 ? 2048 : 256;
        refs3_test::Volume volume(options);
        ASSERT_TRUE(volume.ok());
        TableKit kit(volume);
        SmsPage* page = kit.MakePage(100, true, c.g.pageClusters);
        const uint32_t bytes = c.g.pageClusters * c.g.clusterSize;
        Fill(page, bytes, 7);
        ASSERT_EQ(page->GeneratePageChecksum(nullptr), api::kOk);
        EXPECT_NE(page->Flags & VOZD::kRefs3PageChecksumDone, 0u);
        const auto& blob = *reinterpret_cast<const SmsChecksumBlob*>(page->PageChecksum);
        EXPECT_EQ(blob.ChecksumType, c.kind);
        const std::vector<uint64_t> expected = CrcmodChunks(page->Buffer, bytes, c.chunk, c.kind);
        EXPECT_EQ(Entries(blob, c.width), expected);

        // Up to date: a change of the bytes alone does not redo it.
        page->Buffer[0] ^= 0xFF;
        ASSERT_EQ(page->GeneratePageChecksum(nullptr), api::kOk);
        EXPECT_EQ(Entries(blob, c.width), expected);
        page->Flags &= ~VOZD::kRefs3PageChecksumDone;
        ASSERT_EQ(page->GeneratePageChecksum(nullptr), api::kOk);
        EXPECT_NE(Entries(blob, c.width), expected);
    }
}

}  // namespace
