#include "vsr_files.h"

#include <sys/stat.h>

#include <cstring>

#include "stub_file_info.h"

bool VSR_IsFileExists(CModelRoot*, const _STUB_FILE_INFO* file, bool) {
    if (file == nullptr || file->isVozdPath != 0) {
        return false;
    }
    // The path must end inside its field.
    if (std::memchr(file->path, '\0', sizeof file->path) == nullptr) {
        return false;
    }
    struct stat st {};
    return ::stat(file->path, &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t Reg_PrepareBluescrn() {
    return 0;
}
