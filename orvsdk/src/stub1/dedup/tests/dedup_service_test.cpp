// The dedup service: identities, storing and fetching blocks, data files,
// the settings, the process-wide instance.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "imagemgm/image_disk.h"
#include "imagemgm/zove/zove_disk.h"
#include "stub1/testing/dedup_kit.h"

namespace {

using namespace dedup_test;

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DedupService : public ::testing::Test {
protected:
    // A new instance (not the process-wide one) over the test's folders.
    std::unique_ptr<VOZDFileBlockDedupServer> Make(bool update, const uint8_t* level = nullptr) {
        auto s = std::make_unique<VOZDFileBlockDedupServer>(update, nullptr, nullptr, level);
        EXPECT_EQ(s->OpenBaseFile(update, nullptr), 0u);
        return s;
    }
    Env m_env;
};

TEST_F(DedupService, SettingsAreClampedAndLevelsNameTheirCompression) {
    struct Case {
        uint64_t blockKb, perFile;
        uint8_t level;
        uint32_t blockSize;
        uint64_t blocksPerFile;
        uint8_t compression;
    } cases[] = {
        {100, 5000, 0, 128 * 1024, 4096, 0},    // below the least, above the most
        {127, 15, 1, 128 * 1024, 16, 3},        // the edges just outside
        {128, 16, 2, 128 * 1024, 16, 2},        // the edges themselves
        {2000, 4096, 3, 1024 * 1024, 4096, 1},  // Best is zlib
        {1024, 2048, 7, 1024 * 1024, 2048, 2},  // an unknown level gives LZ4
        {512, 4097, 4, 512 * 1024, 4096, 2},   {0, 0, 0, 128 * 1024, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockKb);
        Env::Set(dedup::kKeyBlockSizeKb, c.blockKb);
        Env::Set(dedup::kKeyBlocksPerFile, c.perFile);
        Env::Set(dedup::kKeyLevel, c.level);
        VOZDFileBlockDedupServer s(true, nullptr, nullptr, nullptr);
        EXPECT_EQ(s.GetBlockSize(), c.blockSize);
        EXPECT_EQ(s.BlocksPerFile(), c.blocksPerFile);
        EXPECT_EQ(s.Compression(), c.compression);
        EXPECT_EQ(s.GetMinDedupSize(), 4096u);
        // A level handed in wins over the setting.
        const uint8_t best = 3;
        VOZDFileBlockDedupServer given(true, nullptr, nullptr, &best);
        EXPECT_EQ(given.Compression(), 1);
    }
}

TEST_F(DedupService, DefaultLocationsComeFromTheSettingsWithTheirCredentials) {
    Env::SetText(dedup::kKeyBasePath, "");
    Env::SetText(dedup::kKeyDataPath, "");
    {
        VOZDFileBlockDedupServer s(false, nullptr, nullptr, nullptr);
        EXPECT_STREQ(s.BaseLocator().path, "dedup_base.bin");
        EXPECT_STREQ(s.DataLocator().path, "dedup_data");
        EXPECT_EQ(s.BaseLocator().netCredentials.kind, kNetCredentialsNone);
    }
    Env::SetText(dedup::kKeyBasePath, "/srv/share/base.bin");
    Env::SetText(dedup::kKeyUncUser, "backup");
    Env::SetText(dedup::kKeyUncPassword, "s3cret");
    _STUB_FILE_INFO data = dedup::PlainLocator("/given/data");
    VOZDFileBlockDedupServer s(false, nullptr, &data, nullptr);
    EXPECT_STREQ(s.BaseLocator().path, "/srv/share/base.bin");
    EXPECT_EQ(s.BaseLocator().netCredentials.kind, kNetCredentialsSmb);
    EXPECT_STREQ(s.BaseLocator().netCredentials.smb.smbUser, "backup");
    EXPECT_STREQ(s.BaseLocator().netCredentials.smb.smbPassword, "s3cret");
    EXPECT_STREQ(s.DataLocator().path, "/given/data") << "the caller's locator as given";
    EXPECT_EQ(s.DataLocator().netCredentials.kind, kNetCredentialsNone);
}

TEST_F(DedupService, CalcBlocksWritesMd5AndCrcWhereTheIdentityKeepsThem) {
    auto s = Make(true);
    const uint32_t bs = s->GetBlockSize();
    Blocks b(bs, 3, 7);
    b.ids[0].SetPlace(5, 1);  // one sector of zeros
    std::memset(b.at(0), 0, bs);
    b.ids[1].SetPlace(9, 0);  // an empty slot
    b.ids[2].words[3] = 0x1122334455667788ull;
    b.ids[0].words[0] |= uint64_t{3} << 62;  // the caller's bits stay
    const api::BlockID before1 = b.ids[1];
    ASSERT_EQ(s->CalcBlocks(b.ids.data(), 3, b.bytes.data()), api::kOk);
    const auto* id0 = reinterpret_cast<const uint8_t*>(&b.ids[0]);
    // MD5 of 512 zero bytes: bf619eac0cdf3f68d496ea9344137e8b.
    const uint8_t md5[16] = {0xbf, 0x61, 0x9e, 0xac, 0x0c, 0xdf, 0x3f, 0x68,
                             0xd4, 0x96, 0xea, 0x93, 0x44, 0x13, 0x7e, 0x8b};
    EXPECT_EQ(std::memcmp(id0 + 8, md5, 4), 0);
    EXPECT_EQ(std::memcmp(id0 + 16, md5 + 8, 8), 0);
    const std::vector<uint8_t> zeros(512, 0);
    EXPECT_EQ(base::LoadLe32(id0 + 12), uint32_t(crc32(0, zeros.data(), 512)));
    EXPECT_EQ(b.ids[0].Offset512(), 5u);
    EXPECT_EQ(b.ids[0].words[0] >> 62, 3u);
    EXPECT_EQ(b.ids[0].words[3], 0u);
    EXPECT_EQ(std::memcmp(&b.ids[1], &before1, 32), 0) << "an empty slot is skipped";
    const auto* id2 = reinterpret_cast<const uint8_t*>(&b.ids[2]);
    EXPECT_EQ(base::LoadLe32(id2 + 12), uint32_t(crc32(0, b.at(2), bs)));
    EXPECT_EQ(b.ids[2].words[3], 0x1122334455667788ull) << "bytes 24-31 are the caller's";

    EXPECT_EQ(s->CalcBlocks(nullptr, 1, b.bytes.data()), api::kErrInvalid);
    EXPECT_EQ(s->CalcBlocks(b.ids.data(), 1, nullptr), api::kErrInvalid);
    EXPECT_EQ(s->PutBlocks(nullptr, 1, b.bytes.data()), api::kErrInvalid);
    EXPECT_EQ(s->GetBlocks(nullptr, 1, b.bytes.data()), api::kErrInvalid);
    EXPECT_EQ(s->QueryBlocks(nullptr, 1), api::kErrInvalid);
}

TEST_F(DedupService, UpdatePutsNewBlocksOnceAndGetsThemBack) {
    auto s = Make(true);
    const uint32_t bs = s->GetBlockSize();
    Blocks b(bs, 6, 11);
    // Block 3 repeats block 1, first word and all (the whole 32 bytes are
    // the identity); block 5 is short (3 sectors).
    std::memcpy(b.at(3), b.at(1), bs);
    b.ids[3] = b.ids[1];
    b.ids[5].SetPlace(40, 3);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 6, b.bytes.data()), api::kOk);
    _DEDUP_BASE_STAT st{};
    s->GetDedupStat(&st);
    EXPECT_EQ(st.processed, 6u);
    EXPECT_EQ(st.added, 5u);
    EXPECT_EQ(st.total, 5u);
    // The same block handed in again adds nothing.
    Blocks again(bs, 1, 11);
    again.ids[0].SetPlace(0, bs / 512);
    ASSERT_EQ(s->PutBlocks(again.ids.data(), 1, again.bytes.data()), api::kOk);
    s->GetDedupStat(&st);
    EXPECT_EQ(st.added, 5u) << "block 0 again";

    std::vector<uint8_t> out(bs * 6, 0xEE);
    ASSERT_EQ(s->GetBlocks(b.ids.data(), 6, out.data()), api::kOk);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::memcmp(out.data() + i * bs, b.at(i), bs), 0) << i;
    }
    EXPECT_EQ(std::memcmp(out.data() + 5 * bs, b.at(5), 3 * 512), 0);
    EXPECT_EQ(s->QueryBlocks(b.ids.data(), 6), api::kOk);
    s->GetDedupStat(&st);
    EXPECT_EQ(st.read, 12u);
    EXPECT_EQ(s->DataFileNames().size(), 1u);
    EXPECT_EQ(FilesIn(m_env.data()), s->DataFileNames());
    const std::string& name = s->DataFileNames()[0];
    EXPECT_TRUE(name.rfind("dedup_data_", 0) == 0 && name.size() == 11 + 12 + 1 + 16 + 5) << name;
}

