// The volume header, checked last: the counts and next identifier the
// passes before found, the clump sizes, the special files' extents and the
// alternate header against the primary. The repair round writes what
// differs with the rest of the header.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

// Settles in m_expected what the header should hold, then compares m_vh with it. The result is
// true only when m_headerOk and m_altOk both stay set, so an unusable alternate header alone makes
// it false. The expected clump sizes have to be settled before the comparisons, and the alternate
// header comes last because CheckSpecialExtents may still pack the expected extents.
bool CCheckHfs::CheckVolumeHeader() {
    m_headerOk = true;
    HfsVolumeHeader& e = m_expected;
    const HfsVolumeHeader& a = m_vh;
    uint8_t raw[512];
    HfsVolumeHeader alt = {};
    bool altValid = m_pDevice->ReadBytes(m_deviceSize - 1024, raw, 512, 0) == api::kOk;
    if (altValid) {
        ConvertVolumeHeader(&alt, raw, false);
        // The signature has to match the expected one and the block size has to be a nonzero
        // multiple of 512. When this fails, no value is taken from alt.
        altValid = alt.signature == e.signature && alt.blockSize != 0 && alt.blockSize % 512 == 0;
    }
    if (!altValid) {
        char text[24];
        Say("Invalid alternate volume header at 0x%s.", U64toAh((m_deviceSize - 1024) / 512, text));
    }
    if (altValid) {
        // A good alternate header decides the creation date, and the comparison further down
        // reports the primary if its date is another. Without one the expected date stays as it
        // was.
        e.createDate = alt.createDate;
    }
    // This is a block number, so it must lie below totalBlocks: of 1000 blocks, 999 is kept and
    // 1000 becomes 0.
    if (e.nextAllocation >= e.totalBlocks) {
        e.nextAllocation = 0;
    }
    // Clump sizes: what the alternate header holds when that is good, else
    // a size made from the block size or the file's first extent.
    const uint32_t B = e.blockSize;
    // A volume clump size runs from 1 byte to 1 MiB in whole blocks. B is a divisor here, so the
    // expected block size must not be zero.
    auto volumeClumpGood = [&](uint32_t v) { return v >= 1 && v <= 0x100000 && v % B == 0; };
    for (uint32_t HfsVolumeHeader::*field :
         {&HfsVolumeHeader::rsrcClumpSize, &HfsVolumeHeader::dataClumpSize}) {
        if (!volumeClumpGood(e.*field)) {
            // Four blocks are the last choice: 16384 for blocks of 4096. With blocks of 512 KiB
            // that makes 2 MiB, over the limit, and the next test goes down to a single block.
            e.*field = altValid && volumeClumpGood(alt.*field) ? alt.*field : 4 * B;
            if (e.*field > 0x100000) {
                e.*field = B;
            }
        }
    }
    // A quarter of the volume bounds the clump size of a special file. The product is taken in 64
    // bits, since the bytes of a large volume do not fit in 32: 1003 blocks of 4096 give 250 *
    // 4096 = 1024000.
    const uint64_t quarter = uint64_t(a.totalBlocks / 4) * a.blockSize;
    // Zero passes, being a multiple of B and under the bound, so these three files may keep a
    // clump size of 0. The attributes file tests for zero separately.
    auto fileClumpGood = [&](uint32_t v) { return v % B == 0 && v <= quarter; };
    for (HfsFork HfsVolumeHeader::*fork :
         {&HfsVolumeHeader::extentsFile, &HfsVolumeHeader::catalogFile,
          &HfsVolumeHeader::allocationFile}) {
        uint32_t& v = (e.*fork).clumpSize;
        if (!fileClumpGood(v)) {
            v = altValid && fileClumpGood((alt.*fork).clumpSize)
                    ? (alt.*fork).clumpSize
                    : B * (e.*fork).extents[0].blockCount;
        }
    }
    if (e.attributesFile.logicalSize != 0) {
        uint32_t& v = e.attributesFile.clumpSize;
        if (v == 0 || !fileClumpGood(v)) {
            const uint32_t other = alt.attributesFile.clumpSize;
            // The alternate's clump size comes first, then the catalog's expected one, which the
            // loop above has settled. Only when the catalog's is zero does the first extent in the
            // alternate header give the size.
            if (altValid && other != 0 && fileClumpGood(other)) {
                v = other;
            } else if (e.catalogFile.clumpSize == 0 && altValid) {
                v = B * alt.attributesFile.extents[0].blockCount;
            } else {
                v = e.catalogFile.clumpSize;
            }
        }
    }
    // Takes the stored value first and the expected one second, as the messages print them. One
    // difference clears m_headerOk, and nothing after it sets the flag again.
    auto differ = [&](uint32_t have, uint32_t want, const char* message) {
        if (have != want) {
            Say(message, have, want);
            m_headerOk = false;
        }
    };
    if (m_badValences.empty()) {
        differ(a.fileCount, e.fileCount, "Fix files count: %u => %u.");
        differ(a.folderCount, e.folderCount, "Fix folders count: %u => %u.");
    }
    differ(a.freeBlocks, e.freeBlocks, "Fix Free blocks count: %u => %u.");
    // Only a value that is too low counts, since it could hand out an identifier already in use. A
    // higher one merely skips some numbers.
    if (a.nextCatalogID < e.nextCatalogID) {
        Say("Fix volume nextCatalogID: 0x%x => 0x%x.", a.nextCatalogID, e.nextCatalogID);
        m_headerOk = false;
    }
    if (a.signature != kHfsPlusSignature && a.signature != kHfsXSignature) {
        Say("Fix volume header signature: %c%c => H+/HX.", a.signature >> 8, a.signature & 0xFF);
        m_headerOk = false;
    }
    // The stored bitmap may hold extra bits but must not lack an expected one: 0x5 passes where
    // 0x1 is expected, 0x1 fails where 0x3 is.
    if ((a.encodingsBitmap & e.encodingsBitmap) != e.encodingsBitmap) {
        char have[24];
        char want[24];
        Say("Fix volume encodingsBitmap: 0x%s => 0x%s.", U64toAh(a.encodingsBitmap, have),
            U64toAh(e.encodingsBitmap, want));
        m_headerOk = false;
    }
    differ(a.createDate, e.createDate, "Fix volume createDate: 0x%x => 0x%x.");
    differ(a.catalogFile.clumpSize, e.catalogFile.clumpSize, "Fix clump size: %u => %u.");
    differ(a.rsrcClumpSize, e.rsrcClumpSize, "Fix volume rsrcClumpSize: 0x%x => 0x%x.");
    differ(a.dataClumpSize, e.dataClumpSize, "Fix volume dataClumpSize: 0x%x => 0x%x.");
    differ(a.extentsFile.clumpSize, e.extentsFile.clumpSize,
           "Fix volume extentsFile.clumpSize: 0x%x => 0x%x.");
    differ(a.allocationFile.clumpSize, e.allocationFile.clumpSize,
           "Fix volume allocationFile.clumpSize: 0x%x => 0x%x.");
    if (e.attributesFile.logicalSize != 0) {
        differ(a.attributesFile.clumpSize, e.attributesFile.clumpSize,
               "Fix volume attributesFile.clumpSize: 0x%x => 0x%x.");
    }
    differ(a.nextAllocation, e.nextAllocation, "Fix volume nextAllocation: 0x%x => 0x%x.");
    differ(a.totalBlocks, e.totalBlocks, "Fix volume totalBlocks: 0x%x => 0x%x.");
    CheckSpecialExtents();
    m_altOk = altValid;
    if (altValid) {
        auto altDiffer = [&](uint32_t have, uint32_t want, const char* message) {
            if (have != want) {
                Say(message, have, want);
                m_altOk = false;
            }
        };
        altDiffer(alt.signature, e.signature, "Fix alternative volume header: signature %x => %x.");
        altDiffer(alt.version, e.version, "Fix alternative volume header: version %x => %x.");
        altDiffer(alt.blockSize, e.blockSize,
                  "Fix alternative volume header: block size: %x => %x.");
        altDiffer(alt.totalBlocks, e.totalBlocks,
                  "Fix alternative volume header: total blocks %x => %x.");
        static const char* const kForks[5] = {"allocation", "extents", "catalog", "attributes",
                                              "startup"};
        const HfsFork* have[5] = {&alt.allocationFile, &alt.extentsFile, &alt.catalogFile,
                                  &alt.attributesFile, &alt.startupFile};
        const HfsFork* want[5] = {&e.allocationFile, &e.extentsFile, &e.catalogFile,
                                  &e.attributesFile, &e.startupFile};
        for (uint32_t f = 0; f < 5; ++f) {
            const HfsFork& h = *have[f];
            const HfsFork& w = *want[f];
            // The logical size has 64 bits and would be cut short by forkDiffer, which takes
            // 32-bit values.
            if (h.logicalSize != w.logicalSize) {
                char x[24];
                char y[24];
                Say("Fix alternative volume header: %s file fork, logicalSize 0x%s => 0x%s.",
                    kForks[f], U64toAh(h.logicalSize, x), U64toAh(w.logicalSize, y));
                m_altOk = false;
            }
            auto forkDiffer = [&](uint32_t x, uint32_t y, const char* message) {
                if (x != y) {
                    Say(message, kForks[f], x, y);
                    m_altOk = false;
                }
            };
            forkDiffer(h.clumpSize, w.clumpSize,
                       "Fix alternative volume header: %s file fork, clumpSize 0x%x => 0x%x.");
            forkDiffer(h.totalBlocks, w.totalBlocks,
                       "Fix alternative volume header: %s file fork, totalBlocks 0x%x => 0x%x.");
            // Slots are compared one by one, so the same blocks split into extents in another way
            // count as a difference.
            for (uint32_t i = 0; i < 8; ++i) {
                if (h.extents[i].startBlock != w.extents[i].startBlock) {
                    Say("Fix alternative volume header: %s file fork, %u-startBlock 0x%x => 0x%x.",
                        kForks[f], i, h.extents[i].startBlock, w.extents[i].startBlock);
                    m_altOk = false;
                }
                if (h.extents[i].blockCount != w.extents[i].blockCount) {
                    Say("Fix alternative volume header: %s file fork, %u-blockCount 0x%x => 0x%x.",
                        kForks[f], i, h.extents[i].blockCount, w.extents[i].blockCount);
                    m_altOk = false;
                }
            }
        }
    }
    return m_headerOk && m_altOk;
}

