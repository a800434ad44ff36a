#include "ftree_records.h"

#include <cstring>

namespace ite {

namespace {

constexpr uint32_t kMinSizes[] = {
    21, 28, 28, 16, 23, 30, 34, 21, 32, 48, 21, 24, 25, 24, 32, 32, 36, 48,
};

bool IsBadChar(uint32_t c) {
    switch (c) {
        case '*':
        case '?':
        case '/':
        case ':':
        case '<':
        case '>':
        case '|':
        case '"':
        case '\\':
            return true;
        default:
            return false;
    }
}

}  // namespace

uint32_t GetAttrRecordSize(uint16_t type) {
    if (type < FATR_DATA_RES || type > FATR_TREESTAT) {
        return 16;
    }
    return kMinSizes[type - FATR_DATA_RES];
}

SClusterMap* GetAttrClusterMap(SRecordHeader* record) {
    if (record == nullptr) {
        return nullptr;
    }
    switch (record->type) {
        case FATR_DATA_EXT:
        case FATR_EXT_NEXT:
            return &reinterpret_cast<FAttrDataExt*>(record)->map;
        case FATR_STM_EXT: {
            auto* stm = reinterpret_cast<FAttrStmExt*>(record);
            return reinterpret_cast<SClusterMap*>(reinterpret_cast<uint8_t*>(record) + 32 +
                                                  2 * uint32_t{stm->nameLen});
        }
        default:
            return nullptr;
    }
}

uint64_t RoomBehindMap(SRecordHeader* record) {
    SClusterMap* map = GetAttrClusterMap(record);
    if (map == nullptr) {
        return 0;
    }
    uint64_t end = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(map) -
                                         reinterpret_cast<uint8_t*>(record)) +
                   4 + 8 * uint64_t{map->count};
    return end < record->size ? record->size - end : 0;
}

void GenCmpName(api::IBaseStringManager* sm, uint8_t kind, uint32_t length, const void* name,
                bool caseSensitive, uint16_t* out) {
    out[0] = 0;
    if (name == nullptr) {
        return;
    }
    if (length == 0) {
        length = static_cast<uint32_t>(sm->strlen(kind, name));
    }
    uint64_t done = 0;
    uint8_t target = caseSensitive ? api::kStrUtf16 : (api::kStrUtf16 | api::kStrUpper);
    if (length != 0 &&
        sm->Convert(kind, name, length, target, out, kKeyUnits - 1, &done) == api::kOk &&
        done < kKeyUnits) {
        out[done] = 0;
        return;
    }
    // Unconvertible names compare in their raw form.
    uint32_t n = 0;
    if (kind == 2 || kind == 4) {
        const auto* s = static_cast<const uint16_t*>(name);
        for (; n < length && n < kKeyUnits - 1 && s[n] != 0; ++n)
            out[n] = s[n];
    } else {
        const auto* s = static_cast<const uint8_t*>(name);
        for (; n < length && n < kKeyUnits - 1 && s[n] != 0; ++n)
            out[n] = s[n];
    }
    out[n] = 0;
}

int CmpKeys(const uint16_t* a, const uint16_t* b) {
    for (uint32_t i = 0; i < kKeyUnits; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            return 0;
        }
    }
    return 0;
}

uint32_t CalcNameHash(const uint16_t* name) {
    uint32_t h = 5381;
    for (; *name != 0; ++name) {
        h = (h * 33) ^ *name;
    }
    return h;
}

// --- File names -------------------------------------------------------------

SFileInfo* SFileName::GetInfo() const {
    return owner != nullptr ? owner->info : nullptr;
}

uint64_t SFileName::GetId() const {
    SFileInfo* info = GetInfo();
    return info != nullptr ? info->id : 0;
}

void SFileName::FillSFileName(uint64_t ownerOrId, uint8_t kind, uint32_t length, const void* text,
                              bool isDir) {
    const bool wide = kind == 2 || kind == 4;
    parentName = nullptr;
    ownerId = ownerOrId;
    nameNo = 0;
    nameLen = static_cast<uint16_t>(length);
    nameFlags = static_cast<uint16_t>((kind == 2 ? kNameUtf16 : 0) | (isDir ? kNameDir : 0));
    const uint32_t width = wide ? 2 : 1;
    std::memcpy(name, text, size_t{length} * width);
    std::memset(name + size_t{length} * width, 0, width);
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t c;
        if (wide) {
            uint16_t u;
            std::memcpy(&u, name + 2 * i, 2);
            c = u;
            if (c > 127)
                continue;
        } else {
            c = name[i];
            if (c >= 0x80)
                continue;
        }
        if (IsBadChar(c)) {
            nameFlags |= kNameBadChars;
            break;
        }
    }
}

