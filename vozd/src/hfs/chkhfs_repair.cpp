// The repairs that rebuild catalog structure: the minor record fixes list by
// list, threads that name nothing or the wrong thing, folders that children
// name but that are gone, and the two folders of the root the repairs put
// things in ("lost+found" and "DamagedFiles").
#include <functional>

#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

// Runs the fixes in table order and stops at the first that fails. A list is emptied after its fix
// succeeded, so later entries and their lists stay untouched after a failure.
Result CCheckHfs::DoMinorRepair() {
    // Each list's fix, and how the list is emptied once it is done; the
    // count of entries heads the fix's lines, where the fix does not say it.
    struct Minor {
        // Asked when the entry's turn comes, not when the table is built, so a list that an
        // earlier fix adds to is still seen.
        std::function<bool()> pending;
        Result (CCheckHfs::*fix)();
        std::function<void()> done;
        const char* heading = nullptr;
        // Must be set wherever heading is set: the loop calls it without a test, and calling an
        // empty std::function throws.
        std::function<size_t()> entries = nullptr;
        // The fix moves or cuts records: what it leaves is checked again.
        bool recheck = false;
    };
    const bool attributes = m_pAttributes != nullptr;
    const Minor minors[] = {
        {[&] { return !m_badValences.empty(); }, &CCheckHfs::FixValences,
         [&] { m_badValences.clear(); }},
        {[&] { return !m_badFolderCounts.empty(); }, &CCheckHfs::FixFolderCounts,
         [&] { m_badFolderCounts.clear(); }},
        {[&] { return !m_badModes.empty(); }, &CCheckHfs::FixModes, [&] { m_badModes.clear(); }},
        {[&] { return !m_illegalNames.empty(); }, &CCheckHfs::FixIllegalNames,
         [&] { m_illegalNames.clear(); }, nullptr, nullptr, true},
        {[&] { return !m_badForkSizes.empty(); }, &CCheckHfs::FixForkSizes,
         [&] { m_badForkSizes.clear(); }, "Fixing %u file allocation errors.",
         [&] { return m_badForkSizes.size(); }, true},
        {[&] { return attributes && !m_badAttrForks.empty(); }, &CCheckHfs::FixAttrForks,
         [&] { m_badAttrForks.clear(); }, nullptr, nullptr, true},
        {[&] { return !m_badExtents.empty(); }, &CCheckHfs::FixBadExtents,
         [&] { m_badExtents.clear(); }, "Fixing %u bad extent errors.",
         [&] { return m_badExtents.size(); }, true},
        {[&] { return !m_badFlags.empty(); }, &CCheckHfs::FixCatalogFlags,
         [&] { m_badFlags.clear(); }},
        // Link types, owner flags and the directory links' folder.
        {[&] {
             // The folder fix needs both the flag and a known folder identifier. This entry's done
             // step is empty, so nothing is cleared from here.
             return !m_ownerFlags.empty() || !m_linkTypes.empty() ||
                    (m_dirLinkFolderFix && m_dirLinkFolderId != 0);
         },
         &CCheckHfs::FixDirLinks, [] {}},
        {[&] { return !m_badLinkCounts.empty(); }, &CCheckHfs::FixLinkCounts,
         [&] { m_badLinkCounts.clear(); }, "Fixing %u link chain errors.",
         [&] { return m_badLinkCounts.size(); }},
        {[&] { return !m_orphans.empty(); }, &CCheckHfs::FixOrphans, [&] { m_orphans.clear(); },
         "Fixing %u orphan errors.", [&] { return m_orphans.size(); }, true},
    };
    for (const Minor& minor : minors) {
        if (!minor.pending()) {
            continue;
        }
        if (minor.heading != nullptr) {
            Say(minor.heading, uint32_t(minor.entries()));
        }
        // Set before the fix runs, so that a fix failing halfway, with some records already
        // changed, still asks for the recheck. Once set, it is not reset by later entries.
        m_minorRecheck = m_minorRecheck || minor.recheck;
        Result r = (this->*minor.fix)();
        if (r != api::kOk) {
            // What is left stays for the next find pass.
            return r;
        }
        minor.done();
    }
    return api::kOk;
}

