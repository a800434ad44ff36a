// The start and stop of the macOS platform layer, once per engine start.
#pragma once

#include <cstdint>

// 0, or 1 when the DiskArbitration session cannot be created.
uint32_t I86Init(uint32_t bufferSectors, uint32_t stackSize);
void I86Close();

// Fills the SIP-protected disk set with the disks of the running system.
// When those cannot be told, every disk is put in the set: a disk that may
// hold the system is never left writable by mistake.
void BIO_FillSipProtectedDrives();