const void* SFileName::GetFixedName(bool fix, void* buffer, uint32_t bufferLength) const {
    if (!fix || (nameFlags & kNameBadChars) == 0 || buffer == nullptr || bufferLength == 0) {
        return name;
    }
    if (IsUtf16()) {
        if (bufferLength < 2)
            return name;
        auto* out = static_cast<uint16_t*>(buffer);
        uint32_t room = (bufferLength - 2) / 2;
        uint32_t i = 0;
        for (; i < room; ++i) {
            uint16_t u;
            std::memcpy(&u, name + 2 * i, 2);
            if (u == 0)
                break;
            out[i] = (u <= 127 && IsBadChar(u)) ? uint16_t{'#'} : u;
        }
        out[i] = 0;
    } else {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t i = 0;
        for (; i + 1 < bufferLength && name[i] != 0; ++i) {
            out[i] = (name[i] < 0x80 && IsBadChar(name[i])) ? uint8_t{'#'} : name[i];
        }
        out[i] = 0;
    }
    return buffer;
}

int SFileName::CmpEntry(api::IBaseStringManager* sm, const uint16_t* key,
                        bool caseSensitive) const {
    uint16_t own[kKeyUnits];
    GenCmpName(sm, Kind(), nameLen, name, caseSensitive, own);
    return CmpKeys(key, own);
}

Result SFileInfo::_AddFAttr(SRecordHeader* record) {
    if (firstAttr == nullptr) {
        firstAttr = record;
        return api::kOk;
    }
    SRecordHeader* r = firstAttr;
    while (r->next != nullptr)
        r = r->next;
    r->next = record;
    return api::kOk;
}

// --- Name tree and id tree --------------------------------------------------