// Gets the folder through RootFolder and drops its identifier; the caller learns just whether that
// worked.
Result CCheckHfs::CreateCorruptFileSymlink() {
    uint32_t id = 0;
    return RootFolder(DAMAGED_FILES, &id);
}

// The identifier is remembered after the first success, and 0 means not opened yet. A failure
// leaves it at 0, so the next call tries again.
Result CCheckHfs::OpenLostPlusFound(uint32_t* id) {
    if (m_lostFoundId != 0) {
        *id = m_lostFoundId;
        return api::kOk;
    }
    Result r = RootFolder(LOST_PLUS_FOUND, id);
    if (r != api::kOk) {
        Say("Failed to create lost+found directory.");
        return r;
    }
    m_lostFoundId = *id;
    return api::kOk;
}

namespace {

// Compares code units exactly, without case folding, so "A" and "a" differ. The limit of 255 keeps
// a damaged length, say 300 in both names, from reading past the arrays.
bool SameName(const HfsUniStr255& a, const HfsUniStr255& b) {
    const uint32_t length = std::min<uint32_t>(a.length, 255);
    return a.length == b.length && std::equal(a.unicode, a.unicode + length, b.unicode);
}

// A thread is found under the item's own identifier, in the field that holds the parent in other
// catalog keys, with an empty name. The length 6 is four bytes of identifier and two of name
// length; the length field itself is not counted.
HfsCatalogKey ThreadKey(uint32_t id) {
    HfsCatalogKey key = {};
    key.keyLength = 6;
    key.parentID = id;
    return key;
}

}  // namespace

// Works from the counts of the find round: an identifier with counted children but no entry in
// m_records is a missing folder. The result in m_missingParents is what FixMissingParents later
// works through; nothing on the volume changes here.
void CCheckHfs::FindMissingParents(int32_t* count) {
    for (const auto& [parent, v] : m_valence) {
        // The root's key names the parent of the root, which is no folder.
        if (parent == kHfsRootParentID || v.second == 0 || m_records.count(parent) != 0) {
            continue;
        }
        // Still counted as an error, but not entered in m_missingParents, so no folder is made for
        // it.
        if (parent < kHfsFirstUserID) {
            // A reserved identifier is no folder to make anew.
            Say("Records name the reserved identifier %u as their folder.", parent);
            *count = 1;
            continue;
        }
        // Splits the children into files and folders: with 5 counted children, 2 of them found in
        // m_parents, the entry becomes {3, 2}. The scan goes through the whole of m_parents for
        // each missing folder.
        uint32_t folders = 0;
        for (const auto& [id, up] : m_parents) {
            folders += up == parent ? 1 : 0;
        }
        Say("Missing thread record 0x%x.", parent);
        m_missingParents[parent] = {v.second - folders, folders};
        // The missing identifier is going to be given to a folder again, so it has to count
        // towards the highest one.
        m_maxId = std::max(m_maxId, parent);
        *count = 1;
    }
    // Folders below a missing one come back with it.
    for (auto it = m_lostFolders.begin(); it != m_lostFolders.end();) {
        auto up = m_parents.find(*it);
        it = up != m_parents.end() && m_missingParents.count(up->second) != 0
                 ? m_lostFolders.erase(it)
                 : std::next(it);
    }
}

