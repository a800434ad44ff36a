// Extended attributes: each record of the attributes tree against the one
// before it, the sizes of values with blocks of their own, and the owners
// against the catalog's has-attributes and has-security flags. Hands the
// extents of attribute forks to the block claims.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

// Attribute values too large to lie inline have blocks of their own: a
// fork record and, past eight extents, extents records that follow it with
// the same owner and name.
CCheckHfs::AttrVerdict CCheckHfs::TakeAttrRecord(const uint8_t* key, const uint8_t* data,
                                                 uint16_t size, const HfsExtent** extents) {
    HfsExtent* held = m_attrExtents;
    *extents = nullptr;
    // A record too short to hold a type counts as type 0, which matches neither branch below and
    // so ends as an orphan.
    const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
    const uint32_t fileId = base::LoadBe32(key + 4);
    const uint32_t start = base::LoadBe32(key + 8);
    // An attribute name has at most 127 units. A larger stated length is cut to that, so the loop
    // never reads past the key's name field.
    const uint32_t nameLength = std::min<uint32_t>(base::LoadBe16(key + 12), 127);
    std::vector<uint16_t> name(nameLength);
    for (uint32_t i = 0; i < nameLength; ++i) {
        name[i] = base::LoadBe16(key + 14 + 2 * i);
    }
    const bool same = fileId == m_lastAttrId && name == m_lastAttrName;
    // An extents record (0x30) may follow the fork record (0x20) or another extents record of the
    // same owner and name. After an inline value (0x10), an orphan or the start of a walk the last
    // type is something else, so it continues nothing.
    const bool continues = same && (m_lastAttrType == 0x20 || m_lastAttrType == 0x30);
    AttrVerdict verdict = AttrVerdict::kGood;
    // The sizes are the least that hold the extents read below: a fork record is 8 bytes of head
    // plus an 80-byte fork, its extents 24 bytes in; an extents record is 8 bytes plus eight
    // extents of 8 bytes, 72 in all.
    if (type == 0x10 || (type == 0x20 && size >= 88)) {
        if (start != 0) {
            verdict = AttrVerdict::kBadStart;
        } else if (type == 0x20) {
            SwapExtents(held, data + 24);
            *extents = held;
        }
        // A fork or inline record begins a new value, so the count restarts even when its start
        // block is bad.
        m_lastAttrBlocks = 0;
    } else if (type == 0x30 && size >= 72 && continues) {
        // An extents record must start at the block where the ones before it ended. A fork record
        // whose extents cover 10 and 6 blocks leaves 16, so the next record must state 16; if that
        // one covers 4 more, the one after it must state 20.
        if (start != m_lastAttrBlocks) {
            verdict = AttrVerdict::kBadStart;
        } else {
            SwapExtents(held, data + 8);
            *extents = held;
        }
    } else {
        verdict = AttrVerdict::kOrphan;
    }
    // Only extents handed to the caller are counted; a record with a bad start or an orphan leaves
    // the sum as it was.
    if (*extents != nullptr) {
        for (uint32_t i = 0; i < 8; ++i) {
            m_lastAttrBlocks += (*extents)[i].blockCount;
        }
    }
    if (verdict == AttrVerdict::kOrphan) {
        // What follows an orphan continues nothing either.
        m_lastAttrType = 0;
    } else {
        m_lastAttrType = type;
    }
    m_lastAttrId = fileId;
    m_lastAttrName = std::move(name);
    return verdict;
}

Result CCheckHfs::s_CheckAttrRecord(void* context, const uint8_t* key, const uint8_t* data,
                                    uint16_t size, int32_t* status) {
    bool deleted = false;
    return static_cast<CCheckHfs*>(context)->CheckAttrRecord(false, key, data, size, status,
                                                             &deleted);
}

