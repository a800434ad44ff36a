// The restart sector's boot program, assembled from restart_boot.S at build
// time so that the source and the bytes cannot part.
#include "restart_saver.h"

namespace {

const uint8_t s_RestartBootProgram[restart_sector::kBootProgramSize] = {
#include "restart/restart_boot.inc"
};

}  // namespace

const uint8_t* GetRestartBootProgram() {
    return s_RestartBootProgram;
}
