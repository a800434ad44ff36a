// Multi-linked files and directories: the link counts and chains of the
// inodes, the first-link attributes of directory inodes, the flags of
// directory links and of the folders above them. Reads what the catalog
// pass collected; broken chains are made anew and orphaned inodes go to
// lost+found in the repair.
#include <cstdio>

#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

// Decides for each file inode what is wrong and queues the repair: links to a missing inode in
// m_orphanDirLinks, inodes without links in m_orphans, broken chains in m_badChains, wrong counts
// in m_badLinkCounts, missing flags in m_badFlags. No record is changed here. *count becomes 1 on
// a finding and is otherwise left untouched, so it needs a value beforehand.
void CCheckHfs::CheckHardLinks(int32_t* count) {
    PrimeBuckets walked;
    uint32_t older = 0;
    // Inodes that links of the newer kind name.
    std::set<uint32_t> chainedLinks;
    for (const auto& [id, link] : m_links) {
        // One sign is enough: a link that lost the flag but still names a neighbour counts as the
        // newer kind.
        if ((link.flags & kHfsHasLinkChain) != 0 || link.prev != 0 || link.next != 0) {
            chainedLinks.insert(link.number);
        }
    }
    for (const auto& [number, inode] : m_inodes) {
        if (!inode.seen) {
            // Its data is gone, and the links lead nowhere: they go, as
            // the directory links that name no inode do.
            Say("Hard link to a missing inode %u.", number);
            for (const auto& [id, link] : m_links) {
                if (link.number == number) {
                    // The set is shared with the directory links. FixOrphanDirLinks accepts both
                    // types of link record, so file links can go into it too.
                    m_orphanDirLinks.insert(id);
                }
            }
            *count = 1;
            continue;
        }
        if (inode.links == 0) {
            Say("Found orphaned inode %x \"%s\".", inode.id,
                (HFS_INODE_PREFIX + std::to_string(number)).c_str());
            // Kept by number, the key of m_inodes. The catalog identifier is a separate value,
            // which FixOrphans looks up.
            m_orphans.insert(number);
            *count = 1;
            continue;
        }
        if (!inode.chained && chainedLinks.count(number) != 0) {
            // Its links keep a chain the inode does not name: it is made
            // anew, and the inode says it keeps one.
            if (m_badChains.empty()) {
                Say("Incorrect number of file hard link count.");
            }
            m_badChains.insert(number);
            // emplace leaves an entry that is already there alone, and the flag is then added to
            // it. Flags queued earlier for the same record are kept this way; assigning
            // inode.flags would drop them.
            auto e = m_badFlags.emplace(inode.id, inode.flags).first;
            e->second = uint16_t(e->second | kHfsHasLinkChain);
            *count = 1;
            continue;
        }
        if (!inode.chained) {
            // The older kind keeps no chain: its count is all there is.
            ++older;
            // links is the count to expect, stated the one the inode itself claims. FixLinkCounts
            // later writes the first over the second.
            if (inode.links != inode.stated) {
                Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode.id,
                    inode.links, inode.stated);
                m_badLinkCounts.insert(number);
                *count = 1;
            }
            continue;
        }
        if ((inode.flags & kHfsHasLinkChain) == 0) {
            // It names a first link: it keeps a chain, and says so.
            auto e = m_badFlags.emplace(inode.id, inode.flags).first;
            e->second = uint16_t(e->second | kHfsHasLinkChain);
            *count = 1;
        }
        // The chain is walked even when the flag was missing above, so one inode can be queued for
        // both repairs.
        if (!InodeCheck(number, inode, &walked)) {
            // Has to come before the insert: the set is empty only at the first bad chain, so the
            // line is said once for the volume.
            if (m_badChains.empty()) {
                Say("Incorrect number of file hard link count.");
            }
            m_badChains.insert(number);
            *count = 1;
        }
    }
    if (older != 0) {
        Say("Found %u pre-Leopard file hard links.", older);
    }
    // Every link of the newer kind is in the chain of its inode.
    if (m_badChains.empty() && !(walked == m_fileLinkBuckets)) {
        // Asked only while no chain is bad, since a walk that broke off leaves links out of the
        // buckets anyway. The buckets decide; the two counts are just shown.
        Say("hardlinks %x %x", m_fileLinks, m_linksWalked);
        *count = 1;
    }
}