TEST_F(DedupService, TheBlockAfterAFullDataFileStartsTheNextOne) {
    auto s = Make(true);
    const uint32_t bs = s->GetBlockSize();
    Blocks b(bs, 17, 3);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 17, b.bytes.data()), api::kOk);
    ASSERT_EQ(s->DataFileNames().size(), 2u);
    for (int i = 0; i < 17; ++i) {
        const BlockData& where = s->Map().at(b.ids[i]);
        EXPECT_EQ(where.fileNumber, i < 16 ? 0u : 1u) << i;
        EXPECT_EQ(where.index, i < 16 ? uint64_t(i) : 0u) << i;
        EXPECT_EQ(where.mark, 1u);
    }
    EXPECT_EQ(FilesIn(m_env.data()).size(), 2u);
    // Fetching from the first file and then storing more goes on in the
    // second, never in the file opened for reading.
    std::vector<uint8_t> out(bs);
    ASSERT_EQ(s->GetBlocks(&b.ids[0], 1, out.data()), api::kOk);
    Blocks more(bs, 2, 4);
    more.ids[0].SetPlace(1000, bs / 512);
    more.ids[1].SetPlace(1001, bs / 512);
    ASSERT_EQ(s->PutBlocks(more.ids.data(), 2, more.bytes.data()), api::kOk);
    EXPECT_EQ(s->Map().at(more.ids[0]).fileNumber, 1u);
    EXPECT_EQ(s->Map().at(more.ids[0]).index, 1u);
    std::vector<uint8_t> all(bs * 17);
    ASSERT_EQ(s->GetBlocks(b.ids.data(), 17, all.data()), api::kOk);
    EXPECT_EQ(all, b.bytes);
    std::vector<uint8_t> two(bs * 2);
    ASSERT_EQ(s->GetBlocks(more.ids.data(), 2, two.data()), api::kOk);
    EXPECT_EQ(two, more.bytes);
}

