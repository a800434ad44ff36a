// Acts 778, 779, 782 and 783: the recovery environment's boot
// configuration, its size, its detection and its removal.
#include "stub1man.h"
#include "winfix/vsr_bootcfg.h"
#include "winfix/vsr_detect.h"

// The act method adds the commit preparation to the free function of the same purpose. The
// recovery installation also reaches it through its hook, with a null pending action.
uint32_t CStubMan::VSR_Act_InstallConfigBM(void* record, size_t length, _STUBACTION* pending) {
    PrepareStubActForCommit(pending);
    return ::VSR_InstallConfigBM(this, record, length);
}

uint32_t CStubMan::VSR_Act_RestoreFiles(void* record, size_t length, _STUBACTION* pending) {
    PrepareStubActForCommit(pending);
    return ::VSR_RestoreFiles(this, record, length);
}

// This query and the next take no pending action and skip the commit preparation.
uint32_t CStubMan::VSR_Act_GetEnvSize(void* record, size_t length) {
    return ::VSR_GetEnvSize(this, record, length);
}

uint32_t CStubMan::VSR_Act_IsEnvInstalled(void* record, size_t length) {
    return ::VSR_IsEnvInstalled(this, record, length);
}
