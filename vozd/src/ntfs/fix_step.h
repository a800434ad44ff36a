// A volume transaction around one step of a repair with fix: it ends when
// the step succeeded and is abandoned otherwise. Steps stay small enough
// for the driver journal, which makes each whole across a cut.
#pragma once

#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

class NtfsFixStep {
public:
    NtfsFixStep(CFileSystemNtfs* volume, bool fix) : m_Volume(volume) {
        m_Open = fix && volume->StartTransaction() == api::kOk;
    }
    ~NtfsFixStep() {
        if (m_Open)
            (void)m_Volume->AbortTransaction();
    }
    NtfsFixStep(const NtfsFixStep&) = delete;
    NtfsFixStep& operator=(const NtfsFixStep&) = delete;
    // The step's result, or the end's failure.
    api::Result End(api::Result r) {
        if (!m_Open)
            return r;
        m_Open = false;
        if (r != api::kOk) {
            (void)m_Volume->AbortTransaction();
            return r;
        }
        return m_Volume->EndTransaction();
    }

private:
    CFileSystemNtfs* m_Volume;
    bool m_Open = false;
};

}  // namespace VOZD