TEST_F(DedupService, LookupModeStopsAtTheFirstNewBlock) {
    Blocks b(128 * 1024, 4, 5);
    {
        auto s = Make(true);
        ASSERT_EQ(s->PutBlocks(b.ids.data(), 2, b.bytes.data()), api::kOk);
        ASSERT_EQ(s->SaveBaseFile(false), 0u);
    }
    auto s = Make(false);
    ASSERT_EQ(s->Map().size(), 2u);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 2, b.bytes.data()), api::kOk);
    _DEDUP_BASE_STAT st{};
    s->GetDedupStat(&st);
    EXPECT_EQ(st.processed, 2u);
    EXPECT_EQ(st.added, 0u);
    EXPECT_EQ(s->PutBlocks(b.ids.data(), 4, b.bytes.data()), api::kErrNotFound);
    s->GetDedupStat(&st);
    EXPECT_EQ(st.processed, 5u) << "the fourth id is never reached";
    EXPECT_EQ(st.added, 1u);
    EXPECT_EQ(st.total, 2u);
    EXPECT_EQ(FilesIn(m_env.data()).size(), 1u) << "lookup mode makes no data file";
    std::vector<uint8_t> out(b.size * 2);
    ASSERT_EQ(s->GetBlocks(b.ids.data(), 2, out.data()), api::kOk);
    EXPECT_EQ(std::memcmp(out.data(), b.bytes.data(), out.size()), 0);
}

