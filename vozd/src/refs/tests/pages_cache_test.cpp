/*
 * Drives CmsVerifiedPages1, an in-memory cache of page images, directly and without a volume,
 * using invented block addresses and uniform fill bytes. Images enter through Keep with a checksum
 * reference, are copied out by Find, and leave through Forget, Clear, an overlapping Keep or
 * eviction. Each test builds its own cache, so nothing carries over between them, and judges it by
 * Find's answer, the bytes copied out and HeldBytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_pagecache.h"

namespace {

using VOZD::CmsVerifiedPages1;
using VOZD::kRefs1BlockSize;

std::vector<uint8_t> Image(uint32_t pages, uint8_t fill) {
    return std::vector<uint8_t>(size_t{pages} * kRefs1BlockSize, fill);
}

// An image is served only under the reference it was verified with, and a
// written one only as still to be checked.
TEST(VerifiedPages, ServesOnlyUnderTheSameReference) {
    CmsVerifiedPages1 cache;
    const std::vector<uint8_t> ref = {1, 2, 3, 4, 5, 6, 7, 8};
    // Differs from ref in the last byte alone, so a comparison that stopped short would wrongly
    // hit.
    const std::vector<uint8_t> other = {1, 2, 3, 4, 5, 6, 7, 9};
    const auto image = Image(2, 0x5A);
    cache.Keep(100, image.size(), ref.data(), ref.size(), image.data());

    auto out = Image(2, 0);
    EXPECT_EQ(cache.Find(100, out.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kVerified);
    EXPECT_EQ(out, image);
    // Shared by the four misses below; its zeros are checked once at the end to prove that a miss
    // never touches the caller's buffer.
    auto untouched = Image(2, 0);
    EXPECT_EQ(cache.Find(100, out.size(), other.data(), other.size(), untouched.data()),
              CmsVerifiedPages1::kMissing);
    EXPECT_EQ(cache.Find(100, out.size(), ref.data(), ref.size() - 1, untouched.data()),
              CmsVerifiedPages1::kMissing);
    // One block is asked for where two were kept from 100: the length has to match exactly, a
    // prefix does not count.
    EXPECT_EQ(cache.Find(100, kRefs1BlockSize, ref.data(), ref.size(), untouched.data()),
              CmsVerifiedPages1::kMissing);
    // Block 101 is the second half of the kept run 100..101, but a run is found by its first block
    // alone.
    EXPECT_EQ(cache.Find(101, kRefs1BlockSize, ref.data(), ref.size(), untouched.data()),
              CmsVerifiedPages1::kMissing);
    EXPECT_EQ(untouched, Image(2, 0));

    const auto written = Image(1, 0x33);
    // A null reference of length zero keeps the image as written. Find below still copies it out,
    // but answers kWritten under a reference it was never kept with.
    cache.Keep(200, written.size(), nullptr, 0, written.data());
    auto back = Image(1, 0);
    EXPECT_EQ(cache.Find(200, back.size(), other.data(), other.size(), back.data()),
              CmsVerifiedPages1::kWritten);
    EXPECT_EQ(back, written);
}

// A write or discard anywhere inside a kept run forgets it, the runs
// around it stay.
TEST(VerifiedPages, ForgetsEveryOverlappingImage) {
    struct Case {
        uint64_t Lcn;
        uint64_t Count;
        bool FirstGone;   // the run at 10..13
        bool SecondGone;  // the run at 14
    };
    // Runs are half open: {12, 3} covers 12..14 and hits both, {0, 11} ends on block 10 and hits
    // the first, while {9, 1} and {15, 100} stop right beside the kept blocks. The last case has
    // the largest possible count.
    const Case cases[] = {
        {10, 1, true, false}, {13, 1, true, false},          {12, 3, true, true},
        {9, 1, false, false}, {15, 100, false, false},       {0, 11, true, false},
        {14, 1, false, true}, {0, ~uint64_t{0}, true, true},
    };
    const std::vector<uint8_t> ref = {9, 9, 9, 9, 9, 9, 9, 9};
    for (const Case& c : cases) {
        CmsVerifiedPages1 cache;
        const auto four = Image(4, 1);
        const auto one = Image(1, 2);
        cache.Keep(10, four.size(), ref.data(), ref.size(), four.data());
        cache.Keep(14, one.size(), ref.data(), ref.size(), one.data());
        cache.Forget(c.Lcn, c.Count);
        auto out = Image(4, 0);
        EXPECT_EQ(cache.Find(10, four.size(), ref.data(), ref.size(), out.data()) ==
                      CmsVerifiedPages1::kMissing,
                  c.FirstGone)
            << c.Lcn << "+" << c.Count;
        EXPECT_EQ(cache.Find(14, one.size(), ref.data(), ref.size(), out.data()) ==
                      CmsVerifiedPages1::kMissing,
                  c.SecondGone)
            << c.Lcn << "+" << c.Count;
    }
}

// A new image over part of a kept run replaces it; the least recently used
// image leaves first when the room is full.
TEST(VerifiedPages, ReplacesOverlapsAndEvictsLeastRecentlyUsed) {
    const std::vector<uint8_t> ref = {4, 4, 4, 4, 4, 4, 4, 4};
    CmsVerifiedPages1 cache(3 * uint64_t{kRefs1BlockSize});
    const auto page = Image(1, 7);
    const auto two = Image(2, 8);
    cache.Keep(1, page.size(), ref.data(), ref.size(), page.data());
    cache.Keep(2, page.size(), ref.data(), ref.size(), page.data());
    cache.Keep(3, page.size(), ref.data(), ref.size(), page.data());
    auto out = Image(2, 0);
    // This hit makes block 1 more recent than 2 and 3, so block 2 is the oldest when block 4 needs
    // room.
    ASSERT_EQ(cache.Find(1, page.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kVerified);
    cache.Keep(4, page.size(), ref.data(), ref.size(), page.data());
    EXPECT_EQ(cache.Find(2, page.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kMissing);
    EXPECT_EQ(cache.HeldBytes(), 3 * uint64_t{kRefs1BlockSize});

    // Blocks 1, 3 and 4 are held here. The new image displaces 1, which still leaves four blocks
    // for a room of three, so another image has to go as well.
    cache.Keep(0, two.size(), ref.data(), ref.size(), two.data());  // covers 0..1
    EXPECT_EQ(cache.Find(1, page.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kMissing);
    EXPECT_EQ(cache.Find(0, two.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kVerified);
    EXPECT_LE(cache.HeldBytes(), 3 * uint64_t{kRefs1BlockSize});
    cache.Clear();
    EXPECT_EQ(cache.HeldBytes(), 0u);
    EXPECT_EQ(cache.Find(0, two.size(), ref.data(), ref.size(), out.data()),
              CmsVerifiedPages1::kMissing);
}

}  // namespace
