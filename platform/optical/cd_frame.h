// The drive's side of raw CD blocks: addresses, the scrambler, the error
// detection and correction bytes of a Mode 1 block and the Q sub-channel, as
// ECMA-130 lays them out. The stand-in drive builds raw blocks of pressed
// data discs with these and undoes the host's scrambling of raw writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::optical {

inline constexpr size_t kRawBlock = 2352;
inline constexpr size_t kSubBlock = 96;
inline constexpr size_t kUserBlock = 2048;

uint8_t ToBcd(int n);
int FromBcd(uint8_t b);
// Disc time of a logical address (program area from 0, lead-in below -150
// written as 90:00:00 and on) as minutes, seconds, frames in binary; false
// outside the times a disc has.
bool AddressToMsf(int lba, uint8_t msf[3]);
int MsfToAddress(int minute, int second, int frame);

// XORs bytes 12 to 2351 with the ECMA-130 scrambling sequence; twice
// restores the block.
void Scramble(uint8_t* block);
bool HasSync(const uint8_t* block);

// EDC of ECMA-130: CRC-32 over `size` bytes, least significant bit first.
uint32_t Edc(const uint8_t* data, size_t size);
// Fills the P and Q parity (bytes 2076 to 2351) of a block whose bytes 12 to
// 2075 are set.
void FillParity(uint8_t* block);
// A whole Mode 1 block: sync, header, the 2048 bytes, EDC, zeros, parity.
void MakeMode1(uint8_t* block, int lba, const uint8_t* user);
// True when sync, header address, EDC and both parities check.
bool CheckMode1(const uint8_t* block, int lba);

// The Q sub-channel of a position: control, ADR 1, track, index, time
// within the track (counting down in a pre-gap), absolute time, and its
// CRC (bytes 10 and 11). `relative` is negative in a pre-gap.
void MakeQ(uint8_t q[12], uint8_t control, int track, int index, int relative, int lba);
uint16_t QCrc(const uint8_t* q10);
// The 96 interleaved P-W bytes: P set in a pre-gap, Q from `q`, R-W zero.
void InterleavePW(uint8_t out[96], const uint8_t q[12], bool pause);
// Q back out of 96 interleaved bytes.
void ExtractQ(const uint8_t pw[96], uint8_t q[12]);

}  // namespace plat::optical
