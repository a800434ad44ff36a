// An archive of several objects as a tree: the children a disk or complex
// archive refers to, found and opened once and kept in the parent; the
// archives a Windows partition needs beside it to boot.
#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"

uint32_t CArchive::GetChildren(CArchive*** children, uint32_t* count, int) {
    if (children != nullptr) {
        *children = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    return 0;
}

uint32_t CArchive::GetChildrenNum(uint32_t* count) {
    return GetChildren(nullptr, count, 1);
}

uint32_t CArchive::GetChildArchHandle(const imgref_*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::LoadArchive(CArchive*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::ReloadArchive(CArchive*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::ArcOpenPartitionArchive(CArchive**, int, int) {
    return api::kEngBadOpCode;
}

uint32_t CNewArchive::GetChildren(CArchive*** children, uint32_t* count, int mode) {
    return CArchive::GetChildren(children, count, mode);
}

uint8_t* CNewArchive::GetArcPartDependences() {
    return nullptr;
}
