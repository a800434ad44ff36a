// The exported image functions: creating ISO 9660, Rock Ridge and Joliet
// file systems, adding, walking, renaming and removing nodes, labels, boot
// entries, building and reading the image. The generic ones reach every image
// type through the virtual operations of the file system and its nodes.
#include <mutex>
#include <unordered_map>

#include "cdb/src/ccdb_base_file_system.h"
#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/ccdb_file_reader.h"
#include "cdb/src/ccdb_iso9660_file_system.h"
#include "cdb/src/ccdb_iso9660_tree_node.h"
#include "cdb/src/ccdb_joliet_file_system.h"
#include "cdb/src/ccdb_joliet_tree_node.h"
#include "cdb/src/ccdb_rock_ridge_file_system.h"
#include "cdb/src/ccdb_rock_ridge_tree_node.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_image_handles.h"
#include "cdb/src/cdb_private.h"

namespace {

// Lets C callers build a disc image as a tree of nodes and read it back by block, with handles in
// place of pointers. An add call resolves the parent, makes a content reader for a file, has the
// owning file system create the node and links it in. Node handles are made on first request and
// remembered in one map, which this mutex guards. A subtree must be forgotten there before its
// nodes are deleted, or live handles would lead to freed memory. The handle table takes its own
// lock inside this one, never the other way round.
std::mutex g__MUTEX__Nodes;
// The live handle of every node handed out.
std::unordered_map<Ccdb_BaseTreeNode*, uint64_t>& NodeHandles() {
    // The key is the node's address, and a later node may be allocated at the address of a deleted
    // one. An entry left behind would then give the new node the old handle, which is why
    // ForgetLocked erases as it releases.
    static std::unordered_map<Ccdb_BaseTreeNode*, uint64_t> handles;
    return handles;
}

// The caller holds g__MUTEX__Nodes, and the nodes must still exist because the walk reads their
// links. With kids A and B under the top and A1 under A, the order is top, A, A1, B. Nodes whose
// handle was never asked for have no entry and are just passed over.
void ForgetLocked(Ccdb_BaseTreeNode* node) {
    // Iterative, so that a deep tree cannot exhaust the stack.
    std::unordered_map<Ccdb_BaseTreeNode*, uint64_t>& handles = NodeHandles();
    Ccdb_BaseTreeNode* top = node;
    Ccdb_BaseTreeNode* current = node;
    while (current != nullptr) {
        auto it = handles.find(current);
        if (it != handles.end()) {
            cdbi_ReleaseHandle(it->second);
            handles.erase(it);
        }
        // Kids come before siblings, so a subtree is finished before the walk moves sideways.
        if (current->GetKids() != nullptr) {
            current = current->GetKids();
            continue;
        }
        // Climbs from the last kid until an ancestor has a sibling left. Testing for top first
        // keeps the walk inside the subtree: the siblings and the parent of top are not read, so
        // it does not matter what those links hold after top was taken out of its parent.
        while (current != top && current->GetNextSibling() == nullptr) {
            current = current->GetParent();
        }
        current = current == top ? nullptr : current->GetNextSibling();
    }
}

// The file system of a handle, or a logged 22.
int FileSystemOf(const char* function, uint64_t handle, Ccdb_BaseFileSystem** fileSystem) {
    *fileSystem = nullptr;
    // Fails for handle 0, for a released handle and for a handle of another kind, such as a
    // node's. All of them look alike to the caller.
    if (cdbi_GetFileSystem(handle, fileSystem) != 0) {
        return cdbi_ImageFail(function, "file system handle is invalid", CDB_INVALID);
    }
    return 0;
}

// The counterpart of FileSystemOf for nodes. On failure the output is null and the message is
// already logged, so callers just return the status.
int NodeOf(const char* function, uint64_t handle, Ccdb_BaseTreeNode** node) {
    *node = nullptr;
    if (cdbi_GetNode(handle, node) != 0) {
        return cdbi_ImageFail(function, "bad node handle", CDB_INVALID);
    }
    return 0;
}

// A reader that failed its construction is destroyed here; null path: zeros.
// Every query checks in this order: the library started, its arguments
// given, then the handle; outputs are cleared once the arguments are known
// good, so a refused handle leaves them zero.
template <typename Object, typename Clear, typename Act>
int OnHandle(const char* function, uint64_t handle, bool given,
             int (*resolve)(const char*, uint64_t, Object**), Clear&& clear, Act&& act) {
    // The four steps of every query that comes through here. The caller computes given from its
    // pointer tests, and act runs only with a resolved object; its return value becomes the
    // function's status.
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    if (!given) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    // Must follow the test of given, because clear writes through the very pointers that test
    // covers.
    clear();
    Object* object = nullptr;
    // The function pointer is FileSystemOf or NodeOf, which fixes the expected handle kind and
    // logs a refusal itself.
    const int status = resolve(function, handle, &object);
    return status != 0 ? status : act(object);
}

// Names the object type explicitly, since the lambda alone would not tell the template which
// resolver signature to expect.
template <typename Clear, typename Act>
int OnNode(const char* function, uint64_t handle, bool given, Clear&& clear, Act&& act) {
    return OnHandle<Ccdb_BaseTreeNode>(function, handle, given, NodeOf, clear, act);
}

// The form without a clear step. A refused handle then leaves the caller's output as it was, as in
// cdbGetFileLocation.
template <typename Act>
int OnNode(const char* function, uint64_t handle, bool given, Act&& act) {
    return OnNode(
        function, handle, given, [] {}, act);
}

template <typename Clear, typename Act>
int OnFileSystem(const char* function, uint64_t handle, bool given, Clear&& clear, Act&& act) {
    return OnHandle<Ccdb_BaseFileSystem>(function, handle, given, FileSystemOf, clear, act);
}

template <typename Act>
int OnFileSystem(const char* function, uint64_t handle, bool given, Act&& act) {
    return OnFileSystem(
        function, handle, given, [] {}, act);
}

// Narrows a file system handle to a Joliet one. The type is tested at run time because all image
// types share one handle kind, so a valid handle may still be of the wrong type.
template <typename Act>
int OnJoliet(const char* function, uint64_t handle, Act&& act) {
    return OnFileSystem(function, handle, true, [&](Ccdb_BaseFileSystem* fileSystem) {
        auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(fileSystem);
        if (joliet == nullptr) {
            return cdbi_ImageFail(function, "the file system is not a Joliet one", CDB_INVALID);
        }
        return act(joliet);
    });
}

// Body of both ISO 9660 add functions. At most one of path and widePath is given, and the size
// arrives in bytes whatever unit the caller used. The reader is made only after the parent has
// been accepted, so the earlier returns have nothing to free.
int AddISO9660Node(const char* function, uint64_t parentHandle, unsigned int isDirectory,
                   unsigned int hidden, const char* path, const unsigned short* widePath,
                   _CDB_ISO9660_DATE_TIME* date, const char* name, uint64_t sizeInBytes,
                   uint64_t* handle) {
    Ccdb_BaseTreeNode* parent = nullptr;
    int status = cdbi_AddChecks(function, parentHandle, date, handle, &parent);
    if (status != 0) {
        return status;
    }
    Ccdb_ISO9660FileSystem* iso = parent->GetOwner()->GetISO9660FileSystem();
    // The owner must itself be the ISO 9660 file system. One that merely contains an ISO 9660 part
    // hands out a different object here and is refused, whereas the label and boot functions
    // accept it.
    if (iso == nullptr || iso != parent->GetOwner()) {
        return cdbi_ImageFail(function, "the file system is not an ISO 9660 one", CDB_INVALID);
    }
    Ccdb_ContentReader* reader = nullptr;
    // A directory keeps a null reader; its path and size are not looked at.
    if (isDirectory == 0) {
        status = cdbi_MakeReader(function, path, widePath, sizeInBytes, &reader);
        if (status != 0) {
            return status;
        }
    }
    Ccdb_ISO9660TreeNode* node = nullptr;
    // The reader passes to the node at once, also when the node fails.
    status =
        iso->CreateISO9660TreeNode(isDirectory != 0, hidden != 0, reader, date, name, &node, 0, 0);
    if (status != 0) {
        return cdbi_ImageFail(function, "CreateISO9660TreeNode() failed", status);
    }
    // From here on cdbi_LinkNode owns the node and deletes it if it cannot be linked.
    return cdbi_LinkNode(function, parent, node, handle);
}

// A null destination means that the caller does not want this text. A missing source still writes
// an empty string, so a wanted buffer always ends up terminated.
void CopyText(char* destination, const char* source) {
    if (destination == nullptr) {
        return;
    }
    if (source == nullptr) {
        destination[0] = '\0';
        return;
    }
    OsWrap_StringCopy(destination, source);
}

// Expects a capital in upper and derives the small letter from it: 'C' is 67, less 65 plus 97
// gives 99, which is 'c'. Comparing whole 16-bit units keeps letters outside ASCII from matching.
bool IsAsciiLetter(unsigned short unit, char upper) {
    return unit == static_cast<unsigned short>(upper) ||
           unit == static_cast<unsigned short>(upper - 'A' + 'a');
}

// Capitals in word match either case, and everything else, such as the $ of CLOCK$, must match
// exactly. The caller makes sure that name has at least length units, as no end of string is
// looked for here.
bool MatchesAnyCase(const unsigned short* name, const char* word, unsigned int length) {
    for (unsigned int i = 0; i < length; ++i) {
        const char c = word[i];
        if (c >= 'A' && c <= 'Z') {
            if (!IsAsciiLetter(name[i], c)) {
                return false;
            }
        } else if (name[i] != static_cast<unsigned char>(c)) {
            return false;
        }
    }
    return true;
}

const char* const l__PCHAR__ReservedNames3[] = {"AUX", "CON", "NUL", "PRN"};
const char* const l__PCHAR__ReservedNames3s[] = {"aux", "con", "nul", "prn"};

// Compares the whole name, so the length picks the candidates: "con" has 3 units and matches,
// while "cons" has 4 and does not.
bool IsReservedName(const unsigned short* name) {
    const unsigned int length = OsWrap_WideStringLength(name);
    if (length == 3) {
        for (unsigned int i = 0; i < 4; ++i) {
            if (MatchesAnyCase(name, l__PCHAR__ReservedNames3[i], 3) ||
                MatchesAnyCase(name, l__PCHAR__ReservedNames3s[i], 3)) {
                return true;
            }
        }
    }
    // Only the first three units are compared as letters; the fourth must be a digit from 0 to 9.
    // "lpt1" and "COM0" match, "COMA" does not.
    if (length == 4 && (MatchesAnyCase(name, "LPT", 3) || MatchesAnyCase(name, "COM", 3)) &&
        name[3] >= '0' && name[3] <= '9') {
        return true;
    }
    return length == 6 && MatchesAnyCase(name, "CLOCK$", 6);
}

// A file of zeros needs a size of 0 or more.
int NegativeSize(const char* function, uint64_t* handle) {
    // Repeats the order of the normal checks, so a refused size looks like any other refused add:
    // state first, then the handle cleared, then CDB_INVALID. Callers come here before the size is
    // cast to unsigned, where -1 would turn into 4294967295 bytes.
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    if (handle != nullptr) {
        *handle = 0;
    }
    return cdbi_ImageFail(function, "invalid file size", CDB_INVALID);
}

}  // namespace

