// libFuzzer harness over VMDK. The first byte picks what the rest is:
//   0: descriptor text, parsed at every tolerance; what parses is written
//      back, and the written text must parse to the same extents;
//   1: a monolithic sparse or stream-optimized file (the header, the
//      embedded descriptor, the grain directory and tables), opened
//      read-write: a bounded set of reads and two writes.
//
// Run with -seed_images=DIR first to write seed inputs into DIR.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of edits of those seeds: the sparse header's and the
// stream footer's fields, directory and table entries, and the descriptor
// text (its numbers, extent kinds, quotes and names), embedded or alone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagemgm/fuzz/fuzz_budget.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vmdk/vmdk_desc.h"
#include "imagemgm/vmdk/vmdk_disk.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>
#endif

namespace {

// The inputs and the seeds are written into this folder and opened there.
struct Services {
    testing_fileio::PosixFileIo* files;
    std::string dir;
};

Services& HarnessServices() {
    static Services s = {new testing_fileio::PosixFileIo,
                         imagemgm_fuzz::MakeScratchDir(imagemgm_fuzz::ScratchPath("vmdk_fuzz"))};
    return s;
}

imagemgm::ImageParam Param() {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    return {p.mm, nullptr, HarnessServices().files, p.compress, nullptr, nullptr};
}

// An image made by the image manager itself, with a few grains.
std::vector<uint8_t> Made(uint32_t type, uint64_t sectors) {
    const std::string path = HarnessServices().dir + "/seed.vmdk";
    ::unlink(path.c_str());
    imagemgm::ImageParam param = Param();
    imagemgm::ImageCreationInfo info = {};
    info.size = sectors;
    imagemgm::VmdkFormatInfo f = {};
    f.createType = type;
    f.adapterType = 1;
    f.presence = 0x18;
    std::memcpy(&info.format, &f, sizeof f);
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatVmdk, 0, &info,
                                  nullptr, &disk) != api::kOk) {
        std::exit(1);
    }
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 / 3);
    }
    size_t done = 0;
    disk->WriteBytes(0, data.data(), data.size(), done, 0);
    disk->WriteBytes(3 * 65536, data.data(), data.size(), done, 0);
    disk->Close();
    std::vector<uint8_t> b = imagemgm_fuzz::ReadWholeFile(path);
    b.insert(b.begin(), 1);
    ::unlink(path.c_str());
    return b;
}

void WriteSeeds(const std::string& dir) {
    const std::string text =
        "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
        "createType=\"twoGbMaxExtentSparse\"\nparentFileNameHint=\"p.vmdk\"\n\n"
        "RW 8192 SPARSE \"a-s001.vmdk\"\nRDONLY 100 FLAT \"b.img\" 7\n\n#DDB\n"
        "ddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"4\"\n"
        "ddb.uuid.image = \"11111111-2222-3333-4444-555555555555\"\n"
        "ddb.uuid = \"01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77\"\n";
    std::vector<std::vector<uint8_t>> seeds;
    seeds.emplace_back(1, 0);
    seeds.back().insert(seeds.back().end(), text.begin(), text.end());
    seeds.push_back(Made(imagemgm::kVmdkMonolithicSparse, 4096));
    seeds.push_back(Made(imagemgm::kVmdkStreamOptimized, 4096));
    imagemgm_fuzz::WriteSeedFiles(dir, seeds);
}

void Descriptor(const uint8_t* data, size_t size) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    imagemgm::VMDKDescParser parser(p.mm, nullptr);
    for (uint32_t tolerance = 0; tolerance < 3; ++tolerance) {
        uint32_t anomalies = 0;
        uint32_t count = 0;
        imagemgm::VMDKDescParserResult* record = nullptr;
        if (parser.ReadDesc(data, size, tolerance == 1 ? 0x9 : 0x8, tolerance,
                            imagemgm::kVmdkDefaultEol, "first.vmdk", &anomalies, &count,
                            &record) != api::kOk ||
            record == nullptr) {
            continue;
        }
        if (record->extentCount != count) {
            std::abort();
        }
        const size_t n = parser.CalcSize(imagemgm::kVmdkDefaultEol, record);
        std::vector<uint8_t> text(n);
        if (parser.WriteDesc(text.data(), n, imagemgm::kVmdkDefaultEol, record) != api::kOk) {
            std::abort();
        }
        imagemgm::VMDKDescParserResult* again = nullptr;
        uint32_t count2 = 0;
        // Names written back may hold what a name cannot (a quote, a line
        // end); only the count of a clean text is compared.
        if (parser.ReadDesc(text.data(), n, 0x8, 0, imagemgm::kVmdkDefaultEol, nullptr, &anomalies,
                            &count2, &again) == api::kOk &&
            again != nullptr && (record->info.flags & imagemgm::kVmdkUnclosedName) == 0 &&
            count2 != count) {
            std::abort();
        }
        parser.FreeResult(again);
        parser.FreeResult(record);
    }
}