// Works one record behind: a fork or an owner is settled when the first record that no longer
// belongs to it arrives. The last of each has no such record, so CheckLastAttrAllocation and
// RecordLastAttrBits must also be called once after the walk.
Result CCheckHfs::CheckAttrRecord(bool, const uint8_t* key, const uint8_t* data, uint16_t size,
                                  int32_t*, bool* deleted) {
    *deleted = false;
    const HfsExtent* extents = nullptr;
    const uint32_t fileId = base::LoadBe32(key + 4);
    AttrFork& fork = m_attrFork;
    // This has to come before TakeAttrRecord, which restarts m_lastAttrBlocks, the sum the pending
    // fork is compared with.
    if (!m_extraPass && fork.pending) {
        bool same = fork.fileId == fileId && fork.name.size() == base::LoadBe16(key + 12);
        for (size_t i = 0; same && i < fork.name.size(); ++i) {
            same = fork.name[i] == base::LoadBe16(key + 14 + 2 * i);
        }
        if (!same) {
            (void)CheckLastAttrAllocation();
        }
    }
    // The tree sorts its keys by file identifier first, so a change of identifier ends an owner's
    // run. RecordLastAttrBits also clears m_securitySeen, so it must run before this record's own
    // name is looked at.
    if (!m_extraPass && fileId != m_attrOwner) {
        RecordLastAttrBits();
        m_attrOwner = fileId;
    }
    const AttrVerdict verdict = TakeAttrRecord(key, data, size, &extents);
    if (!m_extraPass && verdict == AttrVerdict::kGood && size >= 88 &&
        base::LoadBe32(data) == 0x20) {
        HfsFork f;
        SwapFork(&f, data + 8);
        // The stated sizes are kept until every extents record of this value has been added to the
        // sum.
        fork.pending = true;
        fork.fileId = fileId;
        fork.name = m_lastAttrName;
        fork.logicalSize = f.logicalSize;
        fork.totalBlocks = f.totalBlocks;
    }
    // A pass for a later window only marks blocks. Sizes, owners and bad records are left alone
    // here, or they would be reported again for each window.
    if (m_extraPass) {
        if (extents != nullptr) {
            uint32_t counted = 0;
            CheckExtents(extents, &counted, fileId, 1, nullptr, kAttrIndex);
        }
        return api::kOk;
    }
    static constexpr auto& kSecurity = KAUTH_FILESEC_XATTR;
    const uint32_t nameLength = base::LoadBe16(key + 12);
    // The name is compared unit by unit with the ASCII constant, whose closing zero is not part of
    // the length.
    bool security = nameLength == sizeof(kSecurity) - 1;
    for (uint32_t i = 0; security && i < nameLength; ++i) {
        security = base::LoadBe16(key + 14 + 2 * i) == uint8_t(kSecurity[i]);
    }
    m_securitySeen = m_securitySeen || security;
    switch (verdict) {
        case AttrVerdict::kBadStart: {
            // The value's blocks can no longer be told apart: nothing
            // here can put that right.
            const uint32_t type = size >= 4 ? base::LoadBe32(data) : 0;
            Say(type == 0x30 ? "Invalid allocation block start 0x%x."
                             : "Invalid first allocation block start 0x%x.",
                base::LoadBe32(key + 8));
            m_unrepairable = true;
            return api::kOk;
        }
        case AttrVerdict::kOrphan:
            Say("Invalid attribute record (overflow extent without original extent).");
            // Only the fact is kept, not the key: FixOrphanAttr walks the tree again and finds the
            // records by the same TakeAttrRecord test.
            m_orphanAttr = true;
            return api::kOk;
        case AttrVerdict::kGood:
            break;
    }
    if (extents != nullptr) {
        // Index 0x200 on: not a catalog fork, never cut or copied here.
        uint32_t counted = 0;
        CheckExtents(extents, &counted, fileId, 1, nullptr, kAttrIndex);
    }
    return api::kOk;
}

