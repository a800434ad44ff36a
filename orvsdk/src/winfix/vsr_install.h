// Putting the recovery environment onto a computer from a boot CD image:
// the preparation (act 776), the installation of the prepared files (act
// 777) and the whole installation in one act (act 780), over a model root.
// The engine's manager lends what only it has through the hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CModelRoot;

struct VsrInstallHooks {
    // Writes the pending operations to "restart.log" in the engine's
    // working folder (act 776, reboot scenario); null: the file is taken
    // as it is.
    uint32_t (*formRestartLog)(void* context) = nullptr;
    // Act 779, the last step of act 780; null answers 0.
    uint32_t (*installConfigBM)(void* context, void* record, size_t length) = nullptr;
    void* context = nullptr;
};

// Act 776: checks the record, removes older installations, extracts the
// file table's files from the image into the install folder, writes the
// loader configuration and, in the reboot scenario, moves the restart log
// and the settings beside the environment. In virtual mode only the
// checks run (answer 0).
uint32_t VSR_PrepareFiles(CModelRoot* manager, void* record, size_t length,
                          const VsrInstallHooks* hooks);

// Act 777: moves the prepared loader files to where the boot manager reads
// them (root folders "etc/" and "RI2005/", or the Windows PE layout of the
// root), keeping the first backup of what they replace (".vsr").
uint32_t VSR_InstallFiles(CModelRoot* manager, void* record, size_t length);

// Act 780 without its virtual-mode switch: acts 776, 777 and 779 in a row,
// falling back to Windows PE when the image lacks the Linux files and the
// boot manager's own files are at hand.
uint32_t VSR_InstallRecoveryResource(CModelRoot* manager, void* record, size_t length,
                                     const VsrInstallHooks* hooks);

// The loader configuration's text (its 16 closing zero bytes included)
// for the scenario, the entries wanted and the four name slots.
std::string VSR_LoaderConfig(uint32_t scenario, bool withLinux, bool withDos,
                             const std::string slots[4]);
