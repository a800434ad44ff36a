// The folder hierarchy: a walk from the root through folders and directory
// links finds loops, which leave the volume unrepairable here, and folders
// the root does not reach, which move to lost+found. The moves of a record
// with its thread are here too, for the link and name repairs.
#include "vozd/src/hfs/chkhfs.h"

namespace VOZD::hfscheck {

void CCheckHfs::CheckHierarchyLoops(int32_t* count) {
    constexpr size_t kMaxNesting = 2047;
    if (m_pSink != nullptr) {
        m_pSink->NewProgress(0, m_folders, "Checking catalog hierarchy loops");
    }
    std::multimap<uint32_t, uint32_t> children;
    for (const auto& [id, parent] : m_parents) {
        children.emplace(parent, id);
    }
    for (const auto& [folder, inode] : m_dirLinks) {
        children.emplace(folder, inode);
    }
    using Next = std::multimap<uint32_t, uint32_t>::const_iterator;
    struct Level {
        uint32_t folder;
        Next next;
    };
    std::vector<Level> stack{{kHfsRootFolderID, children.lower_bound(kHfsRootFolderID)}};
    std::set<uint32_t> onStack{kHfsRootFolderID};
    std::set<uint32_t> visited{kHfsRootFolderID};
    while (!stack.empty()) {
        Level& top = stack.back();
        const uint32_t child = FindNextChildDir(top.folder, &top.next, children);
        if (child == 0) {
            onStack.erase(top.folder);
            stack.pop_back();
            continue;
        }
        if (onStack.count(child) != 0) {
            // Only a directory link can lead back up the path.
            Say("Directory loop detected.");
            *count = -1;
            return;
        }
        // A directory inode reached through another link is walked once;
        // a link naming no folder leads nowhere here.
        if (!visited.insert(child).second || m_parents.count(child) == 0) {
            continue;
        }
        if (stack.size() >= kMaxNesting) {
            Say("Directory nesting is too big.");
            *count = -1;
            return;
        }
        onStack.insert(child);
        stack.push_back({child, children.lower_bound(child)});
    }
    // What the root did not reach hangs from a missing folder or from a
    // loop of parents; the top of each such chain is moved out of it.
    for (const auto& [id, parent] : m_parents) {
        if (visited.count(id) != 0) {
            continue;
        }
        std::set<uint32_t> chain;
        uint32_t at = id;
        for (;;) {
            chain.insert(at);
            const uint32_t up = m_parents[at];
            if (visited.count(up) != 0) {
                // Below a folder already moved: reached once that is.
                break;
            }
            if (chain.count(up) != 0) {
                Say("Loop in directory hierarchy.");
                Say("Folder %u is in a loop of parents.", up);
                m_lostFolders.insert(up);
                *count = 1;
                break;
            }
            if (m_parents.count(up) == 0) {
                Say("Folder %u is not reachable from the root (parent %u).", at, up);
                m_lostFolders.insert(at);
                *count = 1;
                break;
            }
            at = up;
        }
        visited.insert(chain.begin(), chain.end());
    }
}

// Subfolders and the directory inodes that links name, in the order the
// index holds them.
uint32_t CCheckHfs::FindNextChildDir(uint32_t folder,
                                     std::multimap<uint32_t, uint32_t>::const_iterator* at,
                                     const std::multimap<uint32_t, uint32_t>& children) const {
    // A link naming inode 0 leads nowhere.
    while (*at != children.end() && (*at)->first == folder && (*at)->second == 0) {
        ++*at;
    }
    if (*at == children.end() || (*at)->first != folder) {
        return 0;
    }
    const uint32_t child = (*at)->second;
    ++*at;
    return child;
}

void CCheckHfs::CloseRoot() {
    CloseAll();
    if (m_pRoot != nullptr) {
        m_pRoot->Destroy();
        m_pRoot = nullptr;
    }
}

Result CCheckHfs::RootFolder(const char* name, uint32_t* id) {
    Result r = api::kOk;
    if (m_pRoot == nullptr) {
        r = OpenCatRoot();
        if (r != api::kOk) {
            return r;
        }
    }
    const uint32_t length = uint32_t(std::strlen(name));
    CDir* dir = nullptr;
    r = m_pRoot->OpenDir(kNameUtf8, name, length, &dir);
    if (r == api::kErrNotFound) {
        r = m_pRoot->CreateDir(kNameUtf8, name, length, &dir);
    }
    if (r != api::kOk) {
        return r;
    }
    *id = static_cast<CDirHfs*>(dir)->FolderId();
    dir->Destroy();
    return api::kOk;
}

Result CCheckHfs::MoveRecord(const HfsCatalogKey& oldKey, const HfsCatalogRec& rec, uint32_t id,
                             uint32_t target) {
    HfsCatalogKey newKey = oldKey;
    newKey.parentID = target;
    return ReplaceRecord(oldKey, newKey, rec, id);
}

Result CCheckHfs::ReplaceRecord(const HfsCatalogKey& oldKey, const HfsCatalogKey& newKey,
                                const HfsCatalogRec& rec, uint32_t id) {
    const bool folder = rec.recordType == kHfsFolderRecord;
    HfsCatalogKey threadKey = {};
    threadKey.keyLength = 6;
    threadKey.parentID = id;
    HfsCatalogThread thread = {};
    thread.recordType = folder ? kHfsFolderThread : kHfsFileThread;
    thread.parentID = newKey.parentID;
    thread.nodeName = newKey.nodeName;
    const uint32_t nameLength = std::min<uint16_t>(newKey.nodeName.length, 255);
    BTReserve reserve;
    Result r = m_pCatalog->ReserveSpace(0x20002, &reserve);
    if (r != api::kOk) {
        return r;
    }
    r = m_pCatalog->InsertRecord(&newKey, newKey.parentID, &rec,
                                 folder ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile));
    if (r == api::kOk) {
        r = m_pCatalog->DeleteRecord(&oldKey, oldKey.parentID, false);
    }
    if (r == api::kOk) {
        const Result d = m_pCatalog->DeleteRecord(&threadKey, id, false);
        r = d == api::kErrNotFound ? api::kOk : d;
    }
    if (r == api::kOk) {
        r = m_pCatalog->InsertRecord(&threadKey, id, &thread, 10 + 2 * nameLength);
    }
    m_pCatalog->EndReserve(&reserve);
    return r;
}

// A folder the root does not reach keeps what it holds: it moves, with its
// name, into lost+found; the counts follow in the recheck.
Result CCheckHfs::FixLostFolders() {
    uint32_t lostFound = 0;
    Result r = RootFolder(LOST_PLUS_FOUND, &lostFound);
    if (r != api::kOk) {
        Say("Failed to create lost+found directory.");
        return r;
    }
    r = CollectRecords(m_lostFolders);
    for (uint32_t id : m_lostFolders) {
        auto it = m_collected.find(id);
        if (r != api::kOk) {
            break;
        }
        if (it == m_collected.end()) {
            continue;
        }
        r = MoveRecord(it->second.first, it->second.second, id, lostFound);
        if (r == api::kOk) {
            Say("Folder %u is moved to /lost+found.", id);
        }
    }
    return r;
}

}  // namespace VOZD::hfscheck