// Follows the chain from inode.first along next and stops at the first link that does not fit.
// With first 20, link 20 (prev 0, next 21) and link 21 (prev 20, next 0), two links are visited,
// and stated and links must both be 2. A first of 0 visits nothing, which then has to agree with
// the counts.
bool CCheckHfs::InodeCheck(uint32_t number, const Inode& inode, PrimeBuckets* buckets) {
    std::set<uint32_t> visited;
    uint32_t expectedPrev = 0;
    bool good = true;
    for (uint32_t at = inode.first; at != 0;) {
        auto it = m_links.find(at);
        if (it == m_links.end()) {
            Say("Error getting link=%u for inode=%u.", at, inode.id);
            good = false;
            break;
        }
        if (it->second.number != number) {
            Say("Incorrect link reference number for filelink=%u (expected=%u, found=%u).", at,
                number, it->second.number);
            good = false;
            break;
        }
        // The inode number goes in the upper half and the link in the lower: 5 and 32 give
        // 0x500000020. This comes before the tests of flag and prev, so a link that fails those
        // still counts as walked.
        buckets->Add((uint64_t(number) << 32) | at);
        ++m_linksWalked;
        if ((it->second.flags & kHfsHasLinkChain) == 0) {
            Say("Incorrect flag for link=%u for inode=%u (found=0x%x).", at, inode.id,
                uint32_t(it->second.flags));
            good = false;
            break;
        }
        // This also ends a chain that turns back on itself: after 20, 21 and 20 again, link 20
        // names 0 as its previous one where 21 is expected.
        if (it->second.prev != expectedPrev) {
            Say("Incorrect prevLinkID for link=%u for inode=%u (expected=%u, found=%u).", at,
                inode.id, expectedPrev, it->second.prev);
            good = false;
            break;
        }
        if (!visited.insert(at).second) {
            Say("Duplicate link=%u found in list for inode=%u.", at, inode.id);
            good = false;
            break;
        }
        expectedPrev = at;
        at = it->second.next;
    }
    // Runs after a broken-off walk too, so a fault in the chain is often followed by this message,
    // with the number of links reached as the expected count.
    if (visited.size() != inode.stated) {
        Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode.id,
            uint32_t(visited.size()), inode.stated);
        good = false;
    } else if (good && visited.size() != inode.links) {
        // Links that name the inode outside its chain.
        Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode.id, inode.links,
            inode.stated);
        good = false;
    }
    return good;
}

