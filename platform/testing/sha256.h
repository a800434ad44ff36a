// SHA-256 of images for "nothing was written" checks, computed by coreutils'
// sha256sum so that it shares nothing with the code under test. The form
// over a byte range is Sha256Of(file, offset, length) in sample_machine.h.
#pragma once

#include <string>

#include "testing/sample_machine.h"

namespace plat::testing {

// SHA-256 in hex of a whole file, as sha256sum prints it; empty when the
// file cannot be read.
std::string Sha256Of(const std::string& file);

// SHA-256 in hex of a sparse image's contents, reading only its data: the
// digest of the file size and of each 64 KiB block that holds a non-zero
// byte, with its offset. Not the file's sha256sum, but it changes exactly
// when a byte or the size does, and a disk of terabytes made by truncate
// costs only what was written to it. Empty when the file cannot be read.
std::string SparseSha256Of(const std::string& file);
// The same over `length` bytes at `offset` of the file (offsets taken from
// the range's start); empty when the range is not all in the file.
std::string SparseSha256Of(const std::string& file, uint64_t offset, uint64_t length);

}  // namespace plat::testing
