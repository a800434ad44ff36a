// The stand-in tools of simmac_tool, one entry per tool: each takes the
// tool's argv and answers its exit status.
#pragma once

#include <cstdint>
#include <string>

namespace plat::standin {

int Diskutil(int argc, char** argv);
int Bless(int argc, char** argv);
int Gpt(int argc, char** argv);
int Fdisk(int argc, char** argv);
int Dmesg(int argc, char** argv);
int Log(int argc, char** argv);
int Csrutil(int argc, char** argv);
int Kextstat(int argc, char** argv);
int Ioreg(int argc, char** argv);
int Mount(int argc, char** argv);
int SystemProfiler(int argc, char** argv);
int StartupDisk(int argc, char** argv);
int Hdiutil(int argc, char** argv);
int Asr(int argc, char** argv);

// "2.7 GB", "209.7 MB": decimal units with one decimal, as disk tools show
// sizes.
std::string HumanSize(uint64_t bytes);
// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads `length` bytes at `offset` of a host file; false when it cannot.
bool ReadBytes(const std::string& file, uint64_t offset, void* buffer, size_t length);

}  // namespace plat::standin
