// libFuzzer harness over single block records. The first byte chooses the
// run (bit 0: stamp fresh checksums first, so that the decoder behind them
// is reached; bit 1: the block object expects per-block IVs; bit 2: no
// password), the rest is the record. The record is checked, decoded by
// UnpackVvhdBlock and by a block object; a block that decodes is packed
// again and must decode to the same sectors.
//
// Run with -seed_records=DIR first to write seed records of every kind
// (plain, sparse, compressed, enciphered, both) into DIR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arc/api/compress.h"
#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/api/crypt.h"
#include "crypto/crypt_factory.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vvhd/vvhd_block.h"

namespace {

using namespace imagemgm;

// The array includes the closing zero, so calls pass sizeof kPassword - 1, which is 14 bytes.
// Seeds and runs must use the same key, or the enciphered seeds would no longer decode.
constexpr char kPassword[] = "fuzz-block-key";
// Bounds both the output buffer of UnpackVvhdBlock and the block size accepted from a record, so
// that an input cannot ask for a huge block.
constexpr uint32_t kMaxBlock = 64 * 1024;

struct Services : imagemgm_fuzz::Providers {
    api::IHash* crc32c;
};

// The shared providers are copied into the base part first, because the checksum provider is then
// created from the hashes member they bring.
Services& HarnessServices() {
    static Services s = [] {
        Services v{};
        static_cast<imagemgm_fuzz::Providers&>(v) = imagemgm_fuzz::SharedProviders();
        v.hashes->CreateProvider(api::kHashCrc32c, &v.crc32c);
        return v;
    }();
    return s;
}

// Owns the compressor and cipher of one seed or run. The blocks get plain pointers to them, so a
// block has to be deleted before this object goes out of scope. A null member means none was
// created.
struct Providers {
    api::ICompress* compress = nullptr;
    api::ICrypt* crypt = nullptr;
    ~Providers() {
        if (compress != nullptr) {
            compress->Destroy();
        }
        if (crypt != nullptr) {
            crypt->Destroy();
        }
    }
};

// A self-describing block of the given kind, packed and sealed.
std::vector<uint8_t> MakeSeed(Services& s, uint32_t compressId, uint32_t cipherWord, int fill,
                              uint32_t flags) {
    Providers p;
    // Id 0 stands for no compression and leaves the pointer null; a cipher word of 0 does the same
    // for the cipher.
    if (compressId != 0) {
        s.compress->CreateProvider(compressId, &p.compress);
    }
    if (cipherWord != 0) {
        s.crypt->CreateProvider(cipherWord, &p.crypt);
        p.crypt->GenKey(kPassword, sizeof kPassword - 1, 0, 1);
    }
    VvhdBlock* block =
        api::MemNew<VvhdBlock>(s.mm, s.mm, s.log, p.compress, p.crypt, compressId, cipherWord);
    std::vector<uint8_t> rec;
    if (block->Init(3, 512, 8192, flags, 0, true) == api::kOk) {
        std::vector<uint8_t> data(8192);
        for (size_t i = 0; i < data.size(); ++i) {
            // A slowly rising value with a short ripple, which gives a compressor repetition to
            // work on: byte 250 is 2 + 1 = 3.
            data[i] = uint8_t(i / 100 + (i % 3));
        }
        // Fill 0 writes all 16 sectors. Fill 1 writes sectors 1 and 2 in full and 10 bytes inside
        // sector 9 (4608 to 5119), leaving the rest unwritten. Fill 2 writes nothing, so the block
        // is packed empty.
        if (fill == 0) {
            block->SetData(0, 8192, data.data());
        } else if (fill == 1) {
            block->SetData(512, 1024, data.data());
            block->SetData(5000, 10, data.data());
        }
        rec.resize(block->GetBufferSize());
        uint32_t packed = 0;
        // The buffer starts at the size the block asks for and is cut to the packed length.
        // Sealing comes last, since a later change to the record would no longer match its
        // checksums.
        if (block->PackBlock(rec.data(), uint32_t(rec.size()), &packed) == api::kOk) {
            rec.resize(packed);
            SealVvhdBlock(s.crc32c, rec.data(), packed);
        } else {
            // A failed pack, like a failed Init, gives an empty record, which WriteSeeds still
            // writes out.
            rec.clear();
        }
    }
    delete block;
    return rec;
}

void WriteSeeds(const std::string& dir) {
    Services& s = HarnessServices();
    struct Kind {
        uint32_t compress, cipher;
        int fill;
        uint32_t flags;
    } const kinds[] = {
        {0, 0, 0, kVvhdSelfDescribing},
        {0, 0, 1, kVvhdSelfDescribing},
        {0, 0, 2, kVvhdSelfDescribing},
        {1, 0, 0, kVvhdSelfDescribing},
        {2, 0, 1, kVvhdSelfDescribing},
        {0, 4, 0, kVvhdSelfDescribing},
        {1, 2 | kVvhdPerBlockIv, 0, kVvhdSelfDescribing},
        {4, 1, 1, kVvhdSelfDescribing},
        {0, 0, 1, kVvhdUnpacked},
        {3, 0, 0, 0},
    };
    // The number runs on over both loops: ten kinds with two modes each give seed0 to seed19, and
    // kind k, counted from 0, has files 2k and 2k + 1.
    int n = 0;
    for (const Kind& k : kinds) {
        std::vector<uint8_t> rec = MakeSeed(s, k.compress, k.cipher, k.fill, k.flags);
        // Mode 0 leaves the checksums as packed; mode 3 sets bits 0 and 1, so they are stamped
        // afresh and a per-block IV is expected. Bit 2 is clear in both, so the password is given.
        for (uint8_t mode : {uint8_t{0}, uint8_t{3}}) {
            if (!imagemgm_fuzz::WriteSeedFile(dir + "/seed" + std::to_string(n++), rec.data(),
                                              rec.size(), mode)) {
                std::exit(1);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_records=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The mode byte is required, though the record after it may be empty. Inputs above 1 MiB are
    // left out.
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    Services& s = HarnessServices();
    const uint8_t mode = data[0];
    std::vector<uint8_t> rec(data + 1, data + size);
    const uint32_t length = uint32_t(rec.size());
    // A record shorter than the block header is left unstamped and goes on as it is.
    if ((mode & 1) != 0 && length >= kVvhdBlockHeaderSize) {
        SealVvhdBlock(s.crc32c, rec.data(), length);
    }
    const char* password = (mode & 4) != 0 ? nullptr : kPassword;
    const uint32_t passwordLength = password != nullptr ? sizeof kPassword - 1 : 0;
    ImageParam param = imagemgm_fuzz::FullParam(nullptr);
    // The verdict is not used: a record that fails the check still goes to both decoders, which
    // have to cope with it themselves.
    CheckVvhdBlock(&param, rec.data(), length);
    std::vector<uint8_t> out(kMaxBlock);
    uint32_t written = 0;
    // Success with more bytes than the buffer holds is a broken promise and traps; a refusal is
    // fine.
    if (UnpackVvhdBlock(&param, password, passwordLength, rec.data(), length, out.data(), kMaxBlock,
                        &written) == api::kOk &&
        written > kMaxBlock) {
        __builtin_trap();
    }

    // A block object of the sizes the record names (where they are usable).
    uint32_t sectorSize = 512;
    uint32_t blockSize = 4096;
    uint32_t compressId = 1;
    uint32_t cipherWord = 4;
    // The record's own choices are read only if it is long enough and its extension length is not
    // zero. Otherwise the defaults stand: 512-byte sectors in a 4096-byte block, 8 in all.
    if (length >= 128 && base::LoadLe32(rec.data() + kVbdExtLength) != 0) {
        const uint32_t ss = base::LoadLe32(rec.data() + kVbdExtSectorSize);
        const uint32_t bs = base::LoadLe32(rec.data() + kVbdExtBlockSize);
        // The two sizes are taken or left as a pair, so a size from the record is not mixed with a
        // default. The compressor and cipher below are taken even if the sizes are rejected.
        if (CheckSectorSize(ss) && CheckBlockSize(bs) && bs <= kMaxBlock) {
            sectorSize = ss;
            blockSize = bs;
        }
        compressId = base::LoadLe32(rec.data() + kVbdExtCompress);
        // Keeps the low 16 bits, so 0x10002 becomes 2; the per-block IV flag is then added
        // according to mode bit 1.
        cipherWord = base::LoadLe32(rec.data() + kVbdExtCipher) & 0xFFFF;
    }
    if ((mode & 2) != 0) {
        cipherWord |= kVvhdPerBlockIv;
    }
    Providers p;
    // An id the factory refuses is no reason to stop. The pointer is set back to null, so that the
    // destructor has nothing to destroy and the block is tried without a compressor.
    if (s.compress->CreateProvider(compressId, &p.compress) != 0) {
        p.compress = nullptr;
    }
    if (s.crypt->CreateProvider(cipherWord, &p.crypt) != api::kOk) {
        p.crypt = nullptr;
    } else {
        // The cipher gets its key even when mode bit 2 withholds the password, as that bit affects
        // just the password handed to the unpack calls.
        p.crypt->GenKey(kPassword, sizeof kPassword - 1, 0, 1);
    }
    VvhdBlock* block =
        api::MemNew<VvhdBlock>(s.mm, s.mm, s.log, p.compress, p.crypt, compressId, cipherWord);
    if (block->Init(1, sectorSize, blockSize, kVvhdSelfDescribing, 0, false) == api::kOk &&
        block->UnpackBlock(rec.data(), length, password, passwordLength) == api::kOk) {
        std::vector<uint8_t> packed(block->GetBufferSize());
        uint32_t packedLength = 0;
        // The block may have dropped its per-block IV on the way in.
        VvhdBlock* again = api::MemNew<VvhdBlock>(s.mm, s.mm, s.log, p.compress, p.crypt,
                                                  compressId, block->GetCipherWord());
        // Both blocks share the same compressor and keyed cipher, which is why the second can
        // unpack without a password. If Init or packing fails there is nothing to compare, and the
        // run ends normally.
        if (again->Init(1, sectorSize, blockSize, kVvhdSelfDescribing, 0, false) == api::kOk &&
            block->PackBlock(packed.data(), uint32_t(packed.size()), &packedLength) == api::kOk) {
            // The re-packed record carries this block's own sizes and key.
            if (again->UnpackBlock(packed.data(), packedLength, nullptr, 0) != api::kOk ||
                std::memcmp(again->GetBitmap(), block->GetBitmap(), block->GetBitmapLength()) !=
                    0) {
                __builtin_trap();
            }
            // The bitmaps are known to match by now, so asking the first block whether a sector is
            // sparse answers for both. Sparse sectors are passed over and the others must be equal
            // byte for byte.
            for (uint32_t sector = 0; sector < blockSize / sectorSize; ++sector) {
                const uint32_t offset = sector * sectorSize;
                if (!block->IsSparsed(offset, sectorSize) &&
                    std::memcmp(again->GetBlockData() + offset, block->GetBlockData() + offset,
                                sectorSize) != 0) {
                    __builtin_trap();
                }
            }
        }
        delete again;
    }
    // Has to come before the return, where p destroys the compressor and cipher this block was
    // given.
    delete block;
    return 0;
}