// A folder that children name but whose record is gone is made anew, with
// that identifier, in lost+found and named by it: the children are then
// reached again and keep their names.
Result CCheckHfs::FixMissingParents() {
    for (const auto& [id, children] : m_missingParents) {
        uint32_t lostFound = 0;
        // Asked for inside the loop, so lost+found is not made when nothing is missing; after the
        // first round the remembered identifier is returned.
        Result r = OpenLostPlusFound(&lostFound);
        if (r != api::kOk) {
            return r;
        }
        Say("create dir /lost+found/%u.", id);
        // Folder 1234 gets the name "1234", of length 4, and a key length of 6 + 2 * 4 = 14. As
        // identifiers are unique, two remade folders cannot collide in name.
        const std::string digits = std::to_string(id);
        HfsCatalogKey key = {};
        key.parentID = lostFound;
        key.nodeName.length = uint16_t(digits.size());
        for (size_t i = 0; i < digits.size(); ++i) {
            key.nodeName.unicode[i] = uint16_t(digits[i]);
        }
        key.keyLength = uint16_t(6 + 2 * key.nodeName.length);
        HfsCatalogRec rec = {};
        rec.folder.recordType = kHfsFolderRecord;
        rec.folder.folderID = id;
        // Files and folders together, so the new record agrees at once with the children that
        // already name it.
        rec.folder.valence = children.first + children.second;
        const uint32_t now = NowHfs();
        rec.folder.createDate = rec.folder.contentModDate = rec.folder.attributeModDate =
            rec.folder.accessDate = now;
        // Octal 040755: a directory its owner may write and all others may read and enter.
        rec.folder.bsdInfo.fileMode = 0x41ED;
        HfsCatalogThread thread = {};
        thread.recordType = kHfsFolderThread;
        thread.parentID = lostFound;
        thread.nodeName = key.nodeName;
        const HfsCatalogKey threadKey = ThreadKey(id);
        BTReserve reserve;
        // Covers both inserts below, the folder record and its thread. From here on EndReserve has
        // to be reached, which is why errors are carried in r instead of returned at once.
        r = m_pCatalog->ReserveSpace(0x20002, &reserve);
        if (r != api::kOk) {
            return r;
        }
        // A stray thread of the lost folder gives way to the new one.
        const Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
        r = d == api::kErrNotFound ? api::kOk : d;
        if (r == api::kOk) {
            r = m_pCatalog->InsertRecord(&key, lostFound, &rec, sizeof(HfsCatalogFolder));
        }
        if (r == api::kOk) {
            r = m_pCatalog->InsertRecord(&threadKey, id, &thread,
                                         10 + 2 * uint32_t(key.nodeName.length));
        }
        m_pCatalog->EndReserve(&reserve);
        if (r == api::kOk) {
            // lost+found has gained a child, so its own valence must follow or the next check
            // would find it wrong. Returning false refuses the patch if the record is not a
            // folder.
            r = PatchRecord(lostFound, [](HfsCatalogRec& folder) {
                if (folder.recordType != kHfsFolderRecord) {
                    return false;
                }
                ++folder.folder.valence;
                return true;
            });
        }
        if (r != api::kOk) {
            Say("Failed to create /lost+found/%u.", id);
            return r;
        }
        ++m_vh.folderCount;
        // Keeps the next identifier above the remade one: with id 500 and a next of 480 it becomes
        // 501, and a new file cannot be given 500 again.
        m_vh.nextCatalogID = std::max(m_vh.nextCatalogID, id + 1);
    }
    // Reached after all folders were made; an earlier error return leaves the list whole.
    m_missingParents.clear();
    return api::kOk;
}