// Checks the directory links first, then the folders above them, then the chain of each directory
// inode. *count becomes 1 when there is something to repair and -1 where the check gives up; with
// nothing found it is not written.
void CCheckHfs::CheckDirHardLinks(int32_t* count) {
    // Without the private folder there are no directory inodes to hold the links against. That is
    // an error only if links exist; a volume with neither passes.
    if (m_dirLinkFolderId == 0) {
        if (!m_dirLinkRecs.empty()) {
            Say("Private directory for dirlinks not found.");
            *count = -1;
        }
        return;
    }
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, uint32_t(m_dirLinkRecs.size()),
                             "Checking multi-linked directories");
    }
    // A private folder that needs its own flags mended counts as a finding even when every link is
    // good; FixDirLinks mends it.
    bool found = m_dirLinkFolderFix;
    for (const DirLink& link : m_dirLinkRecs) {
        if ((link.ownerFlags & 2) == 0) {
            Say("Incorrect owner flags %x of directory link %u.", link.ownerFlags, link.id);
            // The whole wanted byte is queued, with the other bits kept: 0x20 becomes 0x22.
            // FixDirLinks writes it as it stands.
            m_ownerFlags[link.id] = uint8_t(link.ownerFlags | 2);
            found = true;
        }
        if ((link.finderFlags & 0x8000) == 0) {
            Say("Directory link %u is not marked as an alias.", link.id);
            m_linkTypes.insert(link.id);
            found = true;
        }
        // Every folder above the link, the root included, says it has one
        // below; a climb never takes more steps than there are folders.
        uint32_t at = link.parent;
        for (size_t steps = 0; at != 0 && at != m_dirLinkFolderId && steps <= m_parents.size();
             ++steps) {
            // A folder without known flags breaks the climb, as the way up from it cannot be
            // relied on. The thread repair is asked for instead.
            auto f = m_folderFlags.find(at);
            if (f == m_folderFlags.end()) {
                m_threadRepair = true;
                break;
            }
            if ((f->second & 0x40) == 0) {
                // Many links can share a folder. The queued flags are tested again after the
                // emplace, so the folder is reported and changed once, by the first link that
                // climbs through it.
                auto e = m_badFlags.emplace(at, f->second).first;
                if ((e->second & 0x40) == 0) {
                    Say("Folder %u above a directory link lacks flag 0x40.", at);
                    e->second = uint16_t(e->second | 0x40);
                    found = true;
                }
            }
            if (at == kHfsRootFolderID) {
                break;
            }
            auto p = m_parents.find(at);
            at = p == m_parents.end() ? 0 : p->second;
        }
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
        }
    }
    // The chains of the directory inodes.
    std::map<uint32_t, const DirLink*> links;
    // The map points into m_dirLinkRecs, so the records must not be added to or removed while it
    // is in use.
    for (const DirLink& link : m_dirLinkRecs) {
        links[link.id] = &link;
    }
    for (const DirLink& link : m_dirLinkRecs) {
        if (m_dirInodes.count(link.inode) == 0) {
            Say("Directory link %u names no directory inode (%u).", link.id, link.inode);
            m_orphanDirLinks.insert(link.id);
            found = true;
        }
    }
    bool said = false;
    for (const auto& [id, inode] : m_dirInodes) {
        // Ends the whole check: the inodes after this one are not looked at, and -1 stands
        // whatever was found before.
        if (!inode.named) {
            *count = -1;
            return;
        }
        if ((inode.flags & kHfsHasLinkChain) == 0) {
            auto e = m_badFlags.emplace(id, inode.flags).first;
            e->second = uint16_t(e->second | kHfsHasLinkChain);
            found = true;
        }
        bool good = true;
        // An inode of this kind has at least one link, so a stated count of 0 is bad without a
        // walk. InodeCheck could otherwise accept it when no link names the inode either.
        if (inode.stated == 0) {
            Say("LinkCount=0 for dirinode=%u.", id);
            good = false;
        } else {
            good = InodeCheck(id, inode, links);
        }
        if (!good) {
            if (!said) {
                Say("Incorrect number of directory hard link count.");
                said = true;
            }
            m_badDirChains.insert(id);
            found = true;
        }
    }
    if (found) {
        *count = 1;
    }
}

namespace {

constexpr auto& kFirstLinkName = FIRST_LINK_XATTR_NAME;

// Each character of the name is widened to 16 bits, which is right for plain ASCII. The key is
// zeroed first, so the fields not set here are 0.
void FirstLinkKey(uint32_t inode, HfsAttrKey* key) {
    *key = {};
    key->fileID = inode;
    for (uint32_t i = 0; kFirstLinkName[i] != 0; ++i) {
        key->name[i] = uint16_t(kFirstLinkName[i]);
        key->nameLength = uint16_t(i + 1);
    }
    // The length leaves out its own two bytes: 12 for the fixed fields after it and two for each
    // character, so a name of 10 characters gives 32.
    key->keyLength = uint16_t(12 + 2 * key->nameLength);
}

}  // namespace