// The base class pointer is what goes into the table as void*. cdbi_GetFileSystem casts back to
// the same base class; storing a pointer to a derived class directly could give a different
// address.
int cdbi_PutFileSystemHandle(Ccdb_BaseFileSystem* fileSystem, uint64_t* handle) {
    return cdbi_CreateHandle(fileSystem, CDB_HANDLE_FILE_SYSTEM, handle);
}

int cdbi_GetFileSystem(uint64_t handle, Ccdb_BaseFileSystem** fileSystem) {
    void* object = nullptr;
    // The table sets object to null before it looks the handle up, so a failure gives the caller a
    // null file system along with the status.
    const int status = cdbi_ResolveHandle(handle, CDB_HANDLE_FILE_SYSTEM, &object);
    *fileSystem = static_cast<Ccdb_BaseFileSystem*>(object);
    return status;
}

// Gives a node one handle for as long as it lives: later calls find the first one in the map. A
// null node is no error but yields handle 0, which is how cdbGetParent and the two walking
// functions report that there is nothing more.
int cdbi_GetNodeHandle(Ccdb_BaseTreeNode* node, uint64_t* handle) {
    *handle = 0;
    if (node == nullptr) {
        return 0;
    }
    // Held from the lookup to the insertion, so two threads asking for the same node cannot create
    // two handles. The mutex is not recursive; code that holds it must not call back in here.
    std::lock_guard<std::mutex> hold(g__MUTEX__Nodes);
    std::unordered_map<Ccdb_BaseTreeNode*, uint64_t>& handles = NodeHandles();
    auto it = handles.find(node);
    if (it != handles.end()) {
        *handle = it->second;
        return 0;
    }
    uint64_t made = 0;
    const int status = cdbi_CreateHandle(node, CDB_HANDLE_TREE_NODE, &made);
    if (status != 0) {
        return status;
    }
    try {
        handles.emplace(node, made);
    } catch (...) {
        // Without its map entry the handle could not be found when the node is forgotten, so it is
        // given back at once and the output stays 0.
        cdbi_ReleaseHandle(made);
        return CDB_NO_MEMORY;
    }
    *handle = made;
    return 0;
}