// Brings threads into line with the folder and file records, which are taken as right. It first
// collects both kinds by identifier, then deletes threads without a record, then remakes those
// that are absent or differ. Collecting comes first so that the tree is not changed while Check
// walks it.
Result CCheckHfs::FixOrphanedFiles() {
    struct Thread {
        uint16_t type;
        uint32_t parent;
        HfsUniStr255 name;
    };
    struct Record {
        HfsCatalogKey key;
        bool folder;
    };
    std::map<uint32_t, Thread> threads;
    std::map<uint32_t, Record> records;
    // The callback is passed as a plain function and cannot capture, so the two maps reach it
    // through the context pointer.
    struct Ctx {
        std::map<uint32_t, Thread>* threads;
        std::map<uint32_t, Record>* records;
    } ctx{&threads, &records};
    BTCheckOut scratch;
    Result r = m_pCatalog->Check(
        nullptr, &scratch,
        [](void* context, const uint8_t* diskKey, const uint8_t* data, uint16_t size,
           int32_t*) -> Result {
            auto* c = static_cast<Ctx*>(context);
            // Records of an odd size are passed over with kOk, as an error would end the walk. The
            // upper limit is the size of the host record they are converted into.
            if (size < 2 || size > sizeof(HfsCatalogRec)) {
                return api::kOk;
            }
            const uint16_t type = base::LoadBe16(data);
            const HfsCatalogKey key = HostCatKey(diskKey);
            if ((type == kHfsFolderThread || type == kHfsFileThread) && size >= 10) {
                const HfsCatalogRec rec = HostCatRec(data, size);
                (*c->threads)[uint32_t(key.parentID)] = {type, rec.thread.parentID,
                                                         rec.thread.nodeName};
            } else if ((type == kHfsFolderRecord && size >= 88) ||
                       (type == kHfsFileRecord && size >= 248)) {
                const HfsCatalogRec rec = HostCatRec(data, size);
                const bool folder = type == kHfsFolderRecord;
                (*c->records)[folder ? rec.folder.folderID : rec.file.fileID] = {key, folder};
            }
            return api::kOk;
        },
        &ctx, false);
    if (r != api::kOk) {
        return r;
    }
    if (m_pSink != nullptr) {
        // The total matches the calls of step: one for each thread in the first loop and one for
        // each record in the second.
        m_pSink->NewProgress(0, threads.size() + records.size(), "Fixing orphaned files");
    }
    auto step = [&]() -> Result {
        if (m_pSink != nullptr) {
            m_pSink->StepIt(1);
            if (m_pSink->IsBreak(false)) {
                return api::kErrCancelled;
            }
        }
        // Changed nodes are written out along the way, so that the cache does not grow with the
        // number of threads fixed.
        if (m_pCatalog->CachedNodes() > 100) {
            return m_pCatalog->Flush();
        }
        return api::kOk;
    };
    auto drop = [&](uint32_t id) -> Result {
        const HfsCatalogKey key = ThreadKey(id);
        const Result d = m_pCatalog->DeleteRecord(&key, id, false);
        return d == api::kErrNotFound ? api::kOk : d;
    };
    // A thread whose identifier has no record names nothing.
    for (const auto& [id, thread] : threads) {
        r = step();
        // The entry stays in the threads map after the drop. That does no harm, as the loop below
        // looks up identifiers that have a record.
        if (r == api::kOk && records.count(id) == 0) {
            Say("Deleting thread for %u.", id);
            r = drop(id);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    for (const auto& [id, record] : records) {
        r = step();
        if (r != api::kOk) {
            return r;
        }
        const uint16_t want = record.folder ? kHfsFolderThread : kHfsFileThread;
        auto it = threads.find(id);
        bool make = it == threads.end();
        if (!make) {
            const Thread& t = it->second;
            // The tests run from type to parent to name and stop at the first difference, so one
            // message is given even if several fields are wrong.
            if (t.type != want) {
                Say(record.folder ? "Type of folder thread record mismatch for id=%u (found=%u)."
                                  : "Type of file thread record mismatch for id=%u (found=%u).",
                    id, uint32_t(t.type));
                make = true;
            } else if (t.parent != record.key.parentID) {
                Say("parentID for id=%u do not match (fileKey=%u threadRecord=%u).", id,
                    record.key.parentID, t.parent);
                make = true;
            } else if (!SameName(t.name, record.key.nodeName)) {
                Say("nodeName for id=%u do not match.", id);
                make = true;
            }
            if (make) {
                // The new thread has the same key as the old one, so the old one must go first.
                r = drop(id);
                if (r != api::kOk) {
                    return r;
                }
            }
        }
        if (!make) {
            continue;
        }
        Say("Creating thread record for id=%u.", id);
        HfsCatalogThread thread = {};
        thread.recordType = want;
        thread.parentID = record.key.parentID;
        thread.nodeName = record.key.nodeName;
        const HfsCatalogKey key = ThreadKey(id);
        BTReserve reserve;
        r = m_pCatalog->ReserveSpace(0x10001, &reserve);
        if (r != api::kOk) {
            return r;
        }
        // The data is cut to the length of the name: 5 characters give 20 bytes, and the limit of
        // 255 gives 520 at most.
        r = m_pCatalog->InsertRecord(
            &key, id, &thread,
            10 + 2 * uint32_t(std::min<uint16_t>(record.key.nodeName.length, 255)));
        m_pCatalog->EndReserve(&reserve);
        if (r != api::kOk) {
            return r;
        }
    }
    // Writes what is still cached, since step flushes only above 100 nodes.
    return m_pCatalog->Flush();
}

}  // namespace VOZD::hfscheck