Result NameNode::LinkName(api::IBaseStringManager* sm, api::rb_node** root, NameNode* node) {
    node->sameName = nullptr;
    uint16_t key[kKeyUnits];
    SFileName* fn = node->fileName;
    GenCmpName(sm, fn->Kind(), fn->nameLen, fn->name, false, key);
    api::rb_node* parent = nullptr;
    api::rb_node** slot = root;
    while (*slot != nullptr) {
        NameNode* v = FromName(*slot);
        parent = *slot;
        int c;
        if (v->parentId != node->parentId) {
            c = node->parentId < v->parentId ? -1 : 1;
        } else {
            c = v->fileName->CmpEntry(sm, key, false);
        }
        if (c == 0) {
            NameNode* last = v;
            while (last->sameName != nullptr)
                last = last->sameName;
            last->sameName = node;
            return api::kOk;
        }
        slot = c < 0 ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    node->nameLinks.link(parent, slot);
    node->nameLinks.insert_color(root);
    return api::kOk;
}

NameNode* NameNode::LookupName(api::IBaseStringManager* sm, api::rb_node* root, uint64_t parentId,
                               uint8_t kind, const void* name, bool caseSensitive, bool wantDir,
                               bool wantFile) {
    if (name == nullptr) {
        return nullptr;
    }
    uint32_t length = static_cast<uint32_t>(sm->strlen(kind, name));
    uint16_t key[kKeyUnits];
    GenCmpName(sm, kind, length, name, false, key);
    api::rb_node* n = root;
    while (n != nullptr) {
        NameNode* v = FromName(n);
        int c;
        if (v->parentId != parentId) {
            c = parentId < v->parentId ? -1 : 1;
        } else {
            c = v->fileName->CmpEntry(sm, key, false);
        }
        if (c != 0) {
            n = c < 0 ? n->rb_left : n->rb_right;
            continue;
        }
        NameNode* found = v;
        if (v->sameName != nullptr) {
            uint16_t exact[kKeyUnits];
            GenCmpName(sm, kind, length, name, caseSensitive, exact);
            found = nullptr;
            for (NameNode* t = v; t != nullptr; t = t->sameName) {
                if (t->fileName->CmpEntry(sm, exact, caseSensitive) == 0) {
                    found = t;
                    break;
                }
            }
            if (found == nullptr)
                return nullptr;
        }
        bool isDir = found->info != nullptr && found->info->IsDir();
        if ((isDir && wantDir) || (!isDir && wantFile)) {
            return found;
        }
        return nullptr;
    }
    return nullptr;
}

namespace {
int CmpIdNodes(const NameNode* a, const NameNode* b) {
    uint64_t ia = a->Id(), ib = b->Id();
    if (ia != ib)
        return ia < ib ? -1 : 1;
    uint32_t na = a->fileName != nullptr ? a->fileName->nameNo : 0;
    uint32_t nb = b->fileName != nullptr ? b->fileName->nameNo : 0;
    if (na != nb)
        return na < nb ? -1 : 1;
    return 0;
}
}  // namespace

Result NameNode::LinkNode(api::rb_node** root, NameNode* node) {
    api::rb_node* parent = nullptr;
    api::rb_node** slot = root;
    while (*slot != nullptr) {
        parent = *slot;
        int c = CmpIdNodes(node, FromId(*slot));
        if (c == 0)
            return api::kErrInvalid;
        slot = c < 0 ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    node->idLinks.link(parent, slot);
    node->idLinks.insert_color(root);
    return api::kOk;
}

NameNode* NameNode::LookupInode(api::rb_node* root, uint64_t id) {
    api::rb_node* n = root;
    while (n != nullptr) {
        NameNode* v = FromId(n);
        uint64_t vid = v->Id();
        if (vid == id)
            return v;
        n = id < vid ? n->rb_left : n->rb_right;
    }
    return nullptr;
}

// --- Parsed view ------------------------------------------------------------

Result SNodeParsed::Parse() {
    tail = nullptr;
    if (info == nullptr)
        return api::kOk;
    for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next)
        tail = r;
    return api::kOk;
}

Result SNodeParsed::ParseFull() {
    tail = nullptr;
    validSize = nullptr;
    dataRes = nullptr;
    dataExt = nullptr;
    stream = nullptr;
    ea = nullptr;
    ugm = nullptr;
    slink = nullptr;
    rpoint = nullptr;
    secDesc = nullptr;
    objectId = nullptr;
    blockId = nullptr;
    cacheRec = nullptr;
    cacheMap = nullptr;
    cacheVcn = cacheRun = 0;
    if (info == nullptr)
        return api::kOk;
    for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
        tail = r;
        switch (r->type) {
            case FATR_VALID_SIZE:
                validSize = reinterpret_cast<FAttrValidSize*>(r);
                break;
            case FATR_DATA_RES:
                dataRes = reinterpret_cast<FAttrDataRes*>(r);
                break;
            case FATR_DATA_EXT:
                dataExt = reinterpret_cast<FAttrDataExt*>(r);
                break;
            case FATR_STM_RES:
            case FATR_STM_EXT:
                if (stream == nullptr)
                    stream = r;
                break;
            case FATR_EA:
                if (ea == nullptr)
                    ea = reinterpret_cast<FAttrEa*>(r);
                break;
            case FATR_UGM:
                ugm = reinterpret_cast<FAttrUgm*>(r);
                break;
            case FATR_SLINK:
                slink = reinterpret_cast<FAttrSLink*>(r);
                break;
            case FATR_RPOINT:
                rpoint = reinterpret_cast<FAttrRPoint*>(r);
                break;
            case FATR_SECURITY:
                secDesc = reinterpret_cast<FAttrSecurity*>(r)->desc;
                break;
            case FATR_OBJECTID:
                objectId = r;
                break;
            case FATR_BLOCKID:
                if (blockId == nullptr)
                    blockId = reinterpret_cast<FAttrBlockId*>(r);
                break;
            default:
                break;
        }
    }
    return api::kOk;
}

Result SNodeParsed::AddFAttr(SRecordHeader* record) {
    record->next = nullptr;
    if (tail != nullptr) {
        tail->next = record;
    } else if (info != nullptr) {
        if (info->firstAttr == nullptr) {
            info->firstAttr = record;
        } else {
            info->_AddFAttr(record);
        }
    }
    tail = record;
    return api::kOk;
}

