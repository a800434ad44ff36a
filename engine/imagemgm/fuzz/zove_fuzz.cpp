// libFuzzer harness over the zove open path. The first byte chooses the run
// (bit 0: open with the seeds' key, else with none; bit 1: read-only; bit 2:
// renew the disk information's checksums first, so that what lies behind
// them is reached); the rest is the image file. An image that opens is
// listed, each listed block is fetched as data and as a whole record, one
// block is saved, and the image is closed.
//
// Run with -seed_images=DIR first to write seed images (plain, compressed,
// enciphered, with a sparse record and a foreign record before the table)
// into DIR.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/posix_file_io.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vvhd/vvhd_block.h"
#include "imagemgm/zove/zove_disk.h"

namespace {

using namespace imagemgm;

constexpr char kKey[] = "fuzz-store-key";
// 16384 bytes, so a full block is 32 sectors of 512 bytes.
constexpr uint32_t kBlock = 16 * 1024;
constexpr uint32_t kMaxRecord = 1 << 20;  // seeds' scratch

struct Services : imagemgm_fuzz::Providers {
    testing_fileio::PosixFileIo* files;
};

// Built on the first call and then shared by all runs in the process. The shared providers are
// copied into the base part and the file service is added beside them.
Services& HarnessServices() {
    static Services s = [] {
        Services v{};
        static_cast<imagemgm_fuzz::Providers&>(v) = imagemgm_fuzz::SharedProviders();
        v.files = new testing_fileio::PosixFileIo();
        return v;
    }();
    return s;
}

// The loop fills the whole key from id, then two bytes are overwritten with the sector count: its
// low 8 bits and the next 6. A count of 32 gives key[6] = 32 and key[7] = 0. The order matters, as
// the loop would otherwise wipe the count.
DedupBlockAddress Key(uint8_t id, uint32_t sectors) {
    DedupBlockAddress a = {};
    for (uint32_t i = 0; i < kDedupKeySize; ++i) {
        a.key[i] = uint8_t(id * 13 + i);
    }
    a.key[6] = uint8_t(sectors);
    a.key[7] = uint8_t((sectors >> 8) & 0x3F);
    return a;
}

// The address comes in by value, so filling in buffer, length and flags leaves the caller's copy
// alone. Length is in bytes and should agree with the sector count that Key put into the address.
api::Result Save(ImageDisk* disk, DedupBlockAddress a, const void* data, uint32_t length,
                 uint32_t flags) {
    a.buffer = const_cast<void*>(data);
    a.bufferLength = length;
    a.flags = flags;
    DedupBlockAddress out = {};
    size_t returned = 0;
    return disk->IoControl(kZoveSaveBlock, &a, sizeof a, &out, sizeof out, &returned);
}

void WriteSeed(const std::string& dir, const char* name, uint32_t compress, uint32_t cipher,
               bool sparse, bool foreign) {
    Services& s = HarnessServices();
    const std::string path = dir + "/" + name + ".zove";
    ImageCreationInfo info = {};
    info.size = 0x4000;
    ZoveFormatInfo z = {};
    z.blockSize = kBlock;
    z.compressId = compress;
    z.compressLevel = 6;
    z.cipherWord = cipher;
    std::memcpy(&info.format, &z, sizeof z);
    ImageParam param = imagemgm_fuzz::FullParam(s.files);
    ImageDisk* disk = nullptr;
    if (CreateImageDisk(&param, path.c_str(), const_cast<char*>(kKey), sizeof kKey - 1, kFormatZove,
                        0, &info, nullptr, &disk) != api::kOk) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<uint8_t> data(kBlock);
    // The first half steps by 31 modulo 256, the second repeats the seven letters 'a' to 'g', so a
    // compressing store gets two different kinds of content in one block.
    for (uint32_t i = 0; i < kBlock; ++i) {
        data[i] = uint8_t(i < kBlock / 2 ? i * 31 : 'a' + i % 7);
    }
    // One block of full size (32 sectors, 16384 bytes) and one short block (3 sectors, 1536
    // bytes).
    Save(disk, Key(1, kBlock / 512), data.data(), kBlock, 0);
    Save(disk, Key(2, 3), data.data(), 3 * 512, 0);
    if (sparse) {
        VvhdBlock* block = api::MemNew<VvhdBlock>(s.mm, s.mm, s.log, nullptr, nullptr, 0u, 0u);
        std::vector<uint8_t> rec(kMaxRecord);
        uint32_t packed = 0;
        // The steps depend on one another, so the chain stops at the first failure; the seed is
        // then written without its sparse record.
        if (block->Init(0, 512, kBlock, kVvhdSelfDescribing, ~uint64_t{0}, true) == api::kOk &&
            block->SetData(1024, 2048, data.data()) == api::kOk &&
            block->PackBlock(rec.data(), uint32_t(rec.size()), &packed) == api::kOk) {
            // The key has to be in the record before the checksum is computed, because
            // CalcBlockCrc runs over the packed record that Save then hands over.
            std::memcpy(rec.data() + kVbdKey, Key(3, 6).key, kDedupKeySize);
            CalcBlockCrc(nullptr, rec.data(), packed, true);
            Save(disk, Key(3, 6), rec.data(), packed, kDedupWholeRecord);
        }
        delete block;
    }
    // The disk is closed before its file is read back below, so that the seed holds the finished
    // image.
    disk->Close();
    if (foreign) {
        // A record of another kind between the information and the table.
        std::vector<uint8_t> bytes = imagemgm_fuzz::ReadWholeFile(path);
        const uint32_t infoSize = base::LoadLe32(bytes.data() + 4);
        std::vector<uint8_t> frame(4096, 0);
        std::memcpy(frame.data(), "Xyz:", 4);
        base::StoreLe32(frame.data() + 4, 4096);
        // Everything from infoSize on moves up by 4096 bytes, which is why the 64-bit value at
        // head + 32 is raised by the same amount. The head pointer is taken after the insertion,
        // since growing the vector can move its storage.
        bytes.insert(bytes.begin() + infoSize, frame.begin(), frame.end());
        uint8_t* head = bytes.data() + infoSize + 4096;
        base::StoreLe64(head + 32, base::LoadLe64(head + 32) + 4096);
        base::StoreLe32(head + 24, FastCrc32(head, 24, 0));
        imagemgm_fuzz::WriteSeedFile(path, bytes.data(), bytes.size());
    }
    // The seed is the run byte and the file.
    std::vector<uint8_t> seed(1, uint8_t(cipher != 0 ? 1 : 0));
    const std::vector<uint8_t> file = imagemgm_fuzz::ReadWholeFile(path);
    seed.insert(seed.end(), file.begin(), file.end());
    // The bare image was just an intermediate; what stays in the directory is the seed, under the
    // name without the extension.
    std::remove(path.c_str());
    imagemgm_fuzz::WriteSeedFile(dir + "/" + name, seed.data(), seed.size());
}

// The first three seeds keep compression and encryption apart; the last one combines them with a
// sparse and a foreign record.
void WriteSeeds(const std::string& dir) {
    WriteSeed(dir, "plain", 0, 0, true, false);
    WriteSeed(dir, "zlib", 1, 0, false, false);
    WriteSeed(dir, "cipher", 0, 0x10001, false, false);
    WriteSeed(dir, "both", 2, 0x10004, true, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Services& s = HarnessServices();
    const uint8_t mode = data[0];
    // The run byte is left out of the image. An input of one byte gives an empty file, which is
    // still tried.
    std::vector<uint8_t> file(data + 1, data + size);
    if ((mode & 4) != 0) {
        imagemgm_fuzz::RenewLeadingChecksums(nullptr, &file);
    }
    const std::string path = imagemgm_fuzz::ScratchPath("zove_fuzz", ".zove");
    if (!imagemgm_fuzz::WriteSeedFile(path, file.data(), file.size())) {
        return 0;
    }
    ImageParam param = imagemgm_fuzz::FullParam(s.files);
    const bool keyed = (mode & 1) != 0;
    // The key length leaves out the terminating zero, matching what WriteSeed passes on creation.
    ImageDisk* disk =
        imagemgm_fuzz::OpenOrTrap(&param, kFormatZove, path, (mode & 2) != 0 ? kOpenReadOnly : 0,
                                  keyed ? kKey : nullptr, keyed ? sizeof kKey - 1 : 0);
    if (disk == nullptr) {
        std::remove(path.c_str());
        return 0;
    }
    ImageInfo info;
    disk->GetInfo(&info);
    std::vector<DedupBlockAddress> list(8);
    uint64_t first = 0;
    size_t returned = 0;
    disk->IoControl(kZoveListBlocks, &first, sizeof first, list.data(),
                    uint32_t(list.size() * sizeof(DedupBlockAddress)), &returned);
    // The loop below trusts this byte count to index list, so a count beyond the 8 entries offered
    // is a failure in itself.
    if (returned > list.size() * sizeof(DedupBlockAddress)) {
        __builtin_trap();
    }
    // Zeroed so that blockSize is 0, and the buffer just its 64 KiB, if the call fills in nothing.
    ImageExtentInfo extent = {};
    disk->GetExtentInfo(0, &extent);
    // Room for a whole block or any record of its store, nothing more.
    std::vector<uint8_t> buffer(size_t{extent.blockSize} * info.sectorSize + 64 * 1024);
    for (size_t i = 0; i < returned / sizeof(DedupBlockAddress); ++i) {
        // The entry is copied afresh for each flag value, because the call below uses the same
        // structure for input and output and may change it.
        for (uint32_t flags : {0u, 1u, 3u}) {
            DedupBlockAddress a = list[i];
            a.flags = flags;
            a.buffer = buffer.data();
            a.bufferLength = uint32_t(buffer.size());
            size_t got = 0;
            // After a successful call bufferLength is what the store reports; more than was
            // offered means it claims to have written past the buffer.
            if (disk->IoControl(kZoveGetBlock, &a, sizeof a, &a, sizeof a, &got) == api::kOk &&
                a.bufferLength > buffer.size()) {
                __builtin_trap();
            }
        }
    }
    // 4096 bytes are the 8 sectors named in the key. The save is tried on read-only runs too, and
    // its result is ignored: a refusal is a valid outcome.
    std::vector<uint8_t> block(4096, 0x5A);
    Save(disk, Key(9, 8), block.data(), uint32_t(block.size()), 0);
    disk->Close();
    std::remove(path.c_str());
    return 0;
}
