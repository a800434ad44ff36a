// What the HFS+ check tests share: a small reader and patcher of the
// catalog of an image, and the runs of the check over an image or device.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "enginetest/message_sink.h"
#include "hfs_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/hfs/hfs.h"

namespace hfs_check {

using base::LoadBe16;
using base::LoadBe32;
using base::StoreBe16;
using base::StoreBe32;

constexpr uint64_t kVolumeBytes = 32ull << 20;

// What the check said, as one text.
inline std::string Text(const testing_dev::MessageSink& sink) {
    std::string out;
    for (const std::string& m : sink.messages) {
        out += m + "\n";
    }
    return out;
}

// Just enough of the layout to find and patch records in an image whose
// catalog is one extent.
class Layout {
public:
    explicit Layout(std::vector<uint8_t>* image) : m_b(*image) {
        blockSize = LoadBe32(&m_b[1024 + 40]);
        totalBlocks = LoadBe32(&m_b[1024 + 44]);
        allocStart = uint64_t(LoadBe32(&m_b[1024 + 112 + 16])) * blockSize;
        catStart = uint64_t(LoadBe32(&m_b[1024 + 272 + 16])) * blockSize;
        nodeSize = LoadBe16(&m_b[catStart + 14 + 18]);
    }
    uint8_t* Header() { return &m_b[1024]; }
    uint8_t* Alternate() { return &m_b[m_b.size() - 1024]; }
    uint8_t* CatHeader() { return &m_b[catStart + 14]; }
    uint8_t* Node(uint32_t n) { return &m_b[catStart + uint64_t(n) * nodeSize]; }
    uint32_t Records(uint32_t n) { return LoadBe16(Node(n) + 10); }
    uint32_t Offset(uint32_t n, uint32_t i) { return LoadBe16(Node(n) + nodeSize - 2 * (i + 1)); }

    bool BlockUsed(uint32_t block) {
        return (m_b[allocStart + block / 8] & (0x80u >> (block % 8))) != 0;
    }
    void SetBlock(uint32_t block, bool used) {
        uint8_t& byte = m_b[allocStart + block / 8];
        byte =
            used ? uint8_t(byte | (0x80u >> (block % 8))) : uint8_t(byte & ~(0x80u >> (block % 8)));
    }

    // Visits every leaf record: node, index, parent, name (ASCII), data.
    void ForEach(const std::function<bool(uint32_t, uint32_t, uint32_t, const std::string&,
                                          uint8_t*)>& visit) {
        for (uint32_t n = LoadBe32(CatHeader() + 10); n != 0; n = LoadBe32(Node(n))) {
            for (uint32_t i = 0; i < Records(n); ++i) {
                uint8_t* key = Node(n) + Offset(n, i);
                std::string name;
                for (uint32_t k = 0; k < LoadBe16(key + 6); ++k) {
                    name += char(LoadBe16(key + 8 + 2 * k));
                }
                if (!visit(n, i, LoadBe32(key + 2), name, key + 2 + LoadBe16(key))) {
                    return;
                }
            }
        }
    }
    // The record of a name under a parent (null when absent).
    uint8_t* Find(uint32_t parent, const std::string& name) {
        uint8_t* out = nullptr;
        ForEach([&](uint32_t, uint32_t, uint32_t p, const std::string& n, uint8_t* data) {
            if (p == parent && n == name && LoadBe16(data) <= 2) {
                out = data;
                return false;
            }
            return true;
        });
        return out;
    }
    // The record at a path of names from the root.
    uint8_t* Path(const std::string& path) {
        uint32_t parent = 2;
        uint8_t* rec = nullptr;
        size_t start = 1;
        while (start <= path.size()) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) {
                slash = path.size();
            }
            rec = Find(parent, path.substr(start, slash - start));
            if (rec == nullptr) {
                return nullptr;
            }
            parent = LoadBe32(rec + 8);
            start = slash + 1;
        }
        return rec;
    }
    static uint32_t Id(const uint8_t* rec) { return LoadBe32(rec + 8); }
    // The node and index of a record's thread.
    bool Thread(uint32_t id, uint32_t* node, uint32_t* index) {
        bool found = false;
        ForEach([&](uint32_t n, uint32_t i, uint32_t p, const std::string& name, uint8_t* data) {
            if (p == id && name.empty() && LoadBe16(data) >= 3) {
                *node = n;
                *index = i;
                found = true;
                return false;
            }
            return true;
        });
        return found;
    }
    // Takes a record out of its node as the tree code would, but leaves the
    // header's counts alone.
    void RemoveRecord(uint32_t n, uint32_t i) {
        uint8_t* node = Node(n);
        const uint32_t count = Records(n);
        const uint32_t start = Offset(n, i);
        const uint32_t end = Offset(n, i + 1);
        const uint32_t used = Offset(n, count);
        const uint32_t length = end - start;
        std::memmove(node + start, node + end, used - end);
        std::memset(node + used - length, 0, length);
        for (uint32_t k = i + 1; k <= count; ++k) {
            StoreBe16(node + nodeSize - 2 * k, uint16_t(Offset(n, k) - length));
        }
        StoreBe16(node + nodeSize - 2 * (count + 1), 0);
        StoreBe16(node + 10, uint16_t(count - 1));
    }

    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint64_t allocStart = 0;
    uint64_t catStart = 0;
    uint32_t nodeSize = 0;

private:
    std::vector<uint8_t>& m_b;
};

inline bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    return bool(out);
}

inline std::string Pattern(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

// A parameterised test's name from its table row's `name`: letters and
// digits kept, everything else '_'.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        std::string n = info.param.name;
        for (char& c : n) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return n;
    }
};