// Only the owners the catalog could name are counted.
void CCheckHfs::RecordLastAttrBits() {
    const uint32_t owner = m_attrOwner;
    // Owner 0 means no record has been seen yet. Below the first user identifier only the root
    // folder is taken; the others there are reserved.
    if (owner != 0 && (owner >= kHfsFirstUserID || owner == kHfsRootFolderID)) {
        m_attrOwners.insert(owner);
        if (m_securitySeen) {
            m_secOwners.insert(owner);
        }
    }
    // Cleared even for an owner that was not counted, so that its security attribute is not
    // credited to the next one.
    m_securitySeen = false;
}

bool CCheckHfs::CheckLastAttrAllocation() {
    AttrFork& fork = m_attrFork;
    if (!fork.pending) {
        return true;
    }
    // Cleared first, so a second call for the same fork reports nothing.
    fork.pending = false;
    fork.counted = m_lastAttrBlocks;
    // With 4096-byte blocks, 3 counted blocks hold up to 12288 bytes, and a size of 12289 is an
    // error. The widening to 64 bits keeps the shift from overflowing on large forks.
    if (fork.counted != fork.totalBlocks ||
        fork.logicalSize > (uint64_t(fork.counted) << m_blockShift)) {
        Say("Incorrect size of an attribute of file %u: %llu bytes in %u blocks, %u blocks in "
            "its extents.",
            fork.fileId, static_cast<unsigned long long>(fork.logicalSize), fork.totalBlocks,
            fork.counted);
        m_badAttrForks.push_back(fork);
    }
    return true;
}

// The fork of an attribute holds what its extents cover; its size never
// passes its blocks.
Result CCheckHfs::FixAttrForks() {
    Say("Fixing %u attribute allocation errors.", uint32_t(m_badAttrForks.size()));
    for (const AttrFork& bad : m_badAttrForks) {
        alignas(8) HfsAttrKey key = {};
        key.fileID = bad.fileId;
        key.nameLength = uint16_t(std::min<size_t>(bad.name.size(), 127));
        std::copy(bad.name.begin(), bad.name.begin() + key.nameLength, key.name);
        // The key length leaves out its own two bytes: 12 bytes of fixed fields and two per name
        // unit, so 22 for a name of five. The start block stays 0, which selects the fork record
        // and not one of its extents records.
        key.keyLength = uint16_t(12 + 2 * key.nameLength);
        alignas(8) uint8_t rec[sizeof(HfsAttrForkRec)] = {};
        uint32_t got = 0;
        HfsFindData path;
        path.valid = true;
        Result r = m_pAttributes->FindRecord(&key, bad.fileId, rec, sizeof(rec), &got, &path);
        auto* fork = reinterpret_cast<HfsAttrForkRec*>(rec);
        if (r == api::kOk && got >= sizeof(HfsAttrForkRec) && fork->recordType == 0x20) {
            fork->fork.totalBlocks = bad.counted;
            const uint64_t logical = fork->fork.logicalSize;
            // The size is only ever lowered: 10000 bytes in 2 counted blocks of 4096 become 8192,
            // while 5000 stay 5000.
            fork->fork.logicalSize = std::min(logical, uint64_t(bad.counted) << m_blockShift);
            r = m_pAttributes->UpdateKeyAndRecord(nullptr, rec, &path);
        }
        // The path is released on every outcome, before an error can leave the loop.
        m_pAttributes->ClearPath(&path);
        if (r != api::kOk && r != api::kErrNotFound) {
            return r;
        }
    }
    m_badAttrForks.clear();
    return api::kOk;
}