// A used slot after an empty one is damage and clears m_headerOk. Two neighbours that touch on the
// volume are a minor error, which sets the status but leaves m_headerOk alone. Packing changes
// m_expected, not the volume.
void CCheckHfs::CheckSpecialExtents() {
    static const char* const kNames[3] = {"extension extents", "catalog extents",
                                          "allocation extents"};
    HfsFork* forks[3] = {&m_expected.extentsFile, &m_expected.catalogFile,
                         &m_expected.allocationFile};
    for (uint32_t f = 0; f < 3; ++f) {
        HfsFork& fork = *forks[f];
        bool minor = false;
        bool damaged = false;
        bool ended = false;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            const HfsExtent& x = fork.extents[i];
            if (x.blockCount == 0) {
                ended = true;
                continue;
            }
            if (ended) {
                damaged = true;
            }
            // The end is worked out in 64 bits so that a start near the top of the range does not
            // wrap. An extent of 8 blocks at 100, followed by one at 108, is a single run written
            // as two.
            if (i > 0 && !ended &&
                uint64_t(fork.extents[i - 1].startBlock) + fork.extents[i - 1].blockCount ==
                    x.startBlock) {
                minor = true;
            }
            sum += x.blockCount;
        }
        if (damaged) {
            Say("Volume header is damaged (%s).", kNames[f]);
            m_headerOk = false;
            continue;
        }
        if (!minor) {
            continue;
        }
        m_info.Status = kCheckMinorErrors;
        // A file that goes on in the overflow file keeps its extents: the
        // overflow records start at the blocks the header covers.
        if (sum != fork.totalBlocks) {
            continue;
        }
        if (m_fix) {
            Say("Fix volume header minor errors in %s.", kNames[f]);
            // {100, 8}, {108, 4}, {200, 2} becomes {100, 12}, {200, 2}. Each extent is held
            // against the last packed one, so a longer run ends as one extent too. The array
            // starts zeroed, so the slots that fall free read as empty.
            HfsExtent packed[8] = {};
            uint32_t n = 0;
            for (const HfsExtent& x : fork.extents) {
                if (x.blockCount == 0) {
                    continue;
                }
                if (n > 0 &&
                    uint64_t(packed[n - 1].startBlock) + packed[n - 1].blockCount == x.startBlock) {
                    packed[n - 1].blockCount += x.blockCount;
                } else {
                    packed[n++] = x;
                }
            }
            std::memcpy(fork.extents, packed, sizeof(packed));
        } else if ((m_options.options & 1) != 0) {
            Say("Volume header: minor errors in %s.", kNames[f]);
        }
    }
}

}  // namespace VOZD::hfscheck