struct CheckRun {
    api::Result result = api::kOk;
    VOZD::CHKDSK_INFO info = {};
    std::string text;
    uint64_t writes = 0;
};

inline CheckRun CheckDevice(api::IDeviceRWBlock* dev, bool fix) {
    CheckRun run;
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    testing_dev::MessageSink sink;
    VOZD::OptCheck options = {};
    options.fix = fix ? 1 : 0;
    run.result =
        VOZD::CheckHfs(svc.mm, dev, svc.strings, &clock, &sink, nullptr, &options, &run.info);
    run.text = Text(sink);
    return run;
}

inline CheckRun CheckImage(const std::vector<uint8_t>& image, bool fix, uint64_t memory = 0,
                           uint64_t bits = 0) {
    CheckRun run;
    hfs_test::SliceDevice dev(image);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    testing_dev::MessageSink sink;
    VOZD::OptCheck options = {};
    options.fix = fix ? 1 : 0;
    options.memoryLimit = memory;
    options.options = bits;
    run.result =
        VOZD::CheckHfs(svc.mm, &dev, svc.strings, &clock, &sink, nullptr, &options, &run.info);
    run.text = Text(sink);
    run.writes = dev.writes;
    return run;
}

inline uint32_t StatusLine(const std::string& out) {
    const size_t at = out.rfind("status: ");
    return at == std::string::npos ? 99u : uint32_t(std::stoul(out.substr(at + 8)));
}

inline std::vector<uint8_t> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

using Listing = std::map<std::string, hfs_test::ListedEntry>;

// Every regular file of `want` reads the same in `have`, but the paths the
// damage touched (a path, or a folder ending in '/') and the journal.
inline void ExpectUnchanged(const Listing& want, const Listing& have,
                            const std::vector<std::string>& touched) {
    for (const auto& [path, entry] : want) {
        const bool changed = std::any_of(touched.begin(), touched.end(), [&](const std::string& t) {
            return path == t ||
                   (!t.empty() && t.back() == '/' && path.find(t) != std::string::npos);
        });
        if (entry.kind != 'r' || path.rfind(".journal", 0) == 0 || changed) {
            continue;
        }
        auto it = have.find(path);
        ASSERT_NE(it, have.end()) << path;
        EXPECT_EQ(it->second.md5, entry.md5) << path;
    }
}

struct Repaired {
    std::vector<uint8_t> image;
    Listing listing;
};

// A damaged image: the check without the fix flag names `finding`, gives
// status 2 and writes nothing, also through vozdfs (the file's hash stays,
// exit 4); vozdfs check --fix repairs it (status 3, exit 1), a second check
// finds nothing (exit 0) and the independent readers accept the volume.
inline Repaired FoundThenRepaired(const std::vector<uint8_t>& image, const std::string& finding) {
    const CheckRun found = CheckImage(image, false);
    EXPECT_EQ(found.result, api::kOk) << found.text;
    EXPECT_EQ(uint64_t(found.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << found.text;
    EXPECT_EQ(found.writes, 0u);
    EXPECT_NE(found.text.find(finding), std::string::npos) << found.text;
    plat::testing::TempDir dir;
    const std::string file = dir / "d.img";
    Repaired out;
    if (!hfs_test::WriteImage(image, file)) {
        ADD_FAILURE() << "cannot write " << file;
        return out;
    }
    const std::string before = plat::testing::Sha256Of(file);
    std::string text;
    EXPECT_EQ(hfs_test::RunVozdfs("check " + plat::testing::Quote(file), &text), 4) << text;
    EXPECT_EQ(StatusLine(text), VOZD::kCheckErrorsLeft) << text;
    EXPECT_EQ(plat::testing::Sha256Of(file), before);
    EXPECT_EQ(hfs_test::RunVozdfs("check --fix " + plat::testing::Quote(file), &text), 1) << text;
    EXPECT_EQ(StatusLine(text), VOZD::kCheckRepaired) << text;
    EXPECT_EQ(hfs_test::RunVozdfs("check " + plat::testing::Quote(file), &text), 0) << text;
    EXPECT_EQ(StatusLine(text), VOZD::kCheckClean) << text;
    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
    out.listing = hfs_test::ListImage(file);
    out.image = ReadImage(file);
    return out;
}

// One damaged-volume suite's base image, made once per suite by `vozdfs
// format` and `put` of the host tree the suite fills (Suite::FillTree,
// Suite::kLabel); each test patches a copy of it.
template <class Suite>
class BaseImageSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        const std::string host = *dir_ / "src";
        mkdir(host.c_str(), 0755);
        Suite::FillTree(host);
        const std::string image = *dir_ / "base.img";
        std::string out;
        if (hfs_test::RunVozdfs("format " + plat::testing::Quote(image) + " " +
                                    std::to_string(kVolumeBytes) + " --journal --label " +
                                    Suite::kLabel,
                                &out) != 0 ||
            hfs_test::RunVozdfs(
                "put " + plat::testing::Quote(image) + " " + plat::testing::Quote(host) + " /",
                &out) != 0) {
            message_ = out;
            return;
        }
        base_ = new std::vector<uint8_t>(ReadImage(image));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
        delete listing_;
        listing_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(base_, nullptr) << message_; }

    // What the readers list of the undamaged volume, read once.
    static const Listing& BaseListing() {
        if (listing_ == nullptr) {
            const std::string clean = *dir_ / "clean.img";
            hfs_test::WriteImage(*base_, clean);
            listing_ = new Listing(hfs_test::ListImage(clean));
        }
        return *listing_;
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::vector<uint8_t>* base_ = nullptr;
    static inline Listing* listing_ = nullptr;
    static inline std::string message_;
};

}  // namespace hfs_check
