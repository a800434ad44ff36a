// Images of metadata pages the volume read and verified, so that a page
// asked for again under the same reference is not read and checked twice.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace VOZD {

class CmsVerifiedPages1 {
public:
    // Room for this many bytes of images; the least recently used go first.
    explicit CmsVerifiedPages1(uint64_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

    enum Found { kMissing, kVerified, kWritten };
    // Copies the image kept for lcn with this length into buffer. kVerified:
    // it was verified under exactly this reference (checksum blob bytes).
    // kWritten: it is what this volume wrote there, still to be checked
    // against the reference. kMissing: nothing copied.
    Found Find(uint64_t lcn, uint64_t bytes, const void* reference, uint64_t referenceBytes,
               void* buffer);
    // Keeps a copy of an image and the reference it was verified with; no
    // reference (referenceBytes 0) for an image just written.
    void Keep(uint64_t lcn, uint64_t bytes, const void* reference, uint64_t referenceBytes,
              const void* image);
    // Forgets every image overlapping [lcn, lcn + count): those pages were
    // written or discarded.
    void Forget(uint64_t lcn, uint64_t count);
    void Clear();

    uint64_t HeldBytes() const { return m_held; }

    static constexpr uint64_t kDefaultCapacity = uint64_t{64} << 20;

private:
    struct Entry {
        uint64_t Lcn;
        uint64_t Pages;
        std::vector<uint8_t> Reference;
        std::vector<uint8_t> Image;
    };
    using List = std::list<Entry>;

    void Drop(List::iterator it);

    uint64_t m_capacity;
    uint64_t m_held = 0;
    // The longest run an entry covers, so Forget knows how far back to look.
    uint64_t m_longest = 0;
    List m_order;  // most recently used first
    std::unordered_map<uint64_t, List::iterator> m_byLcn;
};

}  // namespace VOZD