Result SNodeParsed::Vcn2Lcn(uint32_t vcn, uint32_t* lcn, uint32_t* length) {
    *lcn = kNoCluster;
    *length = kNoCluster;
    if (dataExt == nullptr)
        return api::kOk;
    SRecordHeader* rec;
    SClusterMap* map;
    uint32_t run, first;
    if (cacheRec != nullptr && cacheMap != nullptr && vcn >= cacheVcn) {
        rec = cacheRec;
        map = cacheMap;
        run = cacheRun;
        first = cacheVcn;
    } else {
        rec = &dataExt->hdr;
        map = &dataExt->map;
        run = 0;
        first = 0;
        cacheRec = rec;
        cacheMap = map;
        cacheRun = 0;
        cacheVcn = 0;
    }
    for (;;) {
        for (; run < map->count; ++run) {
            const SClusterRun r = map->runs[run];
            if (uint64_t{vcn} - first < r.length) {
                uint32_t into = vcn - first;
                *lcn = r.lcn == kNoCluster ? kNoCluster : r.lcn + into;
                *length = r.length - into;
                return api::kOk;
            }
            first += r.length;
            cacheVcn = first;
            cacheRun = run + 1;
        }
        SRecordHeader* nextRec = rec->next;
        if (nextRec == nullptr || nextRec->type != FATR_EXT_NEXT)
            break;
        rec = nextRec;
        map = GetAttrClusterMap(rec);
        run = 0;
        cacheRec = rec;
        cacheMap = map;
        cacheRun = 0;
    }
    *lcn = kNoCluster;
    *length = kNoCluster - (vcn - first);
    cacheRec = &dataExt->hdr;
    cacheMap = nullptr;
    cacheVcn = 0;
    cacheRun = 0;
    return api::kOk;
}

uint64_t SNodeParsed::ValidSize() const {
    if (validSize != nullptr)
        return validSize->validSize;
    return info != nullptr ? info->size : 0;
}

uint64_t SNodeParsed::ValidClusters(uint64_t clusterSize) const {
    if (dataExt == nullptr || clusterSize == 0)
        return 0;
    return (ValidSize() + clusterSize - 1) / clusterSize;
}

// --- Record store -----------------------------------------------------------

SBuffers::~SBuffers() {
    if (m_log != nullptr && m_count != 0) {
        m_log->Trace(8, 4, "~SBuffers num=%d size=%llu", static_cast<int>(m_count),
                     static_cast<unsigned long long>(uint64_t{m_count} * kBufferSize));
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        m_mm->Free(m_entries[i].buffer);
    }
    if (m_mm != nullptr)
        m_mm->Free(m_entries);
}

Result SBuffers::NewBufferElement(bool withBuffer) {
    if (m_count == m_capacity) {
        uint32_t cap = m_capacity == 0 ? 16 : m_capacity * 2;
        auto* entries = static_cast<Entry*>(m_mm->Malloc(sizeof(Entry) * cap, 1u));
        if (entries == nullptr)
            return api::kErrNoMemory;
        if (m_entries != nullptr) {
            std::memcpy(entries, m_entries, sizeof(Entry) * m_count);
            m_mm->Free(m_entries);
        }
        m_entries = entries;
        m_capacity = cap;
    }
    Entry& e = m_entries[m_count];
    e = Entry{};
    if (withBuffer) {
        auto* b = static_cast<uint8_t*>(m_mm->Malloc(kBufferSize, 1u));
        if (b == nullptr)
            return api::kErrNoMemory;
        std::memset(b, 0, kBufferSize);
        Header(b)->size = kBufferSize;
        Header(b)->number = m_count + 1;
        e.buffer = b;
    }
    ++m_count;
    return api::kOk;
}

void* SBuffers::AllocBuffer(uint32_t bytes) {
    if (bytes > kRoom || m_mm == nullptr)
        return nullptr;
    for (uint32_t i = m_count; i-- > 0;) {
        uint8_t* b = m_entries[i].buffer;
        if (b != nullptr && kRoom - Header(b)->used >= bytes) {
            uint8_t* r = b + kHeaderSize + Header(b)->used;
            Header(b)->used += bytes;
            return r;
        }
    }
    if (NewBufferElement(true) != api::kOk)
        return nullptr;
    uint8_t* b = m_entries[m_count - 1].buffer;
    Header(b)->used = bytes;
    return b + kHeaderSize;
}

