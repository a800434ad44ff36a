// Outside images from the fuzzer through the import of an ISO 9660 and a
// Joliet tree, into an ISO 9660, a Joliet and a UDF image (names of any
// 16-bit units, pairs of surrogates and halves of them, files of several
// extents): the input is either a whole image or an edit
// spliced into the small valid image of the tests, so that most inputs get past the volume
// descriptors into the directory records. The import must answer 0 or 22
// and never crash, loop or read past a buffer; what it imported is then
// laid out and every block of the new image read.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_joliet_file_system.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/cdb.h"
#include "iso_fixture.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

std::string TempPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cdb_import_fuzz_XXXXXX";
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return std::string(name.data());
}

const std::string& InputPath() {
    static const std::string path = TempPath();
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(InputPath().c_str()); });
    (void)removal;
    return path;
}

int Quiet(const char*) {
    return 0;
}

// Mode byte even: the rest is the image. Odd: three bytes of offset and one
// of length choose what of the valid image the rest replaces.
std::string ImageOf(const uint8_t* data, size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::string image = isofix::Image().str();
    if (size < 5) {
        return image;
    }
    const size_t at = (size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]) % image.size();
    const size_t cut = std::min<size_t>(data[4], image.size() - at);
    image.replace(at, cut, reinterpret_cast<const char*>(data + 5), size - 5);
    return image;
}

enum class Target { kIso, kJoliet, kUdf };

Ccdb_BaseFileSystem* MakeTarget(Target target) {
    _CDB_ISO9660_DATE_TIME date{127, 1, 1, 12, 0, 0, 0};
    switch (target) {
        case Target::kUdf: {
            _UDF_TIMESTAMP stamp{0x1000, 2026, 5, 4, 3, 2, 1, 0, 0, 0};
            return new Ccdb_UDFFileSystem(CDB_UDF_VERSION_2_01, "FUZZ", &stamp, nullptr, 1);
        }
        case Target::kJoliet: {
            auto* joliet = new Ccdb_JolietFileSystem(1, &date, nullptr);
            joliet->PutAllowsExtents(1);
            return joliet;
        }
        default: {
            auto* iso = new Ccdb_ISO9660FileSystem(1, &date, 1, nullptr);
            iso->PutAllowsExtents(1);
            return iso;
        }
    }
}

// Every name of the tree, as a lister asks for them.
void ReadNames(Ccdb_BaseTreeNode* node, int depth) {
    for (Ccdb_BaseTreeNode* kid = node->GetKids(); kid != nullptr && depth < 64;
         kid = kid->GetNextSibling()) {
        unsigned short name[300] = {};
        if (kid->GetNodeName(name) != 0) {
            std::abort();
        }
        ReadNames(kid, depth + 1);
    }
}

void ImportOne(bool joliet, Target target) {
    auto* reader = new Ccdb_ImageFileDataReader(InputPath().c_str());
    if (reader == nullptr) {
        std::abort();
    }
    if (reader->GetInitStatus() != 0) {
        reader->Release();
        return;
    }
    Ccdb_BaseFileSystem* fs = MakeTarget(target);
    if (fs == nullptr || fs->GetInitStatus() != 0) {
        std::abort();
    }
    const int imported = fs->ImportTrack(reader, 1, joliet ? 1 : 0, 1);
    reader->Release();
    if (imported != 0 && imported != CDB_INVALID) {
        std::abort();
    }
    ReadNames(fs->GetRootNode(), 0);
    // What was imported, whole or up to a refusal, builds into an image whose
    // every block reads.
    if (fs->Precalculate() != 0 || fs->Prepare() != 0) {
        std::abort();
    }
    const unsigned int size = fs->GetSizeInLBs();
    std::vector<uint8_t> block(isofix::kBlock);
    for (unsigned int b = 0; b < size; ++b) {
        if (fs->GetData(b, block.data(), nullptr) != 0) {
            std::abort();
        }
    }
    delete fs;
}