// Does not need the node mutex, because only the handle table is read and that has its own lock.
int cdbi_GetNode(uint64_t handle, Ccdb_BaseTreeNode** node) {
    void* object = nullptr;
    const int status = cdbi_ResolveHandle(handle, CDB_HANDLE_TREE_NODE, &object);
    *node = static_cast<Ccdb_BaseTreeNode*>(object);
    return status;
}

// To be called while the nodes still exist and before they are deleted. Afterwards the old handles
// of the whole subtree are refused.
void cdbi_ForgetTree(Ccdb_BaseTreeNode* node) {
    if (node == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(g__MUTEX__Nodes);
    ForgetLocked(node);
}

// Resolves the handle without logging; the exported caller writes the message.
int cdbi_DestroyFileSystem(uint64_t handle) {
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = cdbi_GetFileSystem(handle, &fileSystem);
    if (status != 0) {
        return status;
    }
    // The tree is walked first because its nodes belong to the file system deleted below. The file
    // system's own handle is released next, so no new call can resolve it once the object is going
    // away.
    cdbi_ForgetTree(fileSystem->GetRootNode());
    cdbi_ReleaseHandle(handle);
    delete fileSystem;
    return 0;
}

// A narrow path wins over a wide one, and with neither the content is zeros of the given size; the
// size is ignored when there is a path. On success the caller owns the reader, on failure the
// output is null and nothing is left to free.
int cdbi_MakeReader(const char* function, const char* path, const unsigned short* widePath,
                    uint64_t sizeInBytes, Ccdb_ContentReader** reader) {
    *reader = nullptr;
    Ccdb_ContentReader* made = nullptr;
    if (path != nullptr) {
        made = new Ccdb_FileReader(path);
    } else if (widePath != nullptr) {
        made = new Ccdb_FileReader(widePath);
    } else {
        // The size is split into its low and high 32 bits. For 3000000 blocks of 2048 bytes, which
        // is 6144000000, the low part is 1849032704 and the high part 1.
        made = new Ccdb_ZeroFileReader(static_cast<unsigned int>(sizeInBytes),
                                       static_cast<unsigned int>(sizeInBytes >> 32));
    }
    if (made == nullptr) {
        return cdbi_ImageFail(function, "content reader allocation failed", CDB_NO_MEMORY);
    }
    // A reader reports a failed construction through this status, so it has to be asked before the
    // object is used.
    const int status = static_cast<int>(made->GetInitStatus());
    if (status != 0) {
        delete made;
        return cdbi_ImageFail(function, "content reader failed", status);
    }
    *reader = made;
    return 0;
}

// The checks shared by every add: started, arguments, the parent's owner.
int cdbi_AddChecks(const char* function, uint64_t parentHandle, const void* date, uint64_t* handle,
                   Ccdb_BaseTreeNode** parent) {
    *parent = nullptr;
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    // Tested before anything is written, as the handle output is cleared only after this line. A
    // parent handle of 0 counts as a bad argument and not as a bad node handle.
    if (date == nullptr || parentHandle == 0 || handle == nullptr) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    *handle = 0;
    int status = NodeOf(function, parentHandle, parent);
    if (status != 0) {
        return status;
    }
    // After a return of 0 the parent and its owner are both non-null. The add functions rely on
    // that when they use GetOwner() without a test.
    if ((*parent)->GetOwner() == nullptr) {
        return cdbi_ImageFail(function, "invalid address for owner file system", CDB_INVALID);
    }
    return 0;
}

// Returns the status it was given, so a caller can log and return in one statement.
int cdbi_ImageFail(const char* function, const char* what, int status) {
    CDB_LOG("%s(): EXITing with failure, %s, status %ld ( 0x%X )\n", function, what, Ld(status),
            Hx(status));
    return status;
}

// Logs the refusal itself but returns only a bool; each caller supplies CDB_WRONG_STATE as its own
// return value.
bool cdbi_ImageStarted(const char* function) {
    if (OsWrap_GetIsInitialized()) {
        return true;
    }
    cdbi_ImageFail(function, "library is not initialized", CDB_WRONG_STATE);
    return false;
}

// Takes over the new file system: it ends up either behind a handle or deleted. The handle pointer
// must be valid, since it is written on failure too.
int cdbi_AdoptFileSystem(const char* function, Ccdb_BaseFileSystem* made, uint64_t* handle) {
    if (made == nullptr) {
        return cdbi_ImageFail(function, "memory allocation failed", CDB_NO_MEMORY);
    }
    // Construction errors are read from the object, and a file system that failed does not get a
    // handle at all.
    int status = static_cast<int>(made->GetInitStatus());
    if (status == 0) {
        status = cdbi_PutFileSystemHandle(made, handle);
    }
    if (status != 0) {
        delete made;
        *handle = 0;
        return cdbi_ImageFail(function, "the file system could not be made", status);
    }
    return 0;
}

// Takes over the node. On success the parent holds it and the caller gets a handle; on any failure
// the node is deleted and the handle is 0.
int cdbi_LinkNode(const char* function, Ccdb_BaseTreeNode* parent, Ccdb_BaseTreeNode* node,
                  uint64_t* handle) {
    int status = static_cast<int>(node->GetInitStatus());
    if (status == 0) {
        status = parent->AddChildNode(node);
    }
    if (status == 0) {
        status = cdbi_GetNodeHandle(node, handle);
        if (status != 0) {
            // The node is already among the parent's kids when its handle fails. Unlinking it
            // first keeps the parent from pointing at the node deleted below.
            parent->RemoveChildNode(node);
        }
    }
    if (status != 0) {
        *handle = 0;
        delete node;
        return cdbi_ImageFail(function, "the node was refused", status);
    }
    return 0;
}

extern "C" {

int cdbCreateISO9660FileSystem(unsigned int level2, _CDB_ISO9660_DATE_TIME* date,
                               uint64_t* fileSystem) {
    return cdbi_CreateFileSystem("cdbCreateISO9660FileSystem", date, fileSystem, [&] {
        auto* iso = new Ccdb_ISO9660FileSystem(level2 != 0, date, 1, nullptr);
        if (iso != nullptr) {
            // Level 3 is level 2 naming plus extents: 3 passes true above and 1 here, while 1 or 2
            // pass true and 0.
            iso->PutAllowsExtents(level2 == kCdbLevel3 ? 1 : 0);
        }
        return iso;
    });
}

int cdbCreateRockRidgeFileSystem(unsigned int level2, _CDB_ISO9660_DATE_TIME* date,
                                 uint64_t* fileSystem) {
    return cdbi_CreateFileSystem("\ncdbCreateRockRidgeFileSystem", date, fileSystem, [&] {
        auto* rr = new Ccdb_RockRidgeFileSystem(level2 != 0, date, 1, nullptr);
        if (rr != nullptr) {
            rr->PutAllowsExtents(level2 == kCdbLevel3 ? 1 : 0);
        }
        return rr;
    });
}

int cdbCreateJolietFileSystem(unsigned int level, _CDB_ISO9660_DATE_TIME* date,
                              uint64_t* fileSystem) {
    return cdbi_CreateFileSystem("cdbCreateJolietFileSystem", date, fileSystem, [&] {
        // The level is handed over as a number here, not reduced to true or false as for the two
        // types above.
        auto* joliet = new Ccdb_JolietFileSystem(static_cast<int>(level), date, nullptr);
        if (joliet != nullptr) {
            joliet->PutAllowsExtents(level == kCdbLevel3 ? 1 : 0);
        }
        return joliet;
    });
}

// Destroying handle 0 succeeds and does nothing, so a second call with the same variable is
// harmless: the first one has set it to 0.
int cdbDestroyFileSystem(uint64_t* fileSystem) {
    const char* function = "cdbDestroyFileSystem";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    if (fileSystem == nullptr) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    // 0x601078 is what a null object's handle used to be.
    if (*fileSystem != 0 && *fileSystem != 0x601078) {
        // A handle that cannot be resolved is an error, and the caller's variable keeps its value
        // then.
        const int status = cdbi_DestroyFileSystem(*fileSystem);
        if (status != 0) {
            return cdbi_ImageFail(function, "file system handle is invalid", status);
        }
    }
    *fileSystem = 0;
    return 0;
}

int cdbGetFileSystemRootNode(uint64_t fileSystemHandle, uint64_t* root) {
    return OnFileSystem(
        "cdbGetFileSystemRootNode", fileSystemHandle, root != nullptr, [&] { *root = 0; },
        [&](Ccdb_BaseFileSystem* fileSystem) {
            return cdbi_GetNodeHandle(fileSystem->GetRootNode(), root);
        });
}

// A node that has no parent gives handle 0 and status 0, through the null case of
// cdbi_GetNodeHandle.
int cdbGetParent(uint64_t nodeHandle, uint64_t* parent) {
    return OnNode(
        "cdbGetParent", nodeHandle, parent != nullptr, [&] { *parent = 0; },
        [&](Ccdb_BaseTreeNode* node) { return cdbi_GetNodeHandle(node->GetParent(), parent); });
}

int cdbGetNodeAttributes(uint64_t nodeHandle, int* isDirectory) {
    const char* function = "cdbGetNodeAttributes";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    if (isDirectory == nullptr) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    *isDirectory = 0;
    // The same value that cdbDestroyFileSystem accepts without a lookup. It is answered as a file,
    // with success, before the handle table would refuse it.
    if (nodeHandle == 0x601078) {
        return 0;
    }
    Ccdb_BaseTreeNode* node = nullptr;
    int status = NodeOf(function, nodeHandle, &node);
    if (status != 0) {
        return status;
    }
    *isDirectory = node->IsDirectory() ? 1 : 0;
    return 0;
}

int cdbGetFirstKid(uint64_t nodeHandle, int* isDirectory, uint64_t* kid) {
    return OnNode(
        "cdbGetFirstKid", nodeHandle, isDirectory != nullptr && kid != nullptr,
        [&] {
            *isDirectory = 0;
            *kid = 0;
        },
        [&](Ccdb_BaseTreeNode* node) {
            // isDirectory describes the kid, not the node asked about. With no kid both outputs
            // keep the zeros from the clear step and the status is 0.
            Ccdb_BaseTreeNode* first = node->GetKids();
            if (first != nullptr) {
                *isDirectory = first->IsDirectory() ? 1 : 0;
            }
            return cdbi_GetNodeHandle(first, kid);
        });
}

int cdbGetNextSibling(uint64_t nodeHandle, int* isDirectory, uint64_t* sibling) {
    return OnNode(
        "cdbGetNextSibling", nodeHandle, isDirectory != nullptr && sibling != nullptr,
        [&] {
            *isDirectory = 0;
            *sibling = 0;
        },
        [&](Ccdb_BaseTreeNode* node) {
            // As in cdbGetFirstKid, the flag belongs to the node returned, and a null sibling ends
            // the walk with handle 0.
            Ccdb_BaseTreeNode* next = node->GetNextSibling();
            if (next != nullptr) {
                *isDirectory = next->IsDirectory() ? 1 : 0;
            }
            return cdbi_GetNodeHandle(next, sibling);
        });
}

int cdbAddISO9660TreeNode(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                          const char* sourcePath, _CDB_ISO9660_DATE_TIME* date, const char* name,
                          int sizeInBytes, uint64_t* node) {
    // Only a file without a source path takes its length from the size. A negative number given
    // with a path or for a directory is therefore let through.
    if (sizeInBytes < 0 && isDirectory == 0 && sourcePath == nullptr) {
        return NegativeSize("cdbAddISO9660TreeNode", node);
    }
    return AddISO9660Node("cdbAddISO9660TreeNode", parent, isDirectory, hidden, sourcePath, nullptr,
                          date, name, static_cast<unsigned int>(sizeInBytes), node);
}

int cdbAddISO9660TreeNodeW(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                           const unsigned short* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                           const char* name, unsigned int sizeInBlocks, uint64_t* node) {
    // Widened to 64 bits before the multiplication, because 2097152 blocks already make 4294967296
    // bytes, which 32 bits cannot hold.
    return AddISO9660Node("cdbAddISO9660TreeNodeW", parent, isDirectory, hidden, nullptr,
                          sourcePath, date, name, uint64_t{sizeInBlocks} * 2048, node);
}

// Follows the same steps as AddISO9660Node, with its own node type and two names. pxEntry and
// furtherEntry go to the file system as raw bytes.
int cdbAddRockRidgeTreeNode(uint64_t parentHandle, unsigned int isDirectory, unsigned int hidden,
                            const char* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                            const char* isoIdentifier, const char* rockRidgeName, int sizeInBytes,
                            const char* pxEntry, const char* furtherEntry, uint64_t* handle) {
    const char* function = "\ncdbAddRockRidgeTreeNode";
    if (sizeInBytes < 0 && isDirectory == 0 && sourcePath == nullptr) {
        return NegativeSize(function, handle);
    }
    Ccdb_BaseTreeNode* parent = nullptr;
    int status = cdbi_AddChecks(function, parentHandle, date, handle, &parent);
    if (status != 0) {
        return status;
    }
    // A plain ISO 9660 parent passes the shared checks but fails here, since its owner cannot
    // create Rock Ridge nodes.
    auto* rockRidge = dynamic_cast<Ccdb_RockRidgeFileSystem*>(parent->GetOwner());
    if (rockRidge == nullptr) {
        return cdbi_ImageFail(function, "the file system is not a Rock Ridge one", CDB_INVALID);
    }
    Ccdb_ContentReader* reader = nullptr;
    if (isDirectory == 0) {
        status = cdbi_MakeReader(function, sourcePath, nullptr,
                                 static_cast<unsigned int>(sizeInBytes), &reader);
        if (status != 0) {
            return status;
        }
    }
    Ccdb_RockRidgeTreeNode* node = nullptr;
    status = rockRidge->CreateRockRidgeTreeNode(
        isDirectory != 0, hidden != 0, reader, date, isoIdentifier, rockRidgeName,
        reinterpret_cast<const unsigned char*>(pxEntry),
        reinterpret_cast<const unsigned char*>(furtherEntry), &node);
    if (status != 0) {
        return cdbi_ImageFail(function, "CreateRockRidgeTreeNode() failed", status);
    }
    return cdbi_LinkNode(function, parent, node, handle);
}

namespace {

// Body of both Joliet add functions, with at most one of the two paths given. The order of checks
// is size, shared arguments, type of owner, reader; the reader comes last so that no refusal
// before it has to free one.
int AddJolietNode(const char* function, uint64_t parentHandle, unsigned int isDirectory,
                  unsigned int hidden, const char* path, const unsigned short* widePath,
                  _CDB_ISO9660_DATE_TIME* date, const char* isoName,
                  const unsigned short* jolietName, int sizeInBytes, uint64_t* handle) {
    // Both path widths have to be absent before the size matters, because either one selects a
    // file reader.
    if (sizeInBytes < 0 && isDirectory == 0 && path == nullptr && widePath == nullptr) {
        return NegativeSize(function, handle);
    }
    Ccdb_BaseTreeNode* parent = nullptr;
    int status = cdbi_AddChecks(function, parentHandle, date, handle, &parent);
    if (status != 0) {
        return status;
    }
    auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(parent->GetOwner());
    if (joliet == nullptr) {
        return cdbi_ImageFail(function, "the file system is not a Joliet one", CDB_INVALID);
    }
    Ccdb_ContentReader* reader = nullptr;
    if (isDirectory == 0) {
        status = cdbi_MakeReader(function, path, widePath, static_cast<unsigned int>(sizeInBytes),
                                 &reader);
        if (status != 0) {
            return status;
        }
    }
    Ccdb_JolietTreeNode* node = nullptr;
    status = joliet->CreateJolietTreeNode(isDirectory != 0, hidden != 0, reader, date, isoName,
                                          jolietName, &node, 0, 0);
    if (status != 0) {
        return cdbi_ImageFail(function, "CreateJolietTreeNode() failed", status);
    }
    return cdbi_LinkNode(function, parent, node, handle);
}

}  // namespace

int cdbAddJolietTreeNode(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                         const unsigned short* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                         const char* isoName, const unsigned short* jolietName, int sizeInBytes,
                         uint64_t* node) {
    return AddJolietNode("cdbAddJolietTreeNode", parent, isDirectory, hidden, nullptr, sourcePath,
                         date, isoName, jolietName, sizeInBytes, node);
}

int cdbAddJolietTreeNodeA(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                          const char* sourcePath, _CDB_ISO9660_DATE_TIME* date, const char* isoName,
                          const unsigned short* jolietName, int sizeInBytes, uint64_t* node) {
    return AddJolietNode("cdbAddJolietTreeNodeA", parent, isDirectory, hidden, sourcePath, nullptr,
                         date, isoName, jolietName, sizeInBytes, node);
}

// Deletes the node with everything below it. The root cannot be removed this way, as a node
// without a parent is refused; cdbDestroyFileSystem is the call for the whole tree.
int cdbRemoveTreeNode(uint64_t* nodeHandle) {
    const char* function = "cdbRemoveTreeNode";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    if (nodeHandle == nullptr || *nodeHandle == 0) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    Ccdb_BaseTreeNode* node = nullptr;
    int status = NodeOf(function, *nodeHandle, &node);
    if (status != 0) {
        return status;
    }
    Ccdb_BaseTreeNode* parent = node->GetParent();
    if (parent == nullptr) {
        return cdbi_ImageFail(function, "invalid address for parent tree node", CDB_INVALID);
    }
    // Unlinking comes first because it can fail. Up to this point nothing has been forgotten or
    // deleted, so after a refusal the node and its handles are still valid.
    status = parent->RemoveChildNode(node);
    if (status != 0) {
        return cdbi_ImageFail(function, "RemoveChildNode() failed", status);
    }
    // Must run between unlinking and deletion: it reads the links of the subtree, and it erases
    // the map entries before the addresses can be used again.
    cdbi_ForgetTree(node);
    delete node;
    *nodeHandle = 0;
    return 0;
}

int cdbBuildImage(uint64_t fileSystemHandle) {
    const char* function = "cdbBuildImage";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    // Precalculate runs before Prepare, and a failure ends the build there with the stage's own
    // status. The two messages tell which stage it was.
    status = fileSystem->Precalculate();
    if (status != 0) {
        return cdbi_ImageFail(function, "Precalculate() failed", status);
    }
    status = fileSystem->Prepare();
    if (status != 0) {
        return cdbi_ImageFail(function, "Prepare() failed", status);
    }
    return 0;
}

int cdbGetImageSizeInLBs(uint64_t fileSystemHandle, int* blocks) {
    return OnFileSystem("cdbGetImageSizeInLBs", fileSystemHandle, blocks != nullptr,
                        [&](Ccdb_BaseFileSystem* fileSystem) {
                            *blocks = static_cast<int>(fileSystem->GetSizeInLBs());
                            return 0;
                        });
}

// Both exported data functions end here. Info is passed on as given and is null for
// cdbGetImageData.
int cdbGetImageDataEx_i(uint64_t fileSystemHandle, int block, void* buffer,
                        _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    const char* function = "cdbGetImageData";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    // A null buffer has its own code, CDB_BAD_BUFFER, and is reported before the handle is looked
    // at.
    if (buffer == nullptr) {
        return cdbi_ImageFail(function, "data buffer pointer is invalid", CDB_BAD_BUFFER);
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    status = fileSystem->GetData(static_cast<unsigned int>(block), buffer, info);
    if (status != 0) {
        CDB_LOG(
            "cdbGetImageData(): EXITing with failure, GetData( %ld, %p ) failed, status %ld ( "
            "0x%X )\n",
            static_cast<long>(block), buffer, Ld(status), Hx(status));
    }
    return status;
}

int cdbGetImageData(uint64_t fileSystem, int block, void* buffer) {
    return cdbGetImageDataEx_i(fileSystem, block, buffer, nullptr);
}

int cdbGetImageDataEx(uint64_t fileSystem, int block, void* buffer,
                      _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    return cdbGetImageDataEx_i(fileSystem, block, buffer, info);
}

int cdbGetFileLocation(uint64_t nodeHandle, int* block) {
    return OnNode("cdbGetFileLocation", nodeHandle, block != nullptr, [&](Ccdb_BaseTreeNode* node) {
        *block = static_cast<int>(node->GetFileLocation());
        return 0;
    });
}

int cdbGetFileSizeInLBs(uint64_t nodeHandle, int* blocks) {
    return OnNode("cdbGetFileSizeInLBs", nodeHandle, blocks != nullptr,
                  [&](Ccdb_BaseTreeNode* node) {
                      *blocks = static_cast<int>(node->GetFileSizeInLBs());
                      return 0;
                  });
}

int cdbGetFSVolumeIdentifier(uint64_t fileSystemHandle, char* buffer) {
    return OnFileSystem("cdbGetFSVolumeIdentifier", fileSystemHandle, buffer != nullptr,
                        [&](Ccdb_BaseFileSystem* fileSystem) {
                            // CopyText turns a missing identifier into an empty string, so the
                            // buffer is written on every successful call.
                            CopyText(buffer, fileSystem->GetVolumeIdentifier());
                            return 0;
                        });
}

int cdbPutFSVolumeIdentifier(uint64_t fileSystemHandle, const char* text) {
    return OnFileSystem("cdbPutFSVolumeIdentifier", fileSystemHandle, text != nullptr,
                        [&](Ccdb_BaseFileSystem* fileSystem) {
                            fileSystem->PutVolumeIdentifier(text);
                            return 0;
                        });
}

int cdbPutFSFirstLBA(uint64_t fileSystemHandle, unsigned int block) {
    const char* function = "cdbPutFSFirstLBA";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    fileSystem->PutFirstLBA(block);
    return 0;
}

int cdbGetFSFirstLBA(uint64_t fileSystemHandle, int* block) {
    return OnFileSystem("cdbGetFSFirstLBA", fileSystemHandle, block != nullptr,
                        [&](Ccdb_BaseFileSystem* fileSystem) {
                            *block = static_cast<int>(fileSystem->GetFirstLBA());
                            return 0;
                        });
}

int cdbPutISO9660Labels(uint64_t fileSystemHandle, char* system, char* volumeSet, char* publisher,
                        char* dataPreparer, char* application, char* copyrightFile,
                        char* abstractFile, char* bibliographicFile) {
    const char* function = "cdbPutISO9660Labels";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    // Asks for the ISO 9660 part instead of testing the type, so an image that only contains such
    // a part can take labels too.
    Ccdb_ISO9660FileSystem* iso = fileSystem->GetISO9660FileSystem();
    if (iso == nullptr) {
        return cdbi_ImageFail(function, "the file system has no ISO 9660 part", CDB_INVALID);
    }
    // The application identifier has its own setter and is not among the arguments below. It is
    // stored before the others, so it stays set even if PutISO9660Labels fails.
    if (application != nullptr) {
        iso->PutApplicationIdentifier(application);
    }
    return iso->PutISO9660Labels(system, volumeSet, publisher, dataPreparer, copyrightFile,
                                 abstractFile, bibliographicFile);
}

int cdbGetISO9660Labels(uint64_t fileSystemHandle, char* system, char* volumeSet, char* publisher,
                        char* dataPreparer, char* application, char* copyrightFile,
                        char* abstractFile, char* bibliographicFile) {
    const char* function = "cdbGetISO9660Labels";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    Ccdb_ISO9660FileSystem* iso = fileSystem->GetISO9660FileSystem();
    if (iso == nullptr) {
        return cdbi_ImageFail(function, "the file system has no ISO 9660 part", CDB_INVALID);
    }
    // A null application is skipped by CopyText, so a caller can leave this label out.
    CopyText(application, iso->GetApplicationIdentifier());
    return iso->GetISO9660Labels(system, volumeSet, publisher, dataPreparer, copyrightFile,
                                 abstractFile, bibliographicFile);
}

int cdbGetTreeNodeName(uint64_t nodeHandle, unsigned short* buffer) {
    return OnNode("cdbGetTreeNodeName", nodeHandle, buffer != nullptr,
                  [&](Ccdb_BaseTreeNode* node) {
                      // The node writes straight into the caller's buffer. No length is passed, so
                      // the buffer must be large enough for the node's name.
                      const int status = node->GetNodeName(buffer);
                      if (status != 0) {
                          CDB_LOG(
                              "cdbGetTreeNodeName(): GetNodeName() failed. EXITing with failure, "
                              "status %ld ( "
                              "0x%X)\n",
                              Ld(status), Hx(status));
                      }
                      return status;
                  });
}

int cdbSetTreeNodeName(uint64_t nodeHandle, unsigned short* name) {
    return OnNode("cdbSetTreeNodeName", nodeHandle, name != nullptr, [&](Ccdb_BaseTreeNode* node) {
        // Starts as six underscores with the rest zero, which is the name used when the caller's
        // is empty. Working on a copy leaves the caller's text unchanged while characters are
        // replaced.
        unsigned short text[260] = {'_', '_', '_', '_', '_', '_', 0};
        if (name[0] != 0) {
            // Copies within a bound of 250 units, and the zero at index 250 ends the text even if
            // the source was longer. The array has 260 units, so that index lies inside it.
            OsWrap_WideStringSizedCopy(text, name, 250);
            text[250] = 0;
            Ccdb_BaseFileSystem::CheckCCharacters(text);
        }
        const int status = node->SetNodeName(text);
        if (status != 0) {
            CDB_LOG(
                "cdbSetTreeNodeName(): SetNodeName() failed. EXITing with failure, status %ld ( "
                "0x%X)\n",
                Ld(status), Hx(status));
        }
        return status;
    });
}

int cdbAddISO9660BootImageFile(uint64_t fileSystemHandle, int bootable, int noEmulation,
                               unsigned char mediaType, unsigned short loadSegment,
                               unsigned short sectorCount, uint64_t bootImage) {
    const char* function = "cdbAddISO9660BootImageFile";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    Ccdb_ISO9660FileSystem* iso = fileSystem->GetISO9660FileSystem();
    if (iso == nullptr) {
        return cdbi_ImageFail(function, "the file system has no ISO 9660 part", CDB_INVALID);
    }
    // Stays null when bootImage is 0, and AddBootImageFile receives it so. A nonzero handle must
    // resolve to a file.
    Ccdb_BaseTreeNode* node = nullptr;
    if (bootImage != 0) {
        status = NodeOf(function, bootImage, &node);
        if (status != 0) {
            return status;
        }
        if (node->IsDirectory()) {
            CDB_LOG(
                "cdbAddISO9660BootImageFile(): Boot image must be a file. EXITing with "
                "failure, invalid input parameter, status %ld ( 0x%X)\n",
                Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
    }
    return iso->AddBootImageFile(bootable, noEmulation, mediaType, loadSegment, sectorCount, node);
}

int cdbPutISO9660BootImageFile(uint64_t fileSystem, unsigned char mediaType,
                               unsigned short loadSegment, unsigned short sectorCount,
                               uint64_t bootImage) {
    // Sends bootable 1 and noEmulation 0, so all checks and messages are those of the longer
    // function.
    return cdbAddISO9660BootImageFile(fileSystem, 1, 0, mediaType, loadSegment, sectorCount,
                                      bootImage);
}

int cdbAddISO9660BootSectionHeader(uint64_t fileSystemHandle, int lastHeader,
                                   unsigned char platformId, unsigned short entryCount) {
    const char* function = "cdbAddISO9660BootSectionHeader";
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    Ccdb_BaseFileSystem* fileSystem = nullptr;
    int status = FileSystemOf(function, fileSystemHandle, &fileSystem);
    if (status != 0) {
        return status;
    }
    Ccdb_ISO9660FileSystem* iso = fileSystem->GetISO9660FileSystem();
    if (iso == nullptr) {
        return cdbi_ImageFail(function, "the file system has no ISO 9660 part", CDB_INVALID);
    }
    // The header's fields are forwarded as given; lastHeader and entryCount are not compared here
    // with the entries added so far.
    return iso->AddBootSectionHeader(lastHeader, platformId, entryCount);
}

int cdbVerifyName(uint64_t fileSystemHandle, unsigned short* name, int isDirectory) {
    return OnFileSystem("cdbVerifyName", fileSystemHandle, name != nullptr,
                        [&](Ccdb_BaseFileSystem* fileSystem) {
                            // Writes units 0 to 7, seven underscores and the zero, which is why
                            // even an empty name needs a buffer of 8 units.
                            if (name[0] == 0) {
                                OsWrap_FillWideString(name, '_', 7);
                                name[7] = 0;
                            }
                            // Rewrites the name in place by the rules of the file system's type.
                            // The reserved name test must come after it, since it has to judge the
                            // text as it will be written.
                            const int status = fileSystem->CheckIdentifier(name, isDirectory);
                            if (status != 0) {
                                CDB_LOG(
                                    "cdbVerifyName(): EXITing with failure, CheckIdentifier(...) "
                                    "failed, status %ld ( "
                                    "0x%X)\n",
                                    Ld(status), Hx(status));
                                return status;
                            }
                            // Replacing the first unit is enough to break the match and keeps the
                            // length: "con" becomes "_on" and "LPT1" becomes "_PT1".
                            if (IsReservedName(name)) {
                                name[0] = '_';
                            }
                            return 0;
                        });
}

int cdbVerifyNameEx(uint64_t fileSystem, const unsigned short* source, int isDirectory,
                    unsigned short* destination, unsigned int capacity) {
    const char* function = "cdbVerifyNameEx";
    // A capacity of 8 is the smallest accepted, because cdbVerifyName may write eight units into
    // the destination for an empty source.
    if (source == nullptr || destination == nullptr || capacity <= 7) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    if (!cdbi_ImageStarted(function)) {
        return CDB_WRONG_STATE;
    }
    // With a capacity of 8 at most 7 units are copied and index 7 gets the zero. A cut name is
    // then checked and rewritten in its shortened form.
    OsWrap_WideStringSizedCopy(destination, source, capacity - 1);
    destination[capacity - 1] = 0;
    const int status = cdbVerifyName(fileSystem, destination, isDirectory);
    if (status != 0) {
        CDB_LOG(
            "cdbVerifyNameEx(): EXITing with failure, cdbVerifyName(...) failed, status %ld ( "
            "0x%X)\n",
            Ld(status), Hx(status));
    }
    return status;
}

int cdbGetNodeDirEntryOffset(uint64_t nodeHandle, unsigned int* sectionBlock,
                             unsigned int* byteOffset) {
    const char* function = "cdbGetNodeDirEntryOffset";
    if (sectionBlock == nullptr || byteOffset == nullptr) {
        return cdbi_ImageFail(function, "invalid input parameter", CDB_INVALID);
    }
    Ccdb_BaseTreeNode* node = nullptr;
    int status = NodeOf(function, nodeHandle, &node);
    if (status != 0) {
        return status;
    }
    // Only nodes derived from Ccdb_CommonTreeNode can report where their directory record lies;
    // others are refused even though their handle is valid.
    auto* common = dynamic_cast<Ccdb_CommonTreeNode*>(node);
    if (common == nullptr) {
        return cdbi_ImageFail(function, "the node has no directory record", CDB_INVALID);
    }
    return common->GetNodeDirEntryOffset(sectionBlock, byteOffset);
}

int cdbPutJolietLabels(uint64_t fileSystemHandle, const unsigned short* volume,
                       const unsigned short* application, const unsigned short* system,
                       const unsigned short* volumeSet, const unsigned short* publisher,
                       const unsigned short* dataPreparer, const unsigned short* copyrightFile,
                       const unsigned short* abstractFile,
                       const unsigned short* bibliographicFile) {
    return OnJoliet("cdbPutJolietLabels", fileSystemHandle, [&](Ccdb_JolietFileSystem* joliet) {
        // The volume name is set together with the other labels here, while the ISO 9660 label
        // functions leave it to cdbPutFSVolumeIdentifier.
        return joliet->PutJolietLabels(volume, application, system, volumeSet, publisher,
                                       dataPreparer, copyrightFile, abstractFile,
                                       bibliographicFile);
    });
}

int cdbGetJolietLabels(uint64_t fileSystemHandle, unsigned short* volume,
                       unsigned short* application, unsigned short* system,
                       unsigned short* volumeSet, unsigned short* publisher,
                       unsigned short* dataPreparer, unsigned short* copyrightFile,
                       unsigned short* abstractFile, unsigned short* bibliographicFile) {
    return OnJoliet("cdbGetJolietLabels", fileSystemHandle, [&](Ccdb_JolietFileSystem* joliet) {
        // The buffers go on to the file system in the same order as in cdbPutJolietLabels. No
        // lengths are passed, so each buffer given must hold its label.
        return joliet->GetJolietLabels(volume, application, system, volumeSet, publisher,
                                       dataPreparer, copyrightFile, abstractFile,
                                       bibliographicFile);
    });
}

}  // extern "C"