int SBuffers::FindHolder(const void* pointer, uint32_t size) const {
    auto* p = static_cast<const uint8_t*>(pointer);
    for (uint32_t i = m_count; i-- > 0;) {
        uint8_t* b = m_entries[i].buffer;
        if (b == nullptr)
            continue;
        uint8_t* area = b + kHeaderSize;
        if (p >= area && p + size <= area + Header(b)->used)
            return static_cast<int>(i);
    }
    return -1;
}

void* SBuffers::ReallocBuffer(void* record, uint32_t oldSize, uint32_t newSize) {
    if (newSize <= oldSize)
        return record;
    if (newSize > kRoom)
        return nullptr;
    int holder = FindHolder(record, oldSize);
    if (holder < 0)
        return nullptr;
    uint8_t* b = m_entries[holder].buffer;
    BufferHeader* h = Header(b);
    auto* p = static_cast<uint8_t*>(record);
    const bool last = p + oldSize == b + kHeaderSize + h->used;
    if (last && kRoom - h->used >= newSize - oldSize) {
        h->used += newSize - oldSize;
        return record;
    }
    void* moved = AllocBuffer(newSize);
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, record, oldSize);
    // The space of the last record goes back to its buffer; one in the
    // middle stays (zeroed) so that its neighbours keep their offsets.
    std::memset(record, 0, oldSize);
    if (last)
        h->used -= oldSize;
    return moved;
}

Result SBuffers::CreateBuffer(uint32_t index, uint32_t length, const void* bytes) {
    if (index >= m_capacity) {
        uint32_t cap = 16;
        while (cap <= index)
            cap *= 2;
        auto* entries = static_cast<Entry*>(m_mm->Malloc(sizeof(Entry) * cap, 1u));
        if (entries == nullptr)
            return api::kErrNoMemory;
        std::memset(entries, 0, sizeof(Entry) * cap);
        if (m_entries != nullptr) {
            std::memcpy(entries, m_entries, sizeof(Entry) * m_count);
            m_mm->Free(m_entries);
        }
        m_entries = entries;
        m_capacity = cap;
    }
    if (m_entries[index].buffer == nullptr) {
        m_entries[index].buffer = static_cast<uint8_t*>(m_mm->Malloc(kBufferSize, 1u));
        if (m_entries[index].buffer == nullptr)
            return api::kErrNoMemory;
    }
    if (length > kBufferSize)
        length = kBufferSize;
    uint8_t* b = m_entries[index].buffer;
    std::memcpy(b, bytes, length);
    std::memset(b + length, 0, kBufferSize - length);
    if (m_count < index + 1)
        m_count = index + 1;
    return api::kOk;
}

uint64_t SBuffers::GetIndex(const void* pointer) {
    if (pointer == nullptr || m_count == 0)
        return 0;
    auto* p = static_cast<const uint8_t*>(pointer);
    uint32_t start = m_lastHit < m_count ? m_lastHit : 0;
    for (uint32_t k = 0; k < m_count; ++k) {
        uint32_t i = start + k;
        if (i >= m_count)
            i -= m_count;
        uint8_t* b = m_entries[i].buffer;
        if (b == nullptr)
            continue;
        uint8_t* area = b + kHeaderSize;
        if (p >= area && p < area + Header(b)->used) {
            m_lastHit = i;
            return (uint64_t{Header(b)->number} << 32) + static_cast<uint64_t>(p - area);
        }
    }
    return 0;
}

void* SBuffers::GetPointer(uint64_t index) const {
    if (index <= 0xFFFFFFFFull)
        return nullptr;
    uint64_t number = index >> 32;
    uint32_t offset = static_cast<uint32_t>(index);
    if (number > m_count)
        return nullptr;
    uint8_t* b = m_entries[number - 1].buffer;
    if (b == nullptr || Header(b)->number != number || offset >= Header(b)->used)
        return nullptr;
    return b + kHeaderSize + offset;
}

// --- Object pool ------------------------------------------------------------

SFInfoList::~SFInfoList() {
    if (m_mm == nullptr)
        return;
    for (uint32_t i = 0; i < m_blocks; ++i)
        m_mm->Free(m_dir[i]);
    m_mm->Free(m_dir);
}