void RunOne(const uint8_t* data, size_t size) {
    static const bool started = [] {
        cdbInit(0, 0, Quiet);
        return true;
    }();
    (void)started;
    const std::string image = ImageOf(data, size);
    FILE* f = std::fopen(InputPath().c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    for (Target target : {Target::kIso, Target::kJoliet, Target::kUdf}) {
        ImportOne(false, target);
        ImportOne(true, target);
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

// Where the edits land: the descriptors' root records and the directory
// blocks, mostly.
uint32_t EditOffset(std::mt19937& rng) {
    using namespace isofix;
    static const uint32_t kSpots[] = {16 * kBlock + 156, 17 * kBlock + 156,    kIsoRoot * kBlock,
                                      kIsoSub * kBlock,  kJolietRoot * kBlock, kJolietSub * kBlock};
    switch (rng() % 4) {
        case 0:
            return uint32_t(rng() % (kBlocks * kBlock));
        case 1:
            return kSpots[rng() % 6] + rng() % 34;
        default:
            return kSpots[2 + rng() % 4] + rng() % 160;
    }
}

// Words that make the worst records: lengths 0, 1, 33, 255, extents at
// the directory itself, at the end of the track and beyond it.
std::string Word(std::mt19937& rng) {
    using namespace isofix;
    uint8_t b[8];
    switch (rng() % 9) {
        case 0:
            return std::string(1, char(rng() % 2 == 0 ? 0 : 1));
        case 1:
            return std::string(1, char(33 + rng() % 3));
        case 2:
            return std::string(1, char(0xFF));
        case 3: {
            static const uint32_t kExtents[] = {kIsoRoot, kIsoSub,     kJolietRoot, kBlocks - 1,
                                                kBlocks,  0xFFFFFFFFu, 0x7FFFFFFFu, 16};
            Both32(b, kExtents[rng() % 8]);
            return std::string(reinterpret_cast<char*>(b), 8);
        }
        case 4: {
            static const uint32_t kLengths[] = {0,    1,           2047,        2048,
                                                2049, 0xFFFFFFFFu, 0x80000000u, kBlocks * kBlock};
            Both32(b, kLengths[rng() % 8]);
            return std::string(reinterpret_cast<char*>(b), 8);
        }
        case 5: {
            // The directory flag, or the flag of a file continued in the next
            // record.
            static const char kFlags[] = {2, 0, char(0x80), char(0x82)};
            return std::string(1, kFlags[rng() % 4]);
        }
        case 6:
            return Record("LOOP", rng() % 2 == 0 ? kIsoRoot : kIsoSub, kBlock, true);
        case 7: {
            // Units of a Joliet name: pairs of surrogates, halves of pairs,
            // the characters a name cannot hold.
            static const std::string kUnits[] = {std::string("\xD8\x3D\xDE\x02", 4),
                                                 std::string("\xD8\x3D", 2),
                                                 std::string("\xDE\x02", 2),
                                                 std::string("\xDB\xFF\xDF\xFF", 4),
                                                 std::string("\x00;\x00"
                                                             "1",
                                                             4),
                                                 std::string("\x00/\x00\x00", 4)};
            std::string units;
            for (int i = 1 + int(rng() % 4); i > 0; --i) {
                units += kUnits[rng() % 6];
            }
            return units;
        }
        default:
            return std::string(1 + rng() % 40, char(rng()));
    }
}

TEST(CdbImportFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        if (rng() % 8 == 0) {
            // A whole image: random blocks behind a valid descriptor area.
            input = isofix::Image().bytes();
            input.resize(size_t(isofix::kBlock) * (17 + rng() % 16));
            for (size_t k = 19 * isofix::kBlock; k < input.size(); ++k) {
                input[k] = uint8_t(rng());
            }
            input[0] = 0;
        } else {
            const uint32_t at = EditOffset(rng);
            std::string word = Word(rng);
            input = {uint8_t(1), uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at),
                     uint8_t(rng() % 2 == 0 ? word.size() : rng() % 64)};
            input.insert(input.end(), word.begin(), word.end());
        }
        RunOne(input.data(), input.size());
    }
    std::remove(InputPath().c_str());
}

}  // namespace
#endif
