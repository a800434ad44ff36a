// The one-sector block device of a stored file-level backup.
#include "fb/fb_rwblock.h"

#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace FB {

namespace {

// What a live block lends out under its two handles.
struct Row {
    // Lookup accepts two handles only when their owners match, and the destructor erases only rows
    // that carry its own address.
    const CFBRWBlock* owner;
    // Exactly one is set; the block holds its reference.
    IDirectory* root;
    IStorage* storage;
};

// Guards the table and also the random engine inside NewHandle. Code that calls Table or NewHandle
// must already hold it, since neither takes the lock itself.
std::mutex g_tableLock;
std::map<uint64_t, Row>& Table() {
    static std::map<uint64_t, Row> table;
    return table;
}

// Handles are unpredictable and never 0, so that a sector cannot name a
// row by guessing a small number.
uint64_t NewHandle() {
    static std::mt19937_64 engine{std::random_device{}()};
    uint64_t h = 0;
    // Draws again on 0 or on a handle already in the table. Zero has to stay free because m_handle
    // uses it to mean "not initialised".
    do {
        h = engine();
    } while (h == 0 || Table().count(h) != 0);
    return h;
}

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 followed by six zero
// bytes.
void Put64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = uint8_t(v >> (8 * i));
    }
}

// Undoes Put64 by starting at the highest byte: 02 01 00... comes back as 0x0102.
uint64_t Get64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | at[i];
    }
    return v;
}

}  // namespace

CFBRWBlock::CFBRWBlock() {
    std::memset(m_sector, 0, sizeof m_sector);
}

CFBRWBlock::~CFBRWBlock() {
    // Zero means that Initialize never succeeded, so there are no rows to erase and no references
    // to give back.
    if (m_handle == 0) {
        return;
    }
    // The rows are copied out under the lock and released after it is dropped. A Release can run a
    // destructor, and one that came back to this table would lock a non-recursive mutex twice.
    Row rows[2] = {};
    {
        const std::lock_guard<std::mutex> lock(g_tableLock);
        int i = 0;
        for (size_t at : {kOffRootHandle, kOffStorageHandle}) {
            auto it = Table().find(Get64(m_sector + at));
            if (it != Table().end() && it->second.owner == this) {
                rows[i] = it->second;
                Table().erase(it);
            }
            ++i;
        }
    }
    // Each row holds one pointer at most, and a row that was not found stays zeroed and releases
    // nothing.
    for (const Row& row : rows) {
        if (row.root != nullptr) {
            row.root->Release();
        }
        if (row.storage != nullptr) {
            row.storage->Release();
        }
    }
}

uint32_t CFBRWBlock::Initialize(IStorage* storage) {
    if (storage == nullptr) {
        return api::kFbInvalidArg;
    }
    // A second run would overwrite the handles in the sector, and the destructor could then no
    // longer find the first pair of rows or their references.
    if (m_handle != 0) {
        return api::kFbUnexpected;
    }
    IDirectory* root = nullptr;
    const uint32_t rc = storage->GetRoot(&root);
    if (rc != 0) {
        if (root != nullptr) {
            root->Release();
        }
        return rc;
    }
    if (root == nullptr) {
        return api::kFbUnexpected;
    }
    // GetRoot already handed over a reference to the root; the storage needs one of its own, which
    // the destructor returns.
    storage->AddRef();
    const std::lock_guard<std::mutex> lock(g_tableLock);
    const uint64_t rootHandle = NewHandle();
    // Stored before the second handle is drawn, so that NewHandle sees it and the two handles
    // differ.
    Table()[rootHandle] = Row{this, root, nullptr};
    const uint64_t storageHandle = NewHandle();
    Table()[storageHandle] = Row{this, nullptr, storage};
    std::memcpy(m_sector, c_FBRWBlockID, sizeof c_FBRWBlockID);
    Put64(m_sector + kOffRootHandle, rootHandle);
    Put64(m_sector + kOffStorageHandle, storageHandle);
    m_handle = rootHandle;
    return 0;
}

api::Result CFBRWBlock::DiscardRange(const uint64_t&, const uint64_t&) {
    return api::kErrFailed;
}

api::Result CFBRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) {
    // Only a whole sector can be read: a length of 1024 gives kErrInvalid, and offset 512 with a
    // length of 512 gives kErrNotRecognised.
    if (buffer == nullptr || length != kSectorSize) {
        return api::kErrInvalid;
    }
    if (offset != 0) {
        return api::kErrNotRecognised;
    }
    std::memcpy(buffer, m_sector, kSectorSize);
    return api::kOk;
}

api::Result CFBRWBlock::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    return api::kErrReadOnly;
}

api::Result CFBRWBlock::Flush(uint32_t) {
    return api::kOk;
}

api::Result CFBRWBlock::IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

api::Result CFBRWBlock::Close() {
    return api::kOk;
}

void CFBRWBlock::Destroy() {
    delete this;
}

bool IsFBRWBlockSector(const void* sector, size_t length) {
    // The null and length tests come first so that the comparison never reads past the buffer.
    // Only the 16 identifier bytes are checked here, not the handles.
    return sector != nullptr && length >= sizeof c_FBRWBlockID &&
           std::memcmp(sector, c_FBRWBlockID, sizeof c_FBRWBlockID) == 0;
}

bool LookupFBRWBlock(const void* sector, size_t length, IDirectory** root, IStorage** storage) {
    if (root != nullptr) {
        *root = nullptr;
    }
    if (storage != nullptr) {
        *storage = nullptr;
    }
    if (length < CFBRWBlock::kSectorSize || !IsFBRWBlockSector(sector, length)) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(sector);
    // Held until both references are taken. A dying block must take this lock to erase its rows
    // before it releases them, so objects found here stay alive through AddRef.
    const std::lock_guard<std::mutex> lock(g_tableLock);
    auto r = Table().find(Get64(bytes + CFBRWBlock::kOffRootHandle));
    auto s = Table().find(Get64(bytes + CFBRWBlock::kOffStorageHandle));
    // Both rows live, of their kinds, and lent by the same block.
    if (r == Table().end() || s == Table().end() || r->second.root == nullptr ||
        s->second.storage == nullptr || r->second.owner != s->second.owner) {
        return false;
    }
    if (root != nullptr) {
        *root = r->second.root;
        (*root)->AddRef();
    }
    if (storage != nullptr) {
        *storage = s->second.storage;
        (*storage)->AddRef();
    }
    return true;
}

}  // namespace FB
