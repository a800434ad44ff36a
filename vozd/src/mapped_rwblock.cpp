#include "vozd/src/mapped_rwblock.h"

#include <algorithm>
#include <limits>

namespace VOZD {

template <class T>
api::Result CMappedRWBlock<T>::Init(api::IDeviceRWBlock* device, const api::CRunMapperT<T>* runs,
                                    uint32_t clusterShift) {
    if (clusterShift > kMaxShift)
        return api::kErrInvalid;
    m_pInner = device;
    m_pRuns = runs;
    m_shift = clusterShift;
    return api::kOk;
}

template <class T>
bool CMappedRWBlock<T>::GetMapped(T v, T c, T* cluster, T* length) const {
    *cluster = v;
    *length = c;
    if (c == 0 || m_pRuns == nullptr)
        return true;
    const T last = c - 1 > std::numeric_limits<T>::max() - v ? std::numeric_limits<T>::max()
                                                             : static_cast<T>(v + (c - 1));
    T start, lcn, len;
    if (!m_pRuns->IsMapped(v, last, &start, &lcn, &len))
        return true;  // nothing mapped in the range: unmoved
    if (start != v) {
        *length = static_cast<T>(start - v);  // the gap before the run
        return true;
    }
    *length = std::min(len, c);
    if (lcn != api::CRunMapperT<T>::kHole)
        *cluster = lcn;
    return true;
}

template <class T>
api::Result CMappedRWBlock<T>::ReadWriteMapped(uint64_t offset, void* buffer, size_t bytes,
                                               bool write, uint32_t flags) {
    if (bytes == 0)
        return api::kOk;
    if (m_pInner == nullptr)
        return api::kErrInvalid;
    if (m_pRuns == nullptr) {
        return write ? m_pInner->WriteBytes(offset, buffer, bytes, flags)
                     : m_pInner->ReadBytes(offset, buffer, bytes, flags);
    }
    // Every cluster touched, not only the first, must be a number of the
    // list; a range that wraps is refused before anything moves.
    const uint64_t end = offset + bytes;
    if (end < offset || ((end - 1) >> m_shift) > std::numeric_limits<T>::max())
        return api::kErrInvalid;
    const uint64_t mask = (uint64_t{1} << m_shift) - 1;
    const T lastV = static_cast<T>((end - 1) >> m_shift);
    auto* at = static_cast<uint8_t*>(buffer);
    uint64_t pos = offset;
    while (pos < end) {
        const T v = static_cast<T>(pos >> m_shift);
        T cluster, clusters;
        GetMapped(v, static_cast<T>(lastV - v + 1), &cluster, &clusters);
        const uint64_t within = pos & mask;
        const uint64_t piece =
            std::min((static_cast<uint64_t>(clusters) << m_shift) - within, end - pos);
        const uint64_t device = (static_cast<uint64_t>(cluster) << m_shift) + within;
        const size_t n = static_cast<size_t>(piece);
        const api::Result rc = write ? m_pInner->WriteBytes(device, at, n, flags)
                                     : m_pInner->ReadBytes(device, at, n, flags);
        if (rc != api::kOk)
            return rc;
        // Reads that move nothing and zero-writes come without a buffer.
        if (at != nullptr)
            at += n;
        pos += piece;
    }
    return api::kOk;
}

template class CMappedRWBlock<unsigned int>;

}  // namespace VOZD
