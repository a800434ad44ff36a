// What the dedup tests share: the engine's services in a registry the
// service finds, the settings it reads, a question recorder, block data and
// the base file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "crypto/crypt_factory.h"
#include "enginetest/engine_services.h"
#include "hash/hash_factory.h"
#include "runtime/engine_state.h"
#include "runtime/services.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/model_root.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace dedup_test {

using plat::testing::TempDir;

// The questions asked, and what the test answers.
struct Questions {
    std::vector<int32_t> asked;
    int32_t answer273 = 0;
    int32_t answerSelect = 0;
    // RecordQuestion copies this into a 1024-byte field, so it must stay below 1024 bytes to leave
    // a terminating zero.
    std::string selectPath;
};
// Set while an Env lives; when null, RecordQuestion answers 0 and records nothing.
inline Questions* g_questions = nullptr;

// Logs the question, then answers 273 with answer273, and 284 or 285 with answerSelect after
// filling in the path. Other questions get 0.
inline int32_t RecordQuestion(int32_t question, int32_t* parameter) {
    if (g_questions == nullptr) {
        return 0;
    }
    g_questions->asked.push_back(question);
    if (question == 273) {
        return g_questions->answer273;
    }
    if (question == 284 || question == 285) {
        // For these two questions the parameter is a byte record that must hold at least 736 +
        // 1024 = 1760 bytes.
        auto* record = reinterpret_cast<uint8_t*>(parameter);
        std::memset(record + 736, 0, 1024);
        std::memcpy(record + 736, g_questions->selectPath.c_str(), g_questions->selectPath.size());
        return g_questions->answerSelect;
    }
    return 0;
}

// Works through process-wide state (the service owner, the layout, CritAns and g_questions), so
// only one may live at a time. The constructor puts the layout back to its defaults before its own
// settings, so values one test set do not carry into the next Env.
class Env : public IServiceOwner {
public:
    Env() {
        EXPECT_EQ(arc::CreateCompressFactory(services.log, services.mm, &compress), 0u);
        EXPECT_EQ(crypto::CreateCryptFactory(services.log, services.mm, &crypt), api::kOk);
        EXPECT_EQ(hash::CreateHashFactory(services.log, services.mm, &hashes), api::kOk);
        services.registry->SaveInterface(api::kSvcCompressFactory, compress);
        services.registry->SaveInterface(api::kSvcCryptFactory, crypt);
        services.registry->SaveInterface(api::kSvcHashFactory, hashes);
        SetServiceOwner(this);
        SetLayoutDefaults(&CModelRoot::m_Layout);
        t_Layout__& l = CModelRoot::m_Layout;
        l.set_u64(layout::kOffOptions64,
                  l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit));
        Set(dedup::kKeyUseDedup, 1);
        Set(dedup::kKeyBlockSizeKb, 128);
        Set(dedup::kKeyBlocksPerFile, 16);
        Set(dedup::kKeyLevel, 2);
        SetText(dedup::kKeyBasePath, base().c_str());
        SetText(dedup::kKeyDataPath, data().c_str());
        m_savedCritAns = CritAns;
        CritAns = RecordQuestion;
        g_questions = &questions;
    }
    virtual ~Env() {
        // The dedup service goes first, while the factories and the question recorder still exist.
        // The factories are destroyed last, once the owner that gives out the registry is
        // withdrawn.
        VOZD_FreeDedupService();
        dedup::SetFileFactory(nullptr);
        g_questions = nullptr;
        CritAns = m_savedCritAns;
        SetServiceOwner(nullptr);
        hashes->Destroy();
        crypt->Destroy();
        compress->Destroy();
    }
    api::IInterface* Registry() override { return services.registry; }

    static void Set(int32_t key, uint64_t value) {
        SetLayoutKeyValue(&CModelRoot::m_Layout, key, value);
    }
    // Writes straight into the layout's bytes at the key's row. Text longer than the field is cut,
    // and the last byte stays zero because the field is cleared first and at most one byte less
    // than its size is copied.
    static void SetText(int32_t key, const char* text) {
        const layout::KeyRow* row = layout::FindKey(key);
        ASSERT_NE(row, nullptr);
        auto* field = reinterpret_cast<char*>(CModelRoot::m_Layout.raw + row->at.off);
        std::memset(field, 0, row->at.size);
        std::strncpy(field, text, row->at.size - 1);
    }

    std::string base() const { return dir / "base.bin"; }
    std::string data() const { return dir / "data"; }

    TempDir dir;
    testing_services::EngineServices services;
    api::ICompressFactory* compress = nullptr;
    api::ICryptFactory* crypt = nullptr;
    api::IHashFactory* hashes = nullptr;
    Questions questions;

