// The readers of file-level backup input from a fuzzer: backup headers and
// split headers, data files (records, paths, blocks), meta-information
// blocks, property-bag streams and texts. No input may crash, read past
// its bytes or leave a reader answering success with a value it did not
// check. A fixed budget from a fixed seed as a test (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change it); a libFuzzer target besides in a fuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_format.h"
#include "fb/fb_split_header.h"
#include "format_files.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>
#endif

namespace {

using namespace FB;  // NOLINT

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fb fuzz: %s\n", what);
        std::abort();
    }
}

void RunHeader(const uint8_t* data, size_t size) {
    CBackupHeader h;
    const uint32_t rc = h.LoadFromFileStart(data, size);
    if (rc == 0) {
        Check(h.HasSignature(), "a header without signature accepted");
        Check(h.version <= kBackupFormatVersion, "a newer version accepted");
        Check(h.parentPathLength <= kStoredPathMax, "a long parent path accepted");
        Check(h.openForWriting == 0, "the open flag read from disk");
    } else {
        Check(rc == api::kFbCorrupted || rc == api::kFbNewerVersion, "header code");
    }
    const CSplitHeader split(data, size);
    Check(!split.valid || std::memcmp(split.header + 4, kBackupSignature, 16) == 0,
          "split header without signature");
}

void RunDataFile(const uint8_t* data, size_t size, uint32_t version, bool password) {
    CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile(std::vector<uint8_t>(data, data + size)));
    CBlockCodec codec(6, password ? String("pw") : String());
    std::vector<uint8_t> plain(kBlockPlainMax);
    // Records and blocks in turn, as a reader walks a data file.
    for (int i = 0; i < 16; ++i) {
        CFileRecord record;
        String path;
        const uint32_t rc = ReadFileRecord(file, version, &record, &path);
        if (rc != 0) {
            Check(rc == api::kFbCorrupted, "record code");
            break;
        }
        Check(path.size() == record.pathLength && path.size() <= kStoredPathMax, "path length");
        for (int b = 0; b < 4; ++b) {
            uint32_t n = 1;
            uint32_t stored = 0;
            const uint32_t brc = codec.ReadBlock(file, plain.data(), &n, &stored);
            if (brc != 0) {
                Check(brc == api::kFbCannotDecode, "block code");
                Check(n == 0, "length of a refused block");
                return;
            }
            Check(n <= kBlockPlainMax, "block length");
            Check(stored <= kBlockBufferSize, "stored length");
            if (n == 0) {
                break;
            }
        }
    }
}

void RunMetaInfo(const uint8_t* data, size_t size) {
    StringList entries;
    if (LoadMetaInfoBlock(data, size, &entries) == 0) {
        std::vector<uint8_t> again;
        StoreMetaInfoBlock(entries, &again);
        Check(again.size() == size && std::memcmp(again.data(), data, size) == 0,
              "meta-information block does not store back to its bytes");
    }
    CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile(std::vector<uint8_t>(data, data + size)));
    CSmartPtr<IPropertyBag> bag;
    Check(CreatePropertyBag(&bag) == 0, "bag");
    CInfoExtent extent{uint32_t(size)};
    const uint32_t got = extent.Load(file, bag, 0);
    Check(got == 0 || got == size, "meta-information size");
}

void RunBag(const uint8_t* data, size_t size, bool text) {
    CSmartPtr<IPropertyBag> bag;
    Check(CreatePropertyBag(&bag) == 0, "bag");
    CSmartPtr<ISerial> serial;
    Check(serial.QueryFrom(bag.get(), IID_ISerial) == 0, "serial");
    if (text) {
        const std::string s(reinterpret_cast<const char*>(data), size);
        serial->LoadFromTextStream(s.c_str());
        char* out = nullptr;
        if (serial->SaveToTextStream(&out) == 0 && out != nullptr) {
            serial->FreeStream(out);
        }
    } else {
        serial->LoadFromStream(data, uint32_t(size));
        uint8_t* out = nullptr;
        uint32_t length = 0;
        if (serial->SaveToStream(&out, &length) == 0 && out != nullptr) {
            serial->FreeStream(out);
        }
    }
}