TEST_F(DedupService, GetBlocksFailsOnUnknownOrWrongDataAndLeavesTheSlot) {
    auto s = Make(true);
    const uint32_t bs = s->GetBlockSize();
    Blocks b(bs, 3, 21);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 2, b.bytes.data()), api::kOk);
    ASSERT_EQ(s->CalcBlocks(&b.ids[2], 1, b.at(2)), api::kOk);
    std::vector<uint8_t> out(bs, 0xEE);
    EXPECT_EQ(s->GetBlocks(&b.ids[2], 1, out.data()), 0x11154u);
    EXPECT_EQ(s->QueryBlocks(&b.ids[2], 1), 0x11154u);
    api::BlockID empty = b.ids[2];
    empty.SetPlace(0, 0);
    EXPECT_EQ(s->GetBlocks(&empty, 1, out.data()), api::kOk);
    EXPECT_EQ(s->GetBlocks(b.ids.data(), 0, out.data()), api::kOk);
    EXPECT_EQ(out, std::vector<uint8_t>(bs, 0xEE));
    ASSERT_EQ(s->SaveBaseFile(false), 0u);
    s.reset();

    // A base whose record sends block 0's identity to block 1's place: the
    // data is not block 0's, and it must not reach the caller.
    std::string bytes = plat::testing::ReadFile(m_env.base());
    ASSERT_EQ(bytes.size(), 660u + 1024 + 2 * 48);
    const size_t first = 660 + 1024;
    std::string& text = bytes;
    std::swap(text[first + 32], text[first + 48 + 32]);
    ASSERT_TRUE(plat::testing::WriteFile(m_env.base(), bytes));
    s = Make(false);
    std::vector<uint8_t> two(bs * 2, 0xEE);
    const api::Result r = s->GetBlocks(b.ids.data(), 2, two.data());
    EXPECT_EQ(r, 0x11156u);
    EXPECT_EQ(two, std::vector<uint8_t>(bs * 2, 0xEE));
    EXPECT_EQ(s->QueryBlocks(b.ids.data(), 2), 0x11156u);
}

TEST_F(DedupService, ARemovedDataFileFailsTheFetchWithItsCode) {
    Blocks b(128 * 1024, 2, 8);
    {
        auto s = Make(true);
        ASSERT_EQ(s->PutBlocks(b.ids.data(), 2, b.bytes.data()), api::kOk);
        ASSERT_EQ(s->SaveBaseFile(false), 0u);
    }
    auto s = Make(false);
    EXPECT_EQ(s->QueryBlocks(b.ids.data(), 2), api::kOk);
    s = Make(false);
    std::filesystem::remove_all(m_env.data());
    std::vector<uint8_t> out(b.bytes.size(), 0xEE);
    const api::Result r = s->GetBlocks(b.ids.data(), 2, out.data());
    EXPECT_NE(r, api::kOk);
    EXPECT_EQ(out, std::vector<uint8_t>(b.bytes.size(), 0xEE));
    EXPECT_NE(s->QueryBlocks(b.ids.data(), 2), api::kOk);
    VOZDFileBlockDedupServer bare(false, nullptr, nullptr, nullptr);
    EXPECT_EQ(bare.QueryBlocks(b.ids.data(), 1), 0x11154u) << "an empty map";
}

