// libFuzzer harness over VMDK. The first byte picks what the rest is:
//   0: descriptor text, parsed at every tolerance; what parses is written
//      back, and the written text must parse to the same extents;
//   1: a monolithic sparse or stream-optimized file (the header, the
//      embedded descriptor, the grain directory and tables), opened
//      read-write: a bounded set of reads and two writes.
//
// Run with -seed_images=DIR first to write seed inputs into DIR.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vmdk/vmdk_desc.h"
#include "imagemgm/vmdk/vmdk_disk.h"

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