private:
    CritAnsProc m_savedCritAns = nullptr;
};

// Blocks of random bytes, `blockSize` apart, with ids of `sectors` used
// sectors each (0: the whole block).
struct Blocks {
    Blocks(uint32_t blockSize, size_t count, uint32_t seed, uint32_t sectors = 0)
        : size(blockSize), bytes(blockSize * count), ids(count) {
        std::mt19937 rng(seed);
        for (auto& b : bytes) {
            b = uint8_t(rng());
        }
        for (size_t i = 0; i < count; ++i) {
            ids[i].words[0] = ids[i].words[1] = ids[i].words[2] = ids[i].words[3] = 0;
            // Block i starts at sector i * (blockSize / 512): with 128 KB blocks of 256 sectors,
            // block 2 starts at sector 512. The block size should thus be a multiple of 512.
            ids[i].SetPlace(i * (blockSize / 512), sectors != 0 ? sectors : blockSize / 512);
        }
    }
    uint8_t* at(size_t i) { return bytes.data() + i * size; }
    uint32_t size;
    std::vector<uint8_t> bytes;
    std::vector<api::BlockID> ids;
};

// A base file's bytes, made by hand.
struct BaseBytes {
    // Begins with a 660-byte header; Name and Record append behind it in the order called. One
    // name and two records give 660 + 1024 + 2 * 48 = 1780 bytes.
    explicit BaseBytes(uint32_t version = 0x20, uint32_t magic = 0x3A464244) : bytes(660, 0) {
        base::StoreLe32(bytes.data(), magic);
        base::StoreLe32(bytes.data() + 4, version);
    }
    // Raises the 32-bit count at 144 and appends a zero-padded field of 1024 bytes, which the name
    // must fit.
    BaseBytes& Name(const std::string& name) {
        base::StoreLe32(bytes.data() + 144, base::LoadLe32(bytes.data() + 144) + 1);
        std::vector<uint8_t> field(1024, 0);
        std::memcpy(field.data(), name.data(), name.size());
        bytes.insert(bytes.end(), field.begin(), field.end());
        return *this;
    }
    // The first 32 bytes count up from key and wrap at 256, so key 250 gives 250 to 255 and then 0
    // to 25. Unlike Name, this changes no count in the header.
    BaseBytes& Record(uint8_t key, uint64_t index, uint32_t file) {
        std::vector<uint8_t> r(48, 0);
        for (int i = 0; i < 32; ++i) {
            r[i] = uint8_t(key + i);
        }
        base::StoreLe64(r.data() + 32, index);
        base::StoreLe32(r.data() + 40, 1);
        base::StoreLe32(r.data() + 44, file);
        bytes.insert(bytes.end(), r.begin(), r.end());
        return *this;
    }
    std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
    std::vector<uint8_t> bytes;
};

inline std::string Sha256(const std::string& path) {
    std::string out;
    // The digest is the first 64 characters sha256sum prints. Its error text is discarded, so a
    // file it cannot read gives an empty string.
    plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(path) + " 2>/dev/null", &out);
    return out.substr(0, 64);
}

}  // namespace dedup_test
