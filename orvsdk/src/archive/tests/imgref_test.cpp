// The readers of the archive reference record: the names after the head,
// the GUID suffix, and records that end too early.
#include "archive/imgref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A record with the given texts after the head and an optional suffix in
// its place 36 bytes before the end; `length` 0 takes the size needed.
std::vector<uint8_t> Ref(const std::string& texts, const std::string& suffix = "",
                         size_t length = 0) {
    size_t n = imgref_::kOffTexts + texts.size();
    if (!suffix.empty()) {
        n += imgref_::kGuidSuffixBack;
    }
    std::vector<uint8_t> b(length != 0 ? length : n, 0);
    std::memcpy(b.data() + imgref_::kOffTexts, texts.data(),
                std::min(texts.size(), b.size() - imgref_::kOffTexts));
    if (!suffix.empty()) {
        std::memcpy(b.data() + b.size() - imgref_::kGuidSuffixBack, suffix.c_str(),
                    suffix.size() + 1);
    }
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    return b;
}

const imgref_* As(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const imgref_*>(b.data());
}

TEST(ImgRef, NamesFollowTheLeadingText) {
    const auto b = Ref(std::string("lead\0/arc/sys.vbf\0/arc/sys.idx\0", 32));
    EXPECT_STREQ(imgRef_GetFileName(As(b)), "/arc/sys.vbf");
    EXPECT_STREQ(imgRef_GetIdxFName(As(b)), "/arc/sys.idx");

    const auto empty = Ref(std::string("\0/arc/a.vbf\0\0", 13));
    EXPECT_STREQ(imgRef_GetFileName(As(empty)), "/arc/a.vbf");
    EXPECT_STREQ(imgRef_GetIdxFName(As(empty)), "");
}

// A name that runs to the record's end, or a record shorter than its head,
// gives no name rather than bytes past the record.
TEST(ImgRef, NamesEndWithinTheRecord) {
    const auto open = Ref(std::string("\0/arc/a.vbf", 11));
    EXPECT_EQ(imgRef_GetFileName(As(open)), nullptr);
    EXPECT_EQ(imgRef_GetIdxFName(As(open)), nullptr);

    const auto noIndex = Ref(std::string("\0/arc/a.vbf\0", 12));
    EXPECT_STREQ(imgRef_GetFileName(As(noIndex)), "/arc/a.vbf");
    EXPECT_EQ(imgRef_GetIdxFName(As(noIndex)), nullptr);

    // The length field, not the buffer, bounds the texts.
    auto cut = Ref(std::string("\0/arc/a.vbf\0/arc/a.idx\0", 23));
    cut[0] = uint8_t(imgref_::kOffTexts + 5);
    EXPECT_EQ(imgRef_GetFileName(As(cut)), nullptr);

    std::vector<uint8_t> head(imgref_::kOffTexts, 0);
    head[0] = 100;
    EXPECT_EQ(imgRef_GetFileName(As(head)), nullptr);
    EXPECT_EQ(imgRef_GetFileName(nullptr), nullptr);
    EXPECT_EQ(imgRef_GetIdxFName(nullptr), nullptr);
}

TEST(ImgRef, GuidSuffix) {
    const std::string names("\0/a.vbf\0/a.idx\0", 15);
    struct Case {
        const char* name;
        std::string suffix;
        uint64_t guid;
    } cases[] = {
        {"low then high", "?LGUID=0x00000002&HGUID=0x00000001", 0x0000000100000002ull},
        {"either case", "?LGUID=0xDEADbeef&HGUID=0xCAFEF00D", 0xCAFEF00DDEADBEEFull},
        {"not hexadecimal", "?LGUID=0x0000000g&HGUID=0x00000001", 0},
        {"other prefix", "?XGUID=0x00000002&HGUID=0x00000001", 0},
        {"short digits", "?LGUID=0x2&HGUID=0x00000001xxxxxxx", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imgRef_GetGUID(As(Ref(names, c.suffix))), c.guid);
    }
    EXPECT_EQ(imgRef_GetGUID(As(Ref(names))), 0u);
    EXPECT_EQ(imgRef_GetGUID(nullptr), 0u);
    // A record too short to hold a suffix after its head.
    std::vector<uint8_t> small(imgref_::kOffTexts + 10, 0);
    small[0] = uint8_t(small.size());
    EXPECT_EQ(imgRef_GetGUID(As(small)), 0u);
}

// Without force the suffix is written only over one already there; with
// force it is written, and it reads back.
TEST(ImgRef, SetGuidRespectsAnExistingSuffix) {
    const std::string names("\0/a.vbf\0\0", 9);
    auto bare = Ref(names, "", imgref_::kOffTexts + 9 + imgref_::kGuidSuffixBack);
    const auto before = bare;
    auto* ref = reinterpret_cast<imgref_*>(bare.data());
    EXPECT_EQ(imgRef_SetGUID(ref, 0x1122334455667788ull, 0), 0u);
    EXPECT_EQ(bare, before);
    EXPECT_EQ(imgRef_SetGUID(ref, 0x1122334455667788ull, 1), 1u);
    EXPECT_EQ(imgRef_GetGUID(ref), 0x1122334455667788ull);
    EXPECT_STREQ(reinterpret_cast<const char*>(bare.data()) + bare.size() - 36,
                 "?LGUID=0x55667788&HGUID=0x11223344");
    // The record's last byte and its names are not touched.
    EXPECT_EQ(bare.back(), 0);
    EXPECT_STREQ(imgRef_GetFileName(ref), "/a.vbf");

    // Over an existing suffix force is not needed.
    EXPECT_EQ(imgRef_SetGUID(ref, 0xABCDEF0012345678ull, 0), 1u);
    EXPECT_EQ(imgRef_GetGUID(ref), 0xABCDEF0012345678ull);

    // No room behind the head: nothing is written, even with force.
    std::vector<uint8_t> small(imgref_::kOffTexts + 20, 0);
    small[0] = uint8_t(small.size());
    const auto smallBefore = small;
    EXPECT_EQ(imgRef_SetGUID(reinterpret_cast<imgref_*>(small.data()), 1, 1), 0u);
    EXPECT_EQ(small, smallBefore);
    EXPECT_EQ(imgRef_SetGUID(nullptr, 1, 1), 0u);
}

TEST(ImgRef, FileNameSchemes) {
    struct Case {
        std::string texts;
        uint32_t pipe, ftp, sftp, smb;
    } cases[] = {
        {std::string("\0pipe:/x\0\0", 11), 1, 0, 0, 0},
        {std::string("\0FTP://host/a.vbf\0\0", 20), 0, 1, 0, 0},
        {std::string("\0sFtP://host/a\0\0", 17), 0, 0, 1, 0},
        {std::string("\0\\\\srv\\a.vbf\0\0", 14), 0, 0, 0, 1},
        {std::string("\0/ftp://a\0\0", 12), 0, 0, 0, 0},
        // An empty file name: the index-file name is tested.
        {std::string("\0\0ftp://h/a.vfi\0", 16), 0, 1, 0, 0},
        {std::string("\0\0\0", 3), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.substr(1));
        const auto b = Ref(c.texts);
        EXPECT_EQ(imgRef_IsFileNamePipe(As(b)), c.pipe);
        EXPECT_EQ(imgRef_IsFileNameFtp(As(b)), c.ftp);
        EXPECT_EQ(imgRef_IsFileNameSFtp(As(b)), c.sftp);
        EXPECT_EQ(imgRef_IsFileNameSmb(As(b)), c.smb);
    }
    EXPECT_EQ(imgRef_IsFileNameFtp(nullptr), 0u);
}

}  // namespace
