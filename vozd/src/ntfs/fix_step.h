// A volume transaction around one step of a repair with fix: it ends when
// the step succeeded and is abandoned otherwise. Steps stay small enough
// for the driver journal, which makes each whole across a cut.
#pragma once

#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

class NtfsFixStep {
public:
    NtfsFixStep(CFileSystemNtfs* volume, bool fix) : m_volume(volume) {
        m_open = fix && volume->StartTransaction() == api::kOk;
    }
    ~NtfsFixStep() {
        if (m_open)
            (void)m_volume->AbortTransaction();
    }
    NtfsFixStep(const NtfsFixStep&) = delete;
    NtfsFixStep& operator=(const NtfsFixStep&) = delete;
    // The step's result, or the end's failure.
    api::Result End(api::Result r) {
        if (!m_open)
            return r;
        m_open = false;
        if (r != api::kOk) {
            (void)m_volume->AbortTransaction();
            return r;
        }
        return m_volume->EndTransaction();
    }

private:
    CFileSystemNtfs* m_volume;
    bool m_open = false;
};

}  // namespace VOZD
