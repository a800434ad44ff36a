// Raw and block disk devices of the simulated Mac, called in place of the
// POSIX calls: plat::open("/dev/rdisk0s3", O_RDWR | plat::O_SHLOCK) and so on.
//
// /dev/diskN and /dev/rdiskN open disks/diskN.img; /dev/diskNsM and
// /dev/rdiskNsM open the window of partition M as the image's table gives it
// at open time. Every other path, /dev/null included, goes to the host
// unchanged (but for the places the machine's privacy protection denies), and
// so does every descriptor these calls did not open.
//
// As macOS does:
// - O_SHLOCK and O_EXLOCK take a flock lock on the device node at open; each
//   node (disk0, rdisk0, disk0s2, ...) is its own lock, held by the open file
//   (inherited over fork, released by the last close). With O_NONBLOCK a
//   conflicting lock fails the open with EAGAIN (== EWOULDBLOCK); without it
//   the open waits.
// - Raw nodes (rdisk) move whole blocks only: an offset or length that is not
//   a multiple of the block size fails with EINVAL.
// - fstat of a device gives S_IFCHR (raw) or S_IFBLK and a size of 0: the
//   size of a device comes from ioctl(DKIOCGETBLOCKCOUNT).
// - O_TRUNC does nothing to a device.
// Call these qualified (plat::fstat): with a struct stat argument an
// unqualified call also finds the host's function by argument lookup.
//
// A window never moves bytes outside itself: reads end at its end (a short
// count, then 0) and a write that does not fit wholly fails with ENOSPC and
// writes nothing.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat {

// Lock flags of open(); outside every flag the host's open() knows.
inline constexpr int O_SHLOCK = 0x10000000;
inline constexpr int O_EXLOCK = 0x20000000;

// Disk ioctls. Arguments point to the type named.
inline constexpr unsigned long DKIOCGETBLOCKSIZE = _IOR('d', 1, uint32_t);
inline constexpr unsigned long DKIOCGETBLOCKCOUNT = _IOR('d', 2, uint64_t);
inline constexpr unsigned long DKIOCGETPHYSICALBLOCKSIZE = _IOR('d', 3, uint32_t);
inline constexpr unsigned long DKIOCISWRITABLE = _IOR('d', 4, uint32_t);
inline constexpr unsigned long DKIOCSYNCHRONIZE = _IO('d', 5);

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
// On a device SEEK_END counts from its fstat size, 0, as on macOS.
off_t lseek(int fd, off_t offset, int whence);
int fsync(int fd);
int fstat(int fd, struct ::stat* st);
// Devices that exist answer as fstat does; other device names ENOENT.
int stat(const char* path, struct ::stat* st);
// Devices answer the DKIOC requests above and ENOTTY for others; other
// descriptors go to the host's ioctl.
int ioctl(int fd, unsigned long request, void* arg);

// Extended attributes of a file, with macOS's arguments (position and
// options are not used), kept in the host's "user." namespace. Places the machine's privacy
// protection denies (simmac/privacy.h) fail with EPERM, as open() of them does.
ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position,
                 int options);

// Whether `fd` is a device these calls opened.
bool IsDevice(int fd);

// The image file behind a device these calls opened and the window of it
// the device is (all of a whole disk's image, a partition's window), so that
// a program of the host can be given the same bytes; false for any other
// descriptor.
bool HostObjectOf(int fd, std::string* image, uint64_t* offset, uint64_t* length);

// Power cut: once `writes` more writes to the simulated disks have gone
// through, the next one ends the process at once (_exit with
// kPowerCutExitStatus) before it touches the image, as when the power goes.
// Whole writes only: a write that reached the image is wholly there. 0
// switches the cut off. A process started with SIMMAC_POWER_CUT_AFTER_WRITES
// set to a number has the cut armed from its first write on.
inline constexpr int kPowerCutExitStatus = 86;
void ArmPowerCut(uint64_t writes);
void DisarmPowerCut();
// Counts a write to a host file that the cut must reach as it reaches the
// disks (the job databases' files): it shares their counter and their cut,
// and ends the process before the write when that write is past the
// budget. Such files are not in the drive's write cache: a cut keeps every
// one of their writes that went through, whatever the loss mode.
void CountPowerCutWrite();
// Writes to the simulated disks since the process started.
uint64_t DeviceWriteCount();

// The drive's write cache at a power cut. A write is durable once its disk
// is synchronized: fsync or DKIOCSYNCHRONIZE of any device of that disk
// (whole disk or partition, raw or block) after it; closing a device does
// not flush, and a process that ends without a cut (kill -9 included)
// loses nothing. With kNone the cut keeps every write that went through,
// as before; kAll loses every write not yet durable; kSeeded loses each of
// them with an even chance drawn from `seed` (a cache that wrote some back,
// in its own order), the kept ones landing in their order over the lost.
// Only the cutting process's own writes are taken back. A process started
// with SIMMAC_POWER_CUT_LOSES_UNFLUSHED set to "all" or to a decimal seed
// has that mode from its first write on. While a cut is armed in a losing
// mode each write keeps what it replaced (and, seeded, its own bytes) in a
// spool file beside the disk image until the disk is synchronized; a cut
// whose writes cannot be kept or taken back ends the process with
// kPowerCutExitStatus + 1 instead.
enum class UnflushedLoss { kNone, kAll, kSeeded };
void SetUnflushedLoss(UnflushedLoss mode, uint64_t seed = 0);
// For a driver that moves a disk image's bytes itself (the kernel
// extension's): `image_fd` an open descriptor of the image at `image_path`,
// `at` a byte offset in it. The write counts toward the power cut and
// enters the drive's cache as a device's write does (whole or, past the
// cut, not at all); the synchronize makes that image's writes durable and
// counts as a synchronize request.
ssize_t MediumWrite(int image_fd, const char* image_path, const void* buf, size_t count, off_t at);
int MediumSynchronize(int image_fd);

// Synchronize requests (fsync, DKIOCSYNCHRONIZE) to the simulated disks
// since the process started. A process started with SIMMAC_WRITE_TRACE
// naming a file appends to it "sync N" at each of them and "end N" when it
// exits normally, N the writes so far: where a cut sweep finds its steps.
uint64_t DeviceFlushCount();

}  // namespace plat