SFileInfo* SFInfoList::CreateFInfo(uint64_t id) {
    if (m_mm == nullptr)
        return nullptr;
    if (m_count % kPerBlock == 0) {
        auto* block = static_cast<Block*>(m_mm->Malloc(sizeof(Block), 1u));
        if (block == nullptr)
            return nullptr;
        auto* dir = static_cast<Block**>(m_mm->Malloc(sizeof(Block*) * (m_blocks + 1), 0u));
        if (dir == nullptr) {
            m_mm->Free(block);
            return nullptr;
        }
        std::memset(block, 0, sizeof(Block));
        block->size = kBlockSize;
        block->number = m_blocks + 1;
        block->recordSize = sizeof(SFileInfo);
        block->prev = m_newest;
        if (m_dir != nullptr) {
            std::memcpy(dir, m_dir, sizeof(Block*) * m_blocks);
            m_mm->Free(m_dir);
        }
        dir[m_blocks] = block;
        m_dir = dir;
        ++m_blocks;
        m_newest = block;
    }
    SFileInfo* r = &m_newest->records[m_count % kPerBlock];
    std::memset(r, 0, sizeof(*r));
    r->links = 1;
    r->id = id;
    ++m_count;
    return r;
}

SFileInfo* SFInfoList::FindFInfo(uint64_t id) const {
    if (m_blocks == 0 || m_count == 0)
        return nullptr;
    auto inBlock = [&](uint32_t b) -> uint32_t {
        return b + 1 == m_blocks
                   ? static_cast<uint32_t>(m_count - uint64_t{kPerBlock} * (m_blocks - 1))
                   : kPerBlock;
    };
    uint32_t lo = 0, hi = m_blocks - 1;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        const Block* b = m_dir[mid];
        if (id > b->records[inBlock(mid) - 1].id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const Block* b = m_dir[lo];
    uint32_t n = inBlock(lo);
    uint32_t l = 0, h = n - 1;
    while (l < h) {
        uint32_t m = (l + h) / 2;
        if (b->records[m].id < id) {
            l = m + 1;
        } else {
            h = m;
        }
    }
    return const_cast<SFileInfo*>(&b->records[l]);
}

// --- Node pool --------------------------------------------------------------

NameNode* CNodePool::Alloc() {
    if (m_used == kPerBlock || m_head == nullptr) {
        auto* b = static_cast<Block*>(m_mm->Malloc(sizeof(Block), 1u));
        if (b == nullptr)
            return nullptr;
        std::memset(b, 0, sizeof(Block));
        b->next = m_head;
        if (m_head != nullptr)
            m_head->prev = b;
        m_head = b;
        m_used = 0;
    }
    NameNode* n = &m_head->nodes[m_used++];
    std::memset(n, 0, sizeof(*n));
    return n;
}

void CNodePool::Clear() {
    while (m_head != nullptr) {
        Block* next = m_head->next;
        m_mm->Free(m_head);
        m_head = next;
    }
    m_used = kPerBlock;
}

// --- Free helpers -----------------------------------------------------------

bool IsMultistringEmpty(uint8_t kind, const void* text) {
    if (text == nullptr || kind == 0)
        return true;
    if (kind == 1 || kind == 8 || kind == 16)
        return *static_cast<const uint8_t*>(text) == 0;
    if (kind == 2 || kind == 4)
        return *static_cast<const uint16_t*>(text) == 0;
    return false;
}

void PrintFileTime(uint64_t time, api::ILog* log) {
    if (log == nullptr)
        return;
    // 1601-01-01 to 1980-01-01 in 100-ns units.
    constexpr uint64_t k1980 = 119600064000000000ull;
    uint64_t t = time > k1980 ? time - k1980 : 0;
    uint64_t minutes = t / 600000000ull;
    uint32_t minute = minutes % 60;
    uint32_t hour = (minutes / 60) % 24;
    uint64_t days = minutes / 1440;
    uint32_t year = 1980;
    for (;;) {
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        uint32_t len = leap ? 366 : 365;
        if (days < len)
            break;
        days -= len;
        ++year;
    }
    static const uint8_t kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    uint32_t month = 0;
    for (; month < 12; ++month) {
        uint32_t len = kMonth[month] + (month == 1 && leap ? 1 : 0);
        if (days < len)
            break;
        days -= len;
    }
    log->Trace(16, 6, "%.2d.%.2d.%.4d %.2d:%.2d", static_cast<int>(days + 1),
               static_cast<int>(month + 1), static_cast<int>(year), static_cast<int>(hour),
               static_cast<int>(minute));
}

}  // namespace ite