Result CCheckHfs::FixOrphanAttr() {
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_pAttributes->Header().leafRecords,
                             "Fixing orphan attribute tree");
    }
    // The keys first, by a walk of their own; then the deletions, which
    // would move the walk's ground.
    std::vector<HfsAttrKey> orphans;
    // The state left by the find pass would let the first record seem to continue something.
    StartAttrWalk();
    BTCheckOut scratch;
    struct Ctx {
        CCheckHfs* self;
        std::vector<HfsAttrKey>* orphans;
    } ctx{this, &orphans};
    Result r = m_pAttributes->Check(
        nullptr, &scratch,
        [](void* context, const uint8_t* key, const uint8_t* data, uint16_t size,
           int32_t*) -> Result {
            auto* c = static_cast<Ctx*>(context);
            const HfsExtent* extents = nullptr;
            if (c->self->TakeAttrRecord(key, data, size, &extents) == AttrVerdict::kOrphan) {
                uint8_t raw[sizeof(HfsAttrKey)] = {};
                // The stated key length excludes its own field, hence the 2. The copy is bounded
                // by the buffer and the rest stays zero, so the conversion does not read past the
                // key in its node.
                std::memcpy(raw, key, std::min<uint32_t>(base::LoadBe16(key) + 2u, sizeof(raw)));
                HfsAttrKey host = {};
                AtrKeyToLe(&host, raw);
                c->orphans->push_back(host);
            }
            return api::kOk;
        },
        &ctx, false);
    StartAttrWalk();
    for (size_t i = 0; r == api::kOk && i < orphans.size(); ++i) {
        BTReserve reserve;
        r = m_pAttributes->ReserveSpace(0x10001, &reserve);
        if (r != api::kOk) {
            break;
        }
        r = m_pAttributes->DeleteRecord(&orphans[i], orphans[i].fileID, false);
        // The reserve is given back whether or not the deletion succeeded.
        m_pAttributes->EndReserve(&reserve);
        if (r == api::kErrNotFound) {
            r = api::kOk;
        }
    }
    if (r == api::kOk && !orphans.empty()) {
        Say("%u orphan attribute records are deleted.", uint32_t(orphans.size()));
    }
    return r;
}

// Step 1 goes by the tree and adds flags that its owners lack; step 2 goes by the catalog's flags
// and drops those that the tree does not bear out.
Result CCheckHfs::FixAttrTree() {
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_attrOwners.size()), "Fixing attribute tree (step 1)");
    }
    for (uint32_t id : m_attrOwners) {
        const uint16_t want =
            uint16_t(kHfsHasAttributes | (m_secOwners.count(id) != 0 ? kHfsHasSecurity : 0));
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r = GetCatalogRecById(id, &rec, &key);
        if (r == api::kErrNotFound) {
            // The owner is gone: so are its attributes, blocks and all.
            r = DeleteAllExtAttr(id, nullptr);
            if (r != api::kOk) {
                return r;
            }
            Say("Attributes of the missing file %u are deleted.", id);
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if (rec.recordType != kHfsFolderRecord && rec.recordType != kHfsFileRecord) {
            continue;
        }
        uint16_t& flags = rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
        // Only missing bits cause a write. A security flag too many is left for step 2.
        if ((flags & want) != want) {
            flags |= want;
            r = UpdateRecord(key, rec);
            if (r != api::kOk) {
                return r;
            }
        }
    }
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_catAttr.size() + m_catSec.size()),
                             "Fixing attribute tree (step 2)");
    }
    // A file flagged for both is visited once, so both bits go in a single write.
    std::set<uint32_t> flagged = m_catAttr;
    flagged.insert(m_catSec.begin(), m_catSec.end());
    for (uint32_t id : flagged) {
        // An owner with attributes but no security attribute loses only the security flag; one
        // with neither loses both.
        uint16_t drop = 0;
        if (m_attrOwners.count(id) == 0) {
            drop |= kHfsHasAttributes;
        }
        if (m_secOwners.count(id) == 0) {
            drop |= kHfsHasSecurity;
        }
        if (drop == 0) {
            continue;
        }
        // PatchRecord reads the record afresh, so flags set in step 1 are kept, and it passes over
        // a record that no longer exists.
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            uint16_t& flags =
                rec.recordType == kHfsFolderRecord ? rec.folder.flags : rec.file.flags;
            if ((flags & drop) == 0) {
                return false;
            }
            flags = uint16_t(flags & ~drop);
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

}  // namespace VOZD::hfscheck