// The block size setting changed since the repository was made: its blocks
// still read back, whole, and nothing of an earlier block trails them.
TEST_F(DedupService, BlocksOfASmallerBlockSizeReadBackUnderALargerOne) {
    Blocks small(128 * 1024, 2, 14);
    {
        auto s = Make(true);
        ASSERT_EQ(s->PutBlocks(small.ids.data(), 2, small.bytes.data()), api::kOk);
        ASSERT_EQ(s->SaveBaseFile(false), 0u);
    }
    Env::Set(dedup::kKeyBlockSizeKb, 256);
    auto s = Make(true);
    ASSERT_EQ(s->GetBlockSize(), 256u * 1024);
    const uint32_t bs = s->GetBlockSize();
    Blocks big(bs, 1, 15);
    big.ids[0].SetPlace(4000, bs / 512);
    ASSERT_EQ(s->PutBlocks(big.ids.data(), 1, big.bytes.data()), api::kOk);
    // A whole large block passes through the buffer first.
    std::vector<uint8_t> out(bs * 2, 0xEE);
    const api::BlockID ids[2] = {big.ids[0], small.ids[1]};
    ASSERT_EQ(s->GetBlocks(ids, 2, out.data()), api::kOk);
    EXPECT_EQ(std::memcmp(out.data(), big.at(0), bs), 0);
    EXPECT_EQ(std::memcmp(out.data() + bs, small.at(1), small.size), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + bs + small.size, out.end()),
              std::vector<uint8_t>(bs - small.size, 0));
}

TEST_F(DedupService, ARecordNamingADataFileTheBaseLacksIsNotFound) {
    // One name, and a record of data file 1.
    BaseBytes bytes;
    bytes.Name("dedup_data_202701010800_0000000000000001.zove").Record(5, 0, 1);
    ASSERT_TRUE(plat::testing::WriteFile(m_env.base(), bytes.Text()));
    auto s = Make(false);
    ASSERT_EQ(s->Map().size(), 1u);
    const api::BlockID id = s->Map().begin()->first;
    std::vector<uint8_t> out(s->GetBlockSize(), 0xEE);
    EXPECT_EQ(s->GetBlocks(&id, 1, out.data()), 0x11154u);
    EXPECT_EQ(s->QueryBlocks(&id, 1), 0x11154u);
    EXPECT_EQ(out, std::vector<uint8_t>(s->GetBlockSize(), 0xEE));
}

TEST_F(DedupService, PasswordsReachNoLog) {
    Env::SetText(dedup::kKeyUncUser, "backup");
    Env::SetText(dedup::kKeyUncPassword, "unc-pass-9");
    Env::SetText(dedup::kKeyBasePath, m_env.base().c_str());
    auto s = Make(true);
    Blocks b(s->GetBlockSize(), 2, 12);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 2, b.bytes.data()), api::kOk);
    ASSERT_EQ(s->SaveBaseFile(false), 0u);
    s = Make(false);
    std::vector<uint8_t> out(b.bytes.size());
    ASSERT_EQ(s->GetBlocks(b.ids.data(), 2, out.data()), api::kOk);
    // A data file that will not open logs its path, nothing else.
    std::filesystem::remove_all(m_env.data());
    s = Make(false);
    EXPECT_NE(s->GetBlocks(b.ids.data(), 1, out.data()), api::kOk);
    EXPECT_FALSE(m_env.services.Logged("unc-pass-9"));
    EXPECT_FALSE(m_env.services.Logged(dedup::kDefaultDataPassword));
    const std::string base = plat::testing::ReadFile(m_env.base());
    EXPECT_EQ(base.find("unc-pass-9"), std::string::npos);
    EXPECT_EQ(base.find(dedup::kDefaultDataPassword), std::string::npos);
}