void Image(const uint8_t* data, size_t size) {
    Services& s = HarnessServices();
    const std::string path = s.dir + "/x.vmdk";
    if (!imagemgm_fuzz::WriteSeedFile(path, data, size)) {
        return;
    }
    s.files->opens.clear();
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* disk =
        imagemgm_fuzz::OpenOrTrap(&param, imagemgm::kFormatVmdk, path, imagemgm::kOpenNoParents);
    if (disk != nullptr) {
        imagemgm_fuzz::ReadWriteClose(disk, 32);
    }
    ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] == 0) {
        Descriptor(data + 1, size - 1);
    } else {
        Image(data + 1, size - 1);
    }
    return 0;
}

#ifndef ORV_LIBFUZZER
namespace {

// Header fields, one byte in for the mode byte; the stream's footer, as far
// from the end.
std::vector<imagemgm_fuzz::Field> VmdkFields() {
    std::vector<imagemgm_fuzz::Field> f;
    const std::pair<size_t, uint32_t> header[] = {{8, 4},  {12, 8}, {20, 8}, {28, 8}, {36, 8},
                                                  {44, 4}, {48, 8}, {56, 8}, {64, 8}, {77, 2}};
    for (const auto& [offset, width] : header) {
        f.push_back({1 + offset, width, false, false});
        f.push_back({1024 - offset, width, false, true});
    }
    // Directory and table entries of the seeds' layouts.
    for (size_t sector : {21u, 22u, 26u, 27u, 129u, 130u}) {
        for (size_t entry = 0; entry < 4; ++entry) {
            f.push_back({1 + sector * 512 + entry * 4, 4, false, false});
        }
    }
    return f;
}

// An edit of descriptor text: a number made a worst one, an extent kind or
// access swapped, a quote dropped, a name that climbs, a line doubled.
void EditText(std::mt19937& rng, std::string* text) {
    if (text->empty()) {
        return;
    }
    const size_t at = rng() % text->size();
    switch (rng() % 6) {
        case 0: {
            const size_t digit = text->find_first_of("0123456789", at);
            if (digit != std::string::npos) {
                const size_t end = text->find_first_not_of("0123456789abcdefx", digit);
                static const char* const kNumbers[] = {
                    "0",  "1", "4294967296", "18446744073709551615", "99999999999999999999",
                    "-1", "7"};
                text->replace(digit, (end == std::string::npos ? text->size() : end) - digit,
                              kNumbers[rng() % 7]);
            }
            break;
        }
        case 1: {
            static const char* const kKinds[] = {"SPARSE",     "FLAT", "ZERO",   "VMFS",
                                                 "VMFSSPARSE", "RW",   "RDONLY", "NOACCESS"};
            const std::string from = kKinds[rng() % 8];
            const size_t where = text->find(from);
            if (where != std::string::npos) {
                text->replace(where, from.size(), kKinds[rng() % 8]);
            }
            break;
        }
        case 2: {
            const size_t quote = text->find('"', at);
            if (quote != std::string::npos) {
                text->erase(quote, 1);
            }
            break;
        }
        case 3: {
            const size_t quote = text->find('"', at);
            static const char* const kNames[] = {"../../x", "/dev/null", "", "a\nb", "x.vmdk"};
            if (quote != std::string::npos) {
                text->insert(quote + 1, kNames[rng() % 5]);
            }
            break;
        }
        case 4: {
            const size_t start = text->rfind('\n', at);
            const size_t from = start == std::string::npos ? 0 : start + 1;
            const size_t end = text->find('\n', at);
            const std::string line =
                text->substr(from, (end == std::string::npos ? text->size() : end + 1) - from);
            text->insert(from, line);
            break;
        }
        default:
            text->resize(at);
            break;
    }
}

TEST(VmdkFuzz, FixedBudget) {
    char dir[] = "/tmp/orv_vmdk_fuzz_seeds.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    WriteSeeds(dir);
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 0; i < 3; ++i) {
        const std::string path = std::string(dir) + "/seed" + std::to_string(i);
        seeds.push_back(imagemgm_fuzz::ReadWholeFile(path));
        ::unlink(path.c_str());
    }
    ::rmdir(dir);
    const std::vector<imagemgm_fuzz::Field> fields = VmdkFields();
    std::mt19937 rng(imagemgm_fuzz::EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = imagemgm_fuzz::EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    for (uint32_t i = 0; i < rounds; ++i) {
        const std::vector<uint8_t>& seed = seeds[rng() % seeds.size()];
        std::vector<uint8_t> input;
        if (seed[0] == 0 || rng() % 3 == 0) {
            // The text, alone or in the sparse file's descriptor area.
            const size_t start = seed[0] == 0 ? 1 : 1 + 512;
            const size_t length = seed[0] == 0 ? seed.size() - 1 : 20 * 512;
            std::string text(reinterpret_cast<const char*>(seed.data()) + start, length);
            text.resize(std::strlen(text.c_str()));
            for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
                EditText(rng, &text);
            }
            input = seed;
            if (seed[0] == 0) {
                input.resize(1);
                input.insert(input.end(), text.begin(), text.end());
            } else {
                text.resize(std::min<size_t>(text.size(), length), '\0');
                std::fill(input.begin() + start, input.begin() + start + length, 0);
                std::copy(text.begin(), text.end(), input.begin() + start);
            }
        } else {
            input = imagemgm_fuzz::Edit(rng, seed, fields);
            if (!input.empty()) {
                input[0] = 1;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    ::rmdir(HarnessServices().dir.c_str());
}

}  // namespace
#endif