// Reads the first link of a directory inode from its extended attribute, a decimal number stored
// as text. True with *first at 0 means there is none; false means the attribute is there but
// malformed. With quiet set the reasons are not said, which the repair uses when it reads the old
// value again.
bool CCheckHfs::GetFirstLinkId(uint32_t inode, uint32_t* first, bool quiet) {
    *first = 0;
    if (m_pAttributes == nullptr) {
        return true;
    }
    HfsAttrKey key;
    FirstLinkKey(inode, &key);
    alignas(8) uint8_t rec[sizeof(HfsAttrInline)] = {};
    uint32_t got = sizeof(rec);
    HfsFindData path;
    bool hit = false;
    const Result r =
        m_pAttributes->FindEntry(&key, inode, &path, &hit, rec, &got, nullptr, nullptr);
    // The path is cleared before the result is looked at, so each return below leaves nothing
    // held.
    m_pAttributes->ClearPath(&path);
    if (r != api::kOk || !hit) {
        // No attribute: a chain of no links, which its count tells apart.
        return true;
    }
    uint32_t type = 0;
    uint32_t size = 0;
    // The type is at offset 0, the data size at 12 and the data itself at 16.
    std::memcpy(&type, rec, 4);
    std::memcpy(&size, rec + 12, 4);
    const auto say = [&](const char* format, auto... args) {
        if (!quiet) {
            Say(format, args...);
        }
    };
    if (type != 0x10) {
        say("first link EA is not inline for dirinode=%u (found=0x%x).", inode, type);
        return false;
    }
    // The order matters: got has to be at least 16 before 16 is taken from it, or the unsigned
    // difference would wrap. A size of 0 is refused because the last byte is read at size - 1
    // further down.
    if (size == 0 || got < 16 || size > got - 16) {
        say("inline data for dirnode(%u) linkid is too big (%u)).", inode, size);
        return false;
    }
    uint64_t value = 0;
    // The last byte is left for the terminator test: the text 25 has size 3, two digits are read
    // and the third byte must be 0.
    for (uint32_t i = 0; i + 1 < size; ++i) {
        const uint8_t c = rec[16 + i];
        if (c < '0' || c > '9') {
            say("first link EA attrData contains non-digit 0x%x for dirinode=%u.", c, inode);
            return false;
        }
        // Held at 2^32, so a long row of digits cannot overflow the 64 bits. Once there, the value
        // stays above the 32-bit range and the test below refuses it.
        value = std::min<uint64_t>(value * 10 + (c - '0'), 0x100000000ull);
    }
    if (rec[16 + size - 1] != 0) {
        say("first link EA attrData is not NULL terminated for dirinode=%u.", inode);
        return false;
    }
    if (value < kHfsFirstUserID || value > 0xFFFFFFFFu) {
        say("first link ID=%u is < 16 for dirinode=%u.", uint32_t(value), inode);
        return false;
    }
    *first = uint32_t(value);
    return true;
}

// Replaces the first-link attribute with `first` in the form GetFirstLinkId reads. A volume
// without an attributes tree is reported but returns kOk, so the repair of the other inodes goes
// on.
Result CCheckHfs::WriteDirFirstLink(uint32_t inode, uint32_t first) {
    if (m_pAttributes == nullptr) {
        Say("No attributes tree for the first link of dir inode %u.", inode);
        return api::kOk;
    }
    HfsAttrKey key;
    FirstLinkKey(inode, &key);
    HfsAttrInline value = {};
    value.recordType = 0x10;
    // A 32-bit number has at most 10 digits, so with the terminator it takes 11 of the 16 bytes.
    // For 1234, n is 4, attrSize 5 and the record 21 bytes long.
    const int n = std::snprintf(reinterpret_cast<char*>(value.data), 16, "%u", first);
    value.attrSize = uint32_t(n + 1);
    BTReserve reserve;
    Result r = m_pAttributes->ReserveSpace(0x20002, &reserve);
    if (r != api::kOk) {
        return r;
    }
    // The old value goes first so that one record holds this key afterwards. Finding none is fine,
    // as the inode may have had no attribute.
    r = m_pAttributes->DeleteRecord(&key, inode, false);
    if (r == api::kOk || r == api::kErrNotFound) {
        r = m_pAttributes->InsertRecord(&key, inode, &value, 16 + value.attrSize);
    }
    m_pAttributes->EndReserve(&reserve);
    return r;
}