TEST_F(DedupService, TheProcessWideInstanceIsReusedInItsModeAndReplacedInTheOther) {
    uint32_t r = 0;
    Env::Set(dedup::kKeyUseDedup, 0);
    EXPECT_EQ(VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(r, 0x1114Bu);
    VOZDFileBlockDedupServer* update = VOZD_GetDedupService(&r, true, nullptr, nullptr, nullptr);
    ASSERT_NE(update, nullptr) << "update mode needs no switch";
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(s_pDedupService, update);
    Blocks b(update->GetBlockSize(), 3, 9);
    ASSERT_EQ(update->PutBlocks(b.ids.data(), 3, b.bytes.data()), api::kOk);
    r = 1;
    EXPECT_EQ(VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr), update)
        << "lookup refused: the current instance stays";
    EXPECT_EQ(r, 0x1114Bu);

    const uint8_t level = 0;
    EXPECT_EQ(VOZD_GetDedupService(&r, true, nullptr, nullptr, &level), update);
    EXPECT_EQ(r, 0u);
    _DEDUP_BASE_STAT st{};
    VOZD_GetDedupStat(&st);
    EXPECT_EQ(st.processed, 0u);
    EXPECT_EQ(st.added, 0u);
    EXPECT_EQ(st.total, 3u) << "the map stays";
    EXPECT_EQ(update->Compression(), 2) << "the level given is ignored on reuse";
    // The next block starts a new data file.
    b.ids[0].SetPlace(999, b.size / 512);
    ASSERT_EQ(update->PutBlocks(b.ids.data(), 1, b.bytes.data()), api::kOk);
    EXPECT_EQ(update->Map().at(b.ids[0]).fileNumber, 1u);
    ASSERT_EQ(VOZD_DedupBaseSave(), 0u);

    Env::Set(dedup::kKeyUseDedup, 1);
    VOZDFileBlockDedupServer* lookup = VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr);
    ASSERT_NE(lookup, nullptr);
    EXPECT_FALSE(lookup->IsUpdate());
    EXPECT_EQ(lookup->Map().size(), 4u) << "loaded from the saved base";
    VOZD_FreeDedupService();
    EXPECT_EQ(s_pDedupService, nullptr);
    st = _DEDUP_BASE_STAT{1, 2, 3, 4};
    VOZD_GetDedupStat(&st);
    EXPECT_EQ(st.total, 4u) << "no instance: the record is left alone";
    VOZD_GetDedupStat(nullptr);
    EXPECT_EQ(VOZD_DedupBaseSave(), 0x10060u);
}

TEST_F(DedupService, DataFilesAreZoveStoresWithTheServiceParameters) {
    const uint8_t best = 3;
    auto s = Make(true, &best);
    Blocks b(s->GetBlockSize(), 1, 2);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 1, b.bytes.data()), api::kOk);
    ASSERT_EQ(s->CloseDataFile(), 0u);
    const std::string path = m_env.data() + "/" + s->DataFileNames()[0];
    imagemgm::ImageParam param{m_env.services.mm, m_env.services.log, &m_env.services.files,
                               m_env.compress,    m_env.crypt,        m_env.services.registry};
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_NE(imagemgm::OpenImageDisk(&param, imagemgm::kFormatZove, path.c_str(),
                                      imagemgm::kOpenReadOnly, "wrong", 6, &disk),
              api::kOk)
        << "the data files are keyed";
    ASSERT_EQ(imagemgm::OpenImageDisk(&param, imagemgm::kFormatZove, path.c_str(),
                                      imagemgm::kOpenReadOnly, dedup::kDefaultDataPassword,
                                      sizeof dedup::kDefaultDataPassword, &disk),
              api::kOk);
    imagemgm::ImageInfo info{};
    disk->GetInfo(&info);
    imagemgm::ZoveFormatInfo z{};
    std::memcpy(&z, &info.format, sizeof z);
    EXPECT_EQ(info.vendor, imagemgm::kFormatZove);
    EXPECT_EQ(std::memcmp(info.uuid, "0123456789abcdef", 16), 0);
    EXPECT_EQ(z.blockSize, s->GetBlockSize());
    EXPECT_EQ(z.compressId, 1u);
    EXPECT_EQ(z.cipherWord, 0x10001u);
    EXPECT_EQ(disk->Close(), api::kOk);
    EXPECT_FALSE(m_env.services.Logged(dedup::kDefaultDataPassword));
}

}  // namespace
