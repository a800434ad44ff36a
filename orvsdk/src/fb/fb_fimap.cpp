#include "fb/fb_fimap.h"

#include <cstring>
#include <vector>

#include "fb/fb_fsobject.h"
#include "fb/fbpath.h"

namespace FB {

namespace {

// Bytes of an entry after its name, by kind.
size_t FixedBytes(int kind) {
    return kind == 1 ? 8 : kind == 2 ? 24 : 28;
}

// The longest record: a 5-byte marker and a kind-3 entry with the longest name.
constexpr size_t kMaxRecord = 5 + 4 + kFIMapMaxName + 28;

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Writes the whole record at the current position; a null file only counts.
bool WriteAll(IFile* file, const uint8_t* data, uint32_t length) {
    if (!file) {
        return true;
    }
    uint32_t done = length;
    return file->Write(data, &done, kCurrentPosition) == 0 && done == length;
}

// Reads exactly `length` bytes; the read's own failure code, or
// kFbUnexpected for a short read.
uint32_t ReadAll(IFile* file, uint8_t* data, uint32_t length) {
    uint32_t done = length;
    const uint32_t rc = file->Read(data, &done, kCurrentPosition);
    if (rc != 0) {
        return rc;
    }
    return done == length ? 0 : api::kFbUnexpected;
}

CFIMap* NewLoaded(int kind) {
    switch (kind) {
        case 1:
            return new CFIMap(0);
        case 2:
            return new CFIMap2(0);
        default:
            return new CFIMap3(0);
    }
}

}  // namespace

bool FIMapNameLess::operator()(const String& a, const String& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c < 0 || (c == 0 && a.size() < b.size());
}

CFIMap::CFIMap(uint64_t offset) : m_offset(offset) {}

CFIMap::~CFIMap() = default;
CFIMap2::~CFIMap2() = default;
CFIMap3::~CFIMap3() = default;

CFIMap* CFIMap::newItem(uint64_t offset) const {
    return new CFIMap(offset);
}

CFIMap* CFIMap2::newItem(uint64_t offset) const {
    return new CFIMap2(offset);
}

CSmartPtr<IFIMap> CFIMap::AddItem(const String& name, const uint64_t& offset) {
    CSmartPtr<IFIMap> node(newItem(offset));
    insertInfo(name, node.get());
    return node;
}

CSmartPtr<IFIMap> CFIMap::GetItem(const String& name) {
    CSmartPtr<IFIMap> found = FindItem(name);
    if (found) {
        return found;
    }
    return AddItem(name, 0);
}

CSmartPtr<IFIMap> CFIMap::FindItem(const String& name) {
    const auto it = m_children.find(name);
    return it == m_children.end() ? CSmartPtr<IFIMap>() : it->second;
}

CSmartPtr<IFIMap> CFIMap::FindItemByPath(const String& path) {
    const StringList parts = FBPathGetComponents(FBPathConvertSeparators(path, FB_SEPARATOR_SLASH));
    CSmartPtr<IFIMap> node;
    IFIMap* at = this;
    for (const String& part : parts) {
        if (part.empty()) {
            continue;
        }
        CSmartPtr<IFIMap> next = at->FindItem(part);
        if (!next) {
            // A folder may be stored under its name with the separator.
            next = at->FindItem(FBPathSlashify(part, FB_SEPARATOR_SLASH)).get();
        }
        if (!next) {
            return CSmartPtr<IFIMap>();
        }
        node = next;
        at = node.get();
    }
    return node;
}

CFIMap::Children::iterator CFIMap::cursor() {
    return m_cursorAtStart ? m_children.begin() : m_children.upper_bound(m_cursorName);
}

void CFIMap::Reset() {
    m_cursorAtStart = true;
    m_cursorName.clear();
}

CSmartPtr<IFIMap> CFIMap::GetNext(String& name) {
    for (auto it = cursor(); it != m_children.end(); ++it) {
        m_cursorAtStart = false;
        m_cursorName = it->first;
        if (*it->second->GetOffset() != kFIMapNoRecord) {
            name = it->first;
            return it->second;
        }
    }
    return CSmartPtr<IFIMap>();
}

bool CFIMap::getFirst(String& name, IFIMap*& node) {
    Reset();
    return getNext(name, node);
}

bool CFIMap::getNext(String& name, IFIMap*& node) {
    const auto it = cursor();
    if (it == m_children.end()) {
        node = nullptr;
        return false;
    }
    m_cursorAtStart = false;
    m_cursorName = it->first;
    name = it->first;
    node = it->second.get();
    return true;
}

bool CFIMap::insertInfo(const String& name, IFIMap* node) {
    if (!node || m_children.count(name)) {
        return false;
    }
    m_children.emplace(name, CSmartPtr<IFIMap>(node));
    return true;
}

void CFIMap::SetParms(const uint64_t& offset, const uint64_t& compressedSize, const uint32_t&,
                      const uint32_t& attributes, const uint32_t& descendants) {
    m_offset = offset;
    m_compressedSize = compressedSize;
    m_attributes = attributes;
    m_descendants = descendants;
}

void CFIMap2::SetParms(const uint64_t& offset, const uint64_t& compressedSize,
                       const uint32_t& aclCompressedSize, const uint32_t& attributes,
                       const uint32_t& descendants) {
    CFIMap::SetParms(offset, compressedSize, aclCompressedSize, attributes, descendants);
    m_aclCompressedSize = aclCompressedSize;
}

uint32_t CFIMap::MapSize(bool) {
    return uint32_t(m_children.size());
}

uint64_t CFIMap::Dump(IFile* file, uint32_t* count) {
    return internalDump(file, count, 1);
}
uint32_t CFIMap::Load(IFile* file, uint32_t* count) {
    return internalLoad(file, count, 1);
}
uint64_t CFIMap2::Dump(IFile* file, uint32_t* count) {
    return internalDump(file, count, 2);
}
uint32_t CFIMap2::Load(IFile* file, uint32_t* count) {
    return internalLoad(file, count, 2);
}
uint64_t CFIMap3::Dump(IFile* file, uint32_t* count) {
    return internalDump(file, count, 3);
}
uint32_t CFIMap3::Load(IFile* file, uint32_t* count) {
    return internalLoad(file, count, 3);
}

// Pre-order, children in name order, with an explicit stack: a record per
// node below this one, then a final record that closes the tree.
uint64_t CFIMap::internalDump(IFile* file, uint32_t* count, int kind) {
    if (!count) {
        return api::kFbInvalidPointer;
    }
    struct Frame {
        CFIMap* node;  // null for a node of a foreign class: no children to walk
        Children::iterator next;
        bool done() const { return !node || next == node->m_children.end(); }
    };
    uint8_t record[kMaxRecord];
    uint64_t total = 0;
    uint32_t records = 0;
    bool failed = false;
    auto emit = [&](uint32_t length) {
        if (!WriteAll(file, record, length)) {
            return false;
        }
        total += length;
        ++records;
        return true;
    };

    if (m_children.empty()) {
        record[0] = kFIMapFirstChild;
        failed = !emit(1);
    } else {
        std::vector<Frame> stack{{this, m_children.begin()}};
        uint8_t marker = kFIMapFirstChild;
        uint32_t up = 0;
        for (;;) {
            Frame& top = stack.back();
            const String& name = top.next->first;
            IFIMap* node = top.next->second.get();
            ++top.next;
            if (name.size() > kFIMapMaxName) {
                // Its record would not fit the format's name buffer of a reader.
                failed = true;
                break;
            }
            size_t at = 0;
            record[at++] = marker;
            if (marker == kFIMapAncestorSibling) {
                Put32(record + at, up);
                at += 4;
            }
            Put32(record + at, uint32_t(name.size()));
            at += 4;
            if (!name.empty()) {
                std::memcpy(record + at, name.data(), name.size());
            }
            at += name.size();
            Put64(record + at, *node->GetOffset());
            at += 8;
            if (kind >= 2) {
                Put64(record + at, *node->GetCompressedSize());
                at += 8;
            }
            if (kind == 3) {
                Put32(record + at, *node->GetAclCompressedSize());
                at += 4;
            }
            if (kind >= 2) {
                Put32(record + at, *node->GetAttributes());
                Put32(record + at + 4, *node->GetDescendants());
                at += 8;
            }
            if (!emit(uint32_t(at))) {
                failed = true;
                break;
            }
            const size_t depthBefore = stack.size();
            CFIMap* impl = dynamic_cast<CFIMap*>(node);
            stack.push_back({impl, impl ? impl->m_children.begin() : Children::iterator()});
            if (!stack.back().done()) {
                marker = kFIMapFirstChild;
                continue;
            }
            while (!stack.empty() && stack.back().done()) {
                stack.pop_back();
            }
            up = uint32_t(depthBefore - stack.size());
            if (!stack.empty()) {
                marker = up == 0 ? kFIMapNextSibling : kFIMapAncestorSibling;
                continue;
            }
            record[0] = kFIMapAncestorSibling;
            Put32(record + 1, up);
            failed = !emit(5);
            break;
        }
    }

    *count = records;
    uint8_t trailer[4];
    Put32(trailer, records);
    const bool trailerWritten = WriteAll(file, trailer, 4);
    if (failed) {
        // 0 never matches a measured dump, so the storage cannot take a
        // broken index for a whole one.
        return 0;
    }
    return trailerWritten ? total + 4 : kFIMapDumpFailed;
}

// Reads into a scratch root, so that a refused dump leaves this node as it
// was. Anything a writer cannot produce is refused with kFbCorrupted.
uint32_t CFIMap::internalLoad(IFile* file, uint32_t* count, int kind) {
    if (!count || !file) {
        return api::kFbInvalidPointer;
    }
    const uint32_t expected = *count;
    if (expected == 0) {
        // Every dump ends with a final record.
        return api::kFbCorrupted;
    }
    CFIMap scratch(0);
    std::vector<CFIMap*> stack{&scratch};
    uint32_t records = 0;
    uint32_t rc = 0;
    const size_t fixed = FixedBytes(kind);
    uint8_t entry[kFIMapMaxName + 28];

    while (records < expected) {
        uint8_t head[4];
        if (ReadAll(file, head, 1) != 0) {
            rc = api::kFbUnexpected;
            break;
        }
        const uint8_t marker = head[0];
        uint32_t up = 0;
        if (marker == kFIMapAncestorSibling) {
            if (ReadAll(file, head, 4) != 0) {
                rc = api::kFbUnexpected;
                break;
            }
            up = Get32(head);
            if (up == 0) {
                rc = api::kFbCorrupted;
                break;
            }
        } else if (marker != kFIMapFirstChild && marker != kFIMapNextSibling) {
            rc = api::kFbCorrupted;
            break;
        }
        ++records;
        if (records == expected) {
            // The final record closes every open node, nothing more.
            const bool closes = marker == kFIMapFirstChild ? records == 1
                                                           : marker == kFIMapAncestorSibling &&
                                                                 stack.size() == 1 + size_t(up);
            if (!closes) {
                rc = api::kFbCorrupted;
            }
            break;
        }
        if (ReadAll(file, head, 4) != 0) {
            rc = api::kFbUnexpected;
            break;
        }
        const uint32_t nameLength = Get32(head);
        if (nameLength > kFIMapMaxName) {
            rc = api::kFbCorrupted;
            break;
        }
        if (ReadAll(file, entry, uint32_t(nameLength + fixed)) != 0) {
            rc = api::kFbUnexpected;
            break;
        }
        size_t pops = marker == kFIMapFirstChild    ? 0
                      : marker == kFIMapNextSibling ? 1
                                                    : 1 + size_t(up);
        // The scratch root itself is never closed by an entry's marker.
        if (pops >= stack.size()) {
            rc = api::kFbCorrupted;
            break;
        }
        stack.resize(stack.size() - pops);
        if (stack.size() >= kFIMapMaxDepth) {
            rc = api::kFbCorrupted;
            break;
        }
        const uint8_t* p = entry + nameLength;
        CFIMap* node = NewLoaded(kind);
        CSmartPtr<IFIMap> hold(node);
        node->m_offset = Get64(p);
        if (kind >= 2) {
            node->m_compressedSize = Get64(p + 8);
            size_t at = 16;
            if (kind == 3) {
                node->m_aclCompressedSize = Get32(p + at);
                at += 4;
            }
            node->m_attributes = Get32(p + at);
            node->m_descendants = Get32(p + at + 4);
        }
        const String name(reinterpret_cast<const char*>(entry), nameLength);
        if (!stack.back()->insertInfo(name, node)) {
            // Names are unique within a node.
            rc = api::kFbCorrupted;
            break;
        }
        stack.push_back(node);
    }

    if (rc != 0) {
        *count = records;
        return rc;
    }
    uint8_t trailer[4];
    const uint32_t readRc = ReadAll(file, trailer, 4);
    if (readRc != 0) {
        return readRc;
    }
    *count = records;
    if (Get32(trailer) != records) {
        return api::kFbUnexpected;
    }
    for (auto& child : scratch.m_children) {
        insertInfo(child.first, child.second.get());
    }
    return 0;
}

uint32_t CreateFIMap(int kind, IFIMap** out) {
    switch (kind) {
        case 1:
            return CreateInstance<CFIMap>(IID_IFIMap, reinterpret_cast<void**>(out), uint64_t(0));
        case 2:
            return CreateInstance<CFIMap2>(IID_IFIMap, reinterpret_cast<void**>(out), uint64_t(0));
        case 3:
            return CreateInstance<CFIMap3>(IID_IFIMap, reinterpret_cast<void**>(out), uint64_t(0));
        default:
            if (out) {
                *out = nullptr;
            }
            return out ? api::kFbInvalidArg : api::kFbInvalidPointer;
    }
}

}  // namespace FB