// The walk for file inodes again, but the first link comes from the attribute and the links from
// the map by identifier. An unreadable attribute fails at once, without a walk.
bool CCheckHfs::InodeCheck(uint32_t inode, const DirInode& info,
                           const std::map<uint32_t, const DirLink*>& links) {
    uint32_t first = 0;
    if (!GetFirstLinkId(inode, &first, false)) {
        Say("Error getting first link ID for inode=%u.", inode);
        return false;
    }
    std::set<uint32_t> visited;
    uint32_t expectedPrev = 0;
    bool good = true;
    // With no first link the loop does not run. The caller has already dealt with a stated count
    // of 0, so the empty chain then fails the count test below.
    for (uint32_t at = first; at != 0;) {
        auto it = links.find(at);
        if (it == links.end()) {
            Say("Error getting link=%u for inode=%u.", at, inode);
            good = false;
            break;
        }
        const DirLink& link = *it->second;
        if (link.inode != inode) {
            Say("Incorrect dirinode ID for dirlink=%u (expected=%u, found=%u).", at, inode,
                link.inode);
            good = false;
            break;
        }
        if (link.prev != expectedPrev) {
            Say("Incorrect prevLinkID for link=%u for inode=%u (expected=%u, found=%u).", at, inode,
                expectedPrev, link.prev);
            good = false;
            break;
        }
        if (!visited.insert(at).second) {
            Say("Duplicate link=%u found in list for inode=%u.", at, inode);
            good = false;
            break;
        }
        expectedPrev = at;
        at = link.next;
    }
    if (visited.size() != info.stated) {
        Say("Incorrect linkCount for inode=%u (expected=%u, found=%u).", inode,
            uint32_t(visited.size()), info.stated);
        good = false;
    }
    // Every link that names the inode is in its chain.
    const auto naming = uint32_t(std::count_if(
        links.begin(), links.end(), [&](const auto& l) { return l.second->inode == inode; }));
    // Asked only of a good chain, as a broken one is to be rebuilt anyway. Three links that name
    // the inode with two in its chain mean one is left outside.
    if (good && naming != visited.size()) {
        Say("Dir inode %u is named by %u links, its chain holds %u.", inode, naming,
            uint32_t(visited.size()));
        good = false;
    }
    return good;
}