// The first byte picks the reader; the rest is its input.
void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const uint8_t pick = data[0];
    data += 1;
    size -= 1;
    switch (pick % 6) {
        case 0:
            RunHeader(data, size);
            break;
        case 1:
            RunDataFile(data, size, (pick & 0x10) != 0 ? 1 : 2, (pick & 0x20) != 0);
            break;
        case 2:
            RunMetaInfo(data, size);
            break;
        case 3:
            RunBag(data, size, false);
            break;
        case 4:
            RunBag(data, size, true);
            break;
        default:
            RunDataFile(data, size, 2, false);
            break;
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Valid inputs of every reader, to be damaged.
std::vector<std::vector<uint8_t> > Seeds() {
    std::vector<std::vector<uint8_t> > seeds;
    {
        std::vector<uint8_t> s(1 + 8 + kBackupHeaderSize);
        s[0] = 0;
        CSplitChunkHeader(0).Store(s.data() + 1);
        CBackupHeader h;
        h.parentPathLength = 10;
        h.Store(s.data() + 9);
        seeds.push_back(s);
        seeds.push_back(std::vector<uint8_t>(s.begin() + 8, s.end()));
        seeds.back()[0] = 6;
    }
    {
        CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile());
        CBlockCodec codec(6);
        FILE_INFO info;
        info.dataStored = 1;
        WriteFileRecord(file, info, 87, String("/a/b/c"));
        std::vector<uint8_t> plain(70000);
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = uint8_t(i * 7 % 13);
        }
        uint32_t w = 0;
        codec.WriteBlock(file, plain.data(), kBlockPlainMax, &w);
        codec.WriteBlock(file, plain.data(), uint32_t(plain.size() - kBlockPlainMax), &w);
        WriteFileRecord(file, info, 0, String("/a/d/"));
        std::vector<uint8_t> s = {1};
        s.insert(s.end(), file->Bytes().begin(), file->Bytes().end());
        seeds.push_back(s);
    }
    {
        std::vector<uint8_t> block;
        StoreMetaInfoBlock({">>CS=pbkdf2-sha256:1:00:00", "<<CT=1", "backupComment=x"}, &block);
        std::vector<uint8_t> s = {2};
        s.insert(s.end(), block.begin(), block.end());
        seeds.push_back(s);
    }
    {
        CSmartPtr<IPropertyBag> bag;
        CreatePropertyBag(&bag);
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("/b/archive.vfi")));
        bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{"a=b", "c=d"}));
        bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(1000u));
        bag->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(kDateUnixEpoch));
        CSmartPtr<ISerial> serial;
        serial.QueryFrom(bag.get(), IID_ISerial);
        uint8_t* out = nullptr;
        uint32_t length = 0;
        if (serial && serial->SaveToStream(&out, &length) == 0) {
            std::vector<uint8_t> s = {3};
            s.insert(s.end(), out, out + length);
            seeds.push_back(s);
            serial->FreeStream(out);
        }
        char* text = nullptr;
        if (serial && serial->SaveToTextStream(&text) == 0) {
            std::vector<uint8_t> s = {4};
            s.insert(s.end(), text, text + std::strlen(text));
            seeds.push_back(s);
            serial->FreeStream(text);
        }
    }
    return seeds;
}

// Splices of random bytes, 16- and 32-bit boundary values and cuts into
// the seeds, and wholly random inputs.
TEST(FbFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 20000);
    const auto seeds = Seeds();
    ASSERT_GE(seeds.size(), 5u);
    static const uint32_t kValues[] = {0,     1,     3,     4,     8,          144,       145,
                                       153,   511,   512,   1023,  1024,       61152,     61153,
                                       61226, 61227, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        if (rng() % 8 == 0) {
            input.resize(1 + rng() % 400);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
        } else {
            input = seeds[rng() % seeds.size()];
            for (int e = 1 + int(rng() % 4); e > 0; --e) {
                if (input.size() < 2) {
                    break;
                }
                const size_t at = 1 + rng() % (input.size() - 1);
                switch (rng() % 4) {
                    case 0:
                        input[at] = uint8_t(rng());
                        break;
                    case 1: {
                        const uint32_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
                        for (size_t k = 0; k < 4 && at + k < input.size(); ++k) {
                            input[at + k] = uint8_t(v >> (8 * k));
                        }
                        break;
                    }
                    case 2:
                        input.resize(at);
                        break;
                    default:
                        input[at] ^= uint8_t(1u << (rng() % 8));
                        break;
                }
            }
        }
        RunOne(input.data(), input.size());
    }
}

}  // namespace
#endif
