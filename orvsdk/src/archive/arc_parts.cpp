// The part objects of an archive, their list and their fragment maps.
#include "archive/arc_parts.h"

#include <cstdlib>
#include <cstring>

ArchPart::ArchPart(CNAFile* file, const imgref_* ref) : m_file(file) {
    SetReference(ref);
}

ArchPart::~ArchPart() {
    DropFile();
    std::free(m_ref);
}

bool ArchPart::SetReference(const imgref_* ref) {
    if (ref == m_ref) {
        return true;
    }
    imgref_* copy = nullptr;
    if (ref != nullptr) {
        // At least a whole head, so that readers of the copy stay inside it.
        const size_t n = ref->length;
        copy = static_cast<imgref_*>(std::calloc(1, n < sizeof(imgref_) ? sizeof(imgref_) : n));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, ref, n);
    }
    std::free(m_ref);
    m_ref = copy;
    return true;
}

void ArchPart::DropFile() {
    if (m_file != nullptr) {
        m_file->CloseFile();
        delete m_file;
        m_file = nullptr;
    }
}

unsigned ArchPart::BucketOf(uint64_t sector) const {
    // A header without a block size gives all ones; such a map has one
    // bucket in use.
    return m_hashShift >= 64 ? 0 : unsigned((sector >> m_hashShift) % kBuckets);
}

void ArchPart::addFragment(const ImgBlock& fragment) {
    auto& bucket = m_buckets[BucketOf(fragment.start)];
    auto at = bucket.begin();
    while (at != bucket.end() && at->start <= fragment.start) {
        ++at;
    }
    bucket.insert(at, fragment);
}

bool ArchPart::seekLine(const ImgBlock** out, unsigned bucket, uint64_t sector,
                        uint64_t count) const {
    *out = nullptr;
    const auto& line = m_buckets[bucket % kBuckets];
    for (size_t i = 0; i < line.size(); ++i) {
        const ImgBlock& e = line[i];
        if (e.end <= sector) {
            continue;
        }
        if (e.start <= sector) {
            // A stand-alone block at 0 gives way to a later block at 0 that
            // is not stand-alone and holds the sector.
            if (e.start == 0 && (e.flags & ImgBlock::kFragStandAlone) != 0 && i + 1 < line.size()) {
                const ImgBlock& n = line[i + 1];
                if (n.start == 0 && (n.flags & ImgBlock::kFragStandAlone) == 0 && n.end > sector) {
                    *out = &n;
                    return true;
                }
            }
            *out = &e;
            return true;
        }
        if (e.start - sector < count) {
            *out = &e;
        }
        return false;
    }
    return false;
}

const ImgBlock* ArchPart::findFragment(uint64_t sector, uint64_t count) const {
    const unsigned here = BucketOf(sector);
    const unsigned order[3] = {here, (here + kBuckets - 1) % kBuckets, (here + 1) % kBuckets};
    const ImgBlock* best = nullptr;
    for (unsigned b : order) {
        const ImgBlock* found = nullptr;
        if (seekLine(&found, b, sector, count)) {
            return found;
        }
        if (found != nullptr && (best == nullptr || found->start < best->start)) {
            best = found;
        }
    }
    return best;
}

void ArchPart::clearFragmentsList() {
    for (auto& bucket : m_buckets) {
        bucket.clear();
    }
}

size_t ArchPart::FragmentCount() const {
    size_t n = 0;
    for (const auto& bucket : m_buckets) {
        n += bucket.size();
    }
    return n;
}

ArchParts::~ArchParts() {
    Clear();
}

void ArchParts::Append(ArchPart* part) {
    part->m_next = nullptr;
    if (m_tail != nullptr) {
        m_tail->m_next = part;
    } else {
        m_head = part;
    }
    m_tail = part;
    ++m_count;
}

void ArchParts::Clear() {
    while (m_head != nullptr) {
        ArchPart* next = m_head->m_next;
        delete m_head;
        m_head = next;
    }
    m_tail = nullptr;
    m_count = 0;
}

bool ArchParts::findFragment(uint64_t sector, uint64_t count, ArchPart** part,
                             ImgBlock* fragment) const {
    ArchPart* bestPart = nullptr;
    const ImgBlock* best = nullptr;
    for (ArchPart* p = m_head; p != nullptr; p = p->m_next) {
        const ImgBlock* f = p->findFragment(sector, count);
        if (f == nullptr) {
            continue;
        }
        if (f->start <= sector) {
            bestPart = p;
            best = f;
            break;
        }
        if (best == nullptr || f->start < best->start) {
            bestPart = p;
            best = f;
        }
    }
    if (best == nullptr) {
        return false;
    }
    if (part != nullptr) {
        *part = bestPart;
    }
    if (fragment != nullptr) {
        *fragment = *best;
    }
    return true;
}

void ArchParts::clearArchParts() {
    for (ArchPart* p = m_head; p != nullptr; p = p->m_next) {
        p->clearFragmentsList();
    }
}

const char* getFileNameFromPath(const char* path) {
    if (path == nullptr || *path == 0) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

uint32_t GetTruncatedReferenceSize(const imgref_* ref) {
    const char* name = imgRef_GetFileName(ref);
    if (name == nullptr) {
        return ref == nullptr ? 0 : ref->length;
    }
    return uint32_t(name + std::strlen(name) + 1 - reinterpret_cast<const char*>(ref));
}

namespace {

// The file layer's "cancelled" (as the Windows code the back-ends share).
constexpr uint32_t kFileCancelled = 995;
constexpr uint32_t kArcCancelled = 0x20091;

uint32_t OpenOnce(ArchPart* part, const char* name, uint32_t access) {
    const uint32_t r = part->m_file->OpenCreateFile(name, kNaOpenExisting, access, 0);
    return r == kFileCancelled ? kArcCancelled : r;
}

// The name with its last component turned by `turn`; false when that
// changes nothing. Bytes above 0x7E are left alone (parts of UTF-8).
template <typename Turn>
bool Recased(const char* name, std::vector<char>* out, Turn turn) {
    out->assign(name, name + std::strlen(name) + 1);
    const size_t from = size_t(getFileNameFromPath(name) - name);
    bool changed = false;
    for (size_t i = from; (*out)[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>((*out)[i]);
        if (c <= 0x7E) {
            const char t = turn(static_cast<char>(c));
            changed |= t != (*out)[i];
            (*out)[i] = t;
        }
    }
    return changed;
}

}  // namespace

uint32_t naOpenFile(ArchPart* part, const char* name, uint32_t access) {
    // Nothing to open is a bad argument, not an opened file.
    if (part == nullptr || name == nullptr || part->m_file == nullptr || *name == 0) {
        return 0x210A6;
    }
    uint32_t r = OpenOnce(part, name, access);
    if (r == 0 || r == kArcCancelled) {
        return r;
    }
    std::vector<char> other;
    if (Recased(name, &other, [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; })) {
        r = OpenOnce(part, other.data(), access);
        if (r == 0 || r == kArcCancelled) {
            return r;
        }
    }
    if (Recased(name, &other, [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; })) {
        r = OpenOnce(part, other.data(), access);
    }
    return r;
}