// Deletes the catalog record and the thread of each queued link, of files as well as directories.
// It stops at the first error.
Result CCheckHfs::FixOrphanDirLinks() {
    Say("Fixing %u orphan errors.", uint32_t(m_orphanDirLinks.size()));
    for (uint32_t id : m_orphanDirLinks) {
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r = GetCatalogRecById(id, &rec, &key);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        // The identifier may belong to something else than a link. Only the two link types are
        // deleted, so an ordinary file or a folder keeps its record.
        if (rec.recordType != kHfsFileRecord ||
            (rec.file.fileType != kHfsDirLinkType && rec.file.fileType != kHfsHardLinkType)) {
            continue;
        }
        Say("Deleting orphan record %u.", id);
        HfsCatalogKey threadKey = {};
        // A thread key holds the identifier as parent and an empty name: 4 bytes and 2 bytes for
        // the name length.
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        BTReserve reserve;
        r = m_pCatalog->ReserveSpace(0x10001, &reserve);
        if (r == api::kOk) {
            r = m_pCatalog->DeleteRecord(&key, key.parentID, false);
            if (r == api::kOk) {
                // A link without a thread is deleted just as well, so a missing thread is no
                // error.
                const Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
                r = d == api::kErrNotFound ? api::kOk : d;
            }
            m_pCatalog->EndReserve(&reserve);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    // Reached only when all went well. After an early return the set is still full, and another
    // run passes over the records already gone.
    m_orphanDirLinks.clear();
    return api::kOk;
}

// As for file inodes: the links in the order their own fields suggest,
// then the inode's count and its first-link attribute after them.
Result CCheckHfs::RepairDirHardLinkChains() {
    Say("Repairing directories hard links.");
    for (uint32_t inode : m_badDirChains) {
        std::vector<std::pair<uint32_t, uint32_t>> byPrev;
        std::map<uint32_t, const DirLink*> mine;
        // Gathers the links of this inode twice: as pairs for the order in which to start, and by
        // identifier to follow next.
        for (const DirLink& link : m_dirLinkRecs) {
            if (link.inode == inode) {
                byPrev.emplace_back(link.prev, link.id);
                mine[link.id] = &link;
            }
        }
        if (mine.empty()) {
            // What the folder holds is kept where it can be found.
            Say("Found orphaned inode %x \"%s%u\".", inode, HFS_DIRINODE_PREFIX, inode);
            // FixLostFolders does the move, so it has to run after this for the folder to be taken
            // along.
            m_lostFolders.insert(inode);
            continue;
        }
        // Links that name no previous one come first. For 40 (prev 0, next 42), 41 (prev 0, next
        // 0) and 42 (prev 40, next 0) the starts are 40, 41, 42. From 40 the walk takes 42 as
        // well, then 41 follows, and 42 is already placed: the order is 40, 42, 41.
        std::sort(byPrev.begin(), byPrev.end());
        std::vector<uint32_t> order;
        std::set<uint32_t> placed;
        for (const auto& [prev, id] : byPrev) {
            // Ends at 0, at a link already placed or at one of another inode, so a loop in the old
            // chain does no harm. Each link is also a start, so none is left out.
            for (uint32_t at = id; at != 0 && placed.count(at) == 0;) {
                auto it = mine.find(at);
                if (it == mine.end()) {
                    break;
                }
                placed.insert(at);
                order.push_back(at);
                at = it->second->next;
            }
        }
        if (Result r = LinkChainInOrder(order); r != api::kOk) {
            return r;
        }
        const uint32_t links = uint32_t(order.size());
        const bool attributes = m_pAttributes != nullptr;
        Result r = PatchRecord(inode, [&](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFolderRecord) {
                return false;
            }
            uint16_t flags = uint16_t(rec.folder.flags | kHfsHasLinkChain);
            // The flag is set only with an attributes tree, since without one no first link is
            // written either.
            if (attributes) {
                flags = uint16_t(flags | kHfsHasAttributes);
            }
            // False here means that count and flags are right already and there is nothing to
            // write.
            if (rec.folder.bsdInfo.special == links && rec.folder.flags == flags) {
                return false;
            }
            if (rec.folder.bsdInfo.special != links) {
                Say("Set link count %u for inode %u instead of %u.", links, inode,
                    rec.folder.bsdInfo.special);
            }
            rec.folder.bsdInfo.special = links;
            rec.folder.flags = flags;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        uint32_t old = 0;
        // An attribute that is missing, read as 0, is treated like a malformed one: both are
        // written anew, and the message then names no old value.
        const bool readable = GetFirstLinkId(inode, &old, true) && old != 0;
        if (readable && old == order[0]) {
            continue;
        }
        if (readable) {
            Say("Set first link %u for dir inode %u instead of %u.", order[0], inode, old);
        } else {
            Say("Set first link %u for dir inode %u.", order[0], inode);
        }
        r = WriteDirFirstLink(inode, order[0]);
        if (r != api::kOk) {
            return r;
        }
    }
    m_badDirChains.clear();
    return api::kOk;
}

// An inode that nothing links to keeps its data: it moves, with its name,
// into lost+found.
Result CCheckHfs::FixOrphans() {
    uint32_t lostFound = 0;
    Result r = RootFolder(LOST_PLUS_FOUND, &lostFound);
    if (r != api::kOk) {
        Say("Failed to create lost+found directory.");
        return r;
    }
    // m_orphans holds inode numbers, while the catalog is searched by identifier, so they are
    // translated before one collecting pass.
    std::set<uint32_t> ids;
    for (uint32_t number : m_orphans) {
        ids.insert(m_inodes[number].id);
    }
    r = CollectRecords(ids);
    for (uint32_t number : m_orphans) {
        const uint32_t id = m_inodes[number].id;
        auto it = m_collected.find(id);
        // Also catches a failure of CollectRecords, as no move should start from an incomplete
        // collection.
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        r = MoveRecord(it->second.first, it->second.second, id, lostFound);
        if (r == api::kOk) {
            Say("Orphaned inode %u is moved to /lost+found.", number);
        }
    }
    return r;
}

// Makes the prev/next links of the file inodes `order` name one chain in
// that order.
Result CCheckHfs::LinkChainInOrder(const std::vector<uint32_t>& order) {
    for (size_t i = 0; i < order.size(); ++i) {
        // The ends of the chain are 0. For the order 40, 42, 41 the pairs of prev and next are 0
        // and 42, 40 and 41, 42 and 0.
        const uint32_t prev = i == 0 ? 0 : order[i - 1];
        const uint32_t next = i + 1 == order.size() ? 0 : order[i + 1];
        Result r = PatchRecord(order[i], [&](HfsCatalogRec& rec) {
            HfsBSDInfo& bsd = rec.file.bsdInfo;
            // In a link record the owner field holds the previous link and the group field the
            // next. Links of directories are file records too, so both repairs can use this
            // method. A record that is right already is not written.
            if (rec.recordType != kHfsFileRecord || (bsd.ownerID == prev && bsd.groupID == next &&
                                                     (rec.file.flags & kHfsHasLinkChain) != 0)) {
                return false;
            }
            if (bsd.ownerID != prev) {
                Say("Set prev link %u for inode %u instead of %u.", prev, order[i], bsd.ownerID);
            }
            if (bsd.groupID != next) {
                Say("Set next link %u for inode %u instead of %u.", next, order[i], bsd.groupID);
            }
            bsd.ownerID = prev;
            bsd.groupID = next;
            rec.file.flags |= kHfsHasLinkChain;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Rebuilds each bad chain from the links that name the inode, then sets first link and count in
// the inode to match. The links are written before the inode. The inode's chain flag is not set
// here; CheckHardLinks queued it in m_badFlags.
Result CCheckHfs::RepairHardLinkChains() {
    if (m_fileLinkFolderId == 0) {
        Say("Private directory for filelinks not found.  Stopping repairs.");
        return api::kErrNotFound;
    }
    Say("Repairing files hard links.");
    for (uint32_t number : m_badChains) {
        // By the previous link each names, then along the next links from
        // each start: what is left of the old chain keeps its order.
        std::vector<std::pair<uint32_t, uint32_t>> byPrev;
        for (const auto& [id, link] : m_links) {
            if (link.number == number) {
                byPrev.emplace_back(link.prev, id);
            }
        }
        std::sort(byPrev.begin(), byPrev.end());
        std::vector<uint32_t> order;
        std::set<uint32_t> placed;
        for (const auto& [prev, id] : byPrev) {
            // A next link that leads to another inode's link ends this run, so that link stays out
            // of this chain.
            for (uint32_t at = id; at != 0 && placed.count(at) == 0;) {
                auto it = m_links.find(at);
                if (it == m_links.end() || it->second.number != number) {
                    break;
                }
                placed.insert(at);
                order.push_back(at);
                at = it->second.next;
            }
        }
        if (Result r = LinkChainInOrder(order); r != api::kOk) {
            return r;
        }
        const Inode& inode = m_inodes[number];
        const uint32_t first = order.empty() ? 0 : order[0];
        const uint32_t links = uint32_t(order.size());
        Result r = PatchRecord(inode.id, [&](HfsCatalogRec& rec) {
            // For a file inode the first link is in reserved1, where a directory inode has an
            // attribute, and the count is in special.
            if (rec.recordType != kHfsFileRecord ||
                (rec.file.reserved1 == first && rec.file.bsdInfo.special == links)) {
                return false;
            }
            if (rec.file.reserved1 != first) {
                Say("Set first link %u for inode %u instead of %u.", first, inode.id,
                    rec.file.reserved1);
            }
            if (rec.file.bsdInfo.special != links) {
                Say("Set link count %u for inode %u instead of %u.", links, inode.id,
                    rec.file.bsdInfo.special);
            }
            rec.file.reserved1 = first;
            rec.file.bsdInfo.special = links;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        // The chain's length is the link count now.
        m_badLinkCounts.erase(number);
    }
    // Cleared only after the last chain is done; an error on the way returns with the set as it
    // was.
    m_badChains.clear();
    return api::kOk;
}

// Writes the owner flags, then the type of links not marked as an alias, then the private folder's
// own flags. Each list is emptied once its loop is through, so an error in a later step leaves
// only the later work queued.
Result CCheckHfs::FixDirLinks() {
    if (!m_ownerFlags.empty()) {
        Say("Fixing %u bsd flag errors.", uint32_t(m_ownerFlags.size()));
    }
    for (const auto& [id, flags] : m_ownerFlags) {
        // A plain copy for the lambda, since a structured binding cannot be captured in C++17.
        const uint8_t want = flags;
        Result r = PatchRecord(id, [&](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFileRecord || rec.file.bsdInfo.ownerFlags == want) {
                return false;
            }
            rec.file.bsdInfo.ownerFlags = want;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_ownerFlags.clear();
    if (!m_linkTypes.empty()) {
        Say("Fixing %u hard link errors.", uint32_t(m_linkTypes.size()));
    }
    for (uint32_t id : m_linkTypes) {
        Result r = PatchRecord(id, [](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFileRecord) {
                return false;
            }
            // Type and creator are written along with the missing bit, so the record becomes a
            // full directory link whatever it held there before.
            rec.file.fileType = kHfsDirLinkType;
            rec.file.fileCreator = kHfsDirLinkCreator;
            rec.file.finderFlags |= 0x8000;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
    }
    m_linkTypes.clear();
    if (m_dirLinkFolderFix && m_dirLinkFolderId != 0) {
        Result r = PatchRecord(m_dirLinkFolderId, [](HfsCatalogRec& rec) {
            if (rec.recordType != kHfsFolderRecord) {
                return false;
            }
            rec.folder.bsdInfo.ownerFlags |= 2;
            rec.folder.bsdInfo.fileMode |= 0x200;
            return true;
        });
        if (r != api::kOk) {
            return r;
        }
        // Reset only after the patch went through, so a failed one is still marked as needed.
        m_dirLinkFolderFix = false;
    }
    return api::kOk;
}

// Sets the count of inodes that keep no chain; for the others RepairHardLinkChains writes it. The
// records are collected in one pass first, by catalog identifier.
Result CCheckHfs::FixLinkCounts() {
    std::set<uint32_t> ids;
    for (uint32_t number : m_badLinkCounts) {
        ids.insert(m_inodes[number].id);
    }
    Result r = CollectRecords(ids);
    for (uint32_t number : m_badLinkCounts) {
        auto it = m_collected.find(m_inodes[number].id);
        if (r != api::kOk || it == m_collected.end()) {
            break;
        }
        // Works on a copy: the collected record stays as it was read, and UpdateRecord gets the
        // changed one under the same key.
        HfsCatalogRec rec = it->second.second;
        const uint32_t links = m_inodes[number].links;
        if (links == 0) {
            // Nothing names the inode: it stays, counted as one link, so
            // that its data is kept for whoever looks into the folder.
            rec.file.bsdInfo.special = 1;
        } else {
            rec.file.bsdInfo.special = links;
        }
        r = UpdateRecord(it->second.first, rec);
        if (r == api::kOk) {
            Say("Link count of inode %u is set to %u.", number, rec.file.bsdInfo.special);
        }
    }
    return r;
}

}  // namespace VOZD::hfscheck
