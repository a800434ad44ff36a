#include "cdb/src/os_wrap.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "cdb/src/cdb_private.h"
#include "cdb/src/os_wrap_private.h"
#include "optical/optical.h"

namespace {

// Atomic because any thread may log while another one starts or stops the layer.
std::atomic<CDB_LOG_PRINTER> g__PLogMessageCall{nullptr};
std::atomic<int> g__INT__IsInitialized{0};

// Only the pointer is kept, so the table must stay valid for as long as it is installed.
std::atomic<const OsWrap_DevicePassThrough*> g_passThrough{nullptr};
// Number of allocations that may still succeed; a negative value means no limit.
std::atomic<int> g_allocationsLeft{-1};

// Marks a device record opened on a stand-in drive, so that a record of a
// test pass-through is never taken for one.
constexpr uint64_t kStandInDrive = 0x4F505449434C4452ull;

// The descriptor is tested as well as the mark, so a record whose drive was closed no longer
// counts.
bool StandInDevice(const _CDB_DEVICE_HANDLE* device) {
    return device && device->word1 == kStandInDrive && device->descriptor >= 0;
}

// An empty variable counts as unset. It is read on each call, so a change takes effect with the
// next device that is opened.
bool SimulatedDrives() {
    const char* root = std::getenv("SIMMAC_ROOT");
    return root != nullptr && *root != '\0';
}

// Events and semaphores: a count under a mutex, waited for on a condition
// variable. Nothing is named, so nothing can be shared or pre-created by
// another process.
struct Counter {
    std::mutex lock;
    std::condition_variable wake;
    unsigned int count = 0;
};

// Gives null for a null record and for one whose counter was destroyed, which callers turn into
// EINVAL. The field must hold null or a Counter made by CreateCounter, as the cast can't tell.
Counter* CounterOf(_CDB_EVENT_HANDLE* event) {
    return event ? static_cast<Counter*>(event->semaphore) : nullptr;
}

int CreateCounter(_CDB_EVENT_HANDLE* event) {
    if (event == nullptr) {
        return EINVAL;
    }
    // The non-throwing form turns a lack of memory into ENOMEM; an exception must not leave
    // through the C interface.
    event->semaphore = new (std::nothrow) Counter;
    return event->semaphore ? 0 : ENOMEM;
}

int DestroyCounter(_CDB_EVENT_HANDLE* event) {
    if (event == nullptr) {
        return EINVAL;
    }
    // Deleting null does nothing, so destroying a record twice gives 0 both times. No thread may
    // still be waiting on the counter, because its mutex and condition variable go with it.
    delete CounterOf(event);
    event->semaphore = nullptr;
    return 0;
}

int WaitCounter(_CDB_EVENT_HANDLE* event) {
    Counter* c = CounterOf(event);
    if (c == nullptr) {
        return EINVAL;
    }
    std::unique_lock<std::mutex> hold(c->lock);
    // The condition is checked under the lock before sleeping and after each wake-up, so a signal
    // sent before the wait isn't lost and a spurious wake-up is ignored.
    c->wake.wait(hold, [c] { return c->count > 0; });
    // Each wait uses up one count. An event's count is at most 1, so one setting lets one waiter
    // through and the event is then unset again.
    --c->count;
    return 0;
}

int OpenFile(_CDB_FILE_HANDLE* file, const char* path, int disposition, int access) {
    if (file == nullptr || path == nullptr) {
        return EINVAL;
    }
    int flags = access | O_CLOEXEC;
    // Disposition 1 opens only a file that exists; any other value creates a missing one. An
    // existing file keeps its content, as no flag here empties it.
    if (disposition != 1) {
        flags |= O_CREAT;
    }
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file->descriptor = -1;
        return errno;
    }
    file->descriptor = fd;
    // The open used the full path; the record keeps what fits, terminated because the last byte
    // stays 0.
    std::memset(file->path, 0, sizeof file->path);
    std::strncpy(file->path, path, sizeof file->path - 1);
    return 0;
}

// Only the exact value 1 grants a mode. With neither set the file is opened for reading, which
// OsWrap_CreateFileW relies on when it passes 0 and 0.
int AccessOf(int read, int write) {
    if (read == 1 && write == 1) {
        return O_RDWR;
    }
    return write == 1 ? O_WRONLY : O_RDONLY;
}

// From host-order 16-bit units into the locale's code set, at most `space`
// bytes of output.
int WideToNarrow(char* destination, size_t space, const unsigned short* source) {
    // No terminator is written, so callers hand in a zeroed buffer and hold back its last byte if
    // they need one.
    if (destination == nullptr || source == nullptr) {
        return EINVAL;
    }
    char codeSet[256];
    int status = GetLocaleName(codeSet, sizeof codeSet);
    if (status != 0) {
        return status;
    }
    iconv_t cd = iconv_open(codeSet, "UTF-16");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int e = errno;
        CDB_LOG("OsWrap_WideStringToString() : iconv_open() failed with status = %d <%s>\n", e,
                std::strerror(e));
        return e;
    }
    char* in = reinterpret_cast<char*>(const_cast<unsigned short*>(source));
    // Bytes, not units, and without the terminator: "AB" gives 4.
    size_t inLeft = OsWrap_WideStringLength(source) * sizeof(unsigned short);
    char* out = destination;
    size_t outLeft = space;
    status = 0;
    // The second call, with no input, writes out whatever closing sequence a stateful code set
    // needs. Either call fails with E2BIG when the space runs out.
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        // Kept before the log and iconv_close, both of which may change errno.
        status = errno;
        // What stands at the output position, within the output space.
        CDB_LOG("OsWrap_WideStringToString() : iconv(%d,<%.*s>,%d) failed with status = %d, %s\n",
                static_cast<int>(inLeft), static_cast<int>(strnlen(out, outLeft)), out,
                static_cast<int>(outLeft), status, std::strerror(status));
    }
    iconv_close(cd);
    return status;
}

// Moves the whole length, again after an interrupt; CDB_SHORT_IO when the
// file ends first.
template <typename Step>
int Whole(unsigned int length, Step step) {
    // The step gets the count moved so far and returns how much more it moved. A read of 10 bytes
    // that yields 4 and then 6 ends with 0; one that yields 4 and then reaches the end gives
    // CDB_SHORT_IO. A length of 0 succeeds without a call to the step.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done < length ? CDB_SHORT_IO : 0;
}

}  // namespace

// Finds the code set that the conversions hand to iconv. The program's own locale comes first,
// then LC_ALL, LC_CTYPE and LANG. On failure codeSet is an empty string, provided it has any room.
int GetLocaleName(char* codeSet, size_t size) {
    if (codeSet == nullptr || size == 0) {
        return EINVAL;
    }
    codeSet[0] = '\0';
    auto usable = [](const char* v) { return v != nullptr && *v != '\0' && std::strcmp(v, "C"); };
    // With a null second argument setlocale only reports the current locale and changes nothing. A
    // program that never set one is in "C", hence the look at the environment.
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    if (!usable(name)) {
        name = std::getenv("LC_ALL");
    }
    if (!usable(name)) {
        name = std::getenv("LC_CTYPE");
    }
    if (!usable(name)) {
        name = std::getenv("LANG");  // taken as it is, even empty or "C"
    }
    if (name == nullptr) {
        return EINVAL;
    }
    // What follows the last dot is the code set, so "en_US.UTF-8" gives "UTF-8". A name without a
    // dot is used whole.
    const char* dot = std::strrchr(name, '.');
    const char* set = dot ? dot + 1 : name;
    // Equal length is refused too, because the terminator needs a byte.
    if (std::strlen(set) >= size) {
        return EINVAL;
    }
    std::strcpy(codeSet, set);
    return 0;
}

// Null removes the table again. Devices already open aren't touched, and their later calls go by
// the table installed at that time.
void OsWrap_SetDevicePassThrough(const OsWrap_DevicePassThrough* passThrough) {
    g_passThrough.store(passThrough);
}

// With 3, the next three allocations succeed and later ones return null until a new value is set.
// A negative value lifts the limit.
void OsWrap_FailAllocationsAfter(int successes) {
    g_allocationsLeft.store(successes);
}

// Reads the count without using it up, and gives -1 when there is no counter. Other threads may
// change it as soon as the lock is released.
int OsWrap_PeekCount(_CDB_EVENT_HANDLE* event) {
    Counter* c = CounterOf(event);
    if (c == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(c->lock);
    return static_cast<int>(c->count);
}

extern "C" {

int OsWrap_Init(CDB_LOG_PRINTER printer) {
    // The printer is stored before the flag, so a thread that sees the layer as initialized also
    // finds its printer. A second call simply replaces the printer.
    g__PLogMessageCall.store(printer);
    g__INT__IsInitialized.store(1);
    return 0;
}

int OsWrap_Done(void) {
    // A thread that fetched the printer just before this may still be calling it, so the printer
    // must stay callable until the other threads have stopped logging.
    g__PLogMessageCall.store(nullptr);
    g__INT__IsInitialized.store(0);
    return 0;
}

int OsWrap_GetIsInitialized(void) {
    return g__INT__IsInitialized.load();
}

void* OsWrap_AllocateMemory(size_t size) {
    int left = g_allocationsLeft.load();
    // A failed exchange reloads left, so two threads can't both take the last permitted
    // allocation. The count stops at 0 and doesn't pass below it, where it would mean no limit.
    while (left >= 0) {
        if (left == 0) {
            return nullptr;
        }
        if (g_allocationsLeft.compare_exchange_weak(left, left - 1)) {
            break;
        }
    }
    // The C library may answer a request for 0 bytes with null, which callers would take for a
    // lack of memory, so one byte is asked for.
    return std::malloc(size == 0 ? 1 : size);
}

void OsWrap_FreeMemory(void* pointer) {
    std::free(pointer);
}

void OsWrap_ZeroMemory(void* buffer, size_t length) {
    if (buffer) {
        std::memset(buffer, 0, length);
    }
}

void OsWrap_FillMemory(void* buffer, size_t length, int value) {
    if (buffer) {
        std::memset(buffer, value, length);
    }
}

void* OsWrap_MoveMemory(void* destination, const void* source, size_t length) {
    return std::memmove(destination, source, length);
}

int OsWrap_CompareMemory(const void* a, const void* b, size_t length) {
    return std::memcmp(a, b, length);
}

// Only the printer: the engine puts the layer's lines into its own log in
// its logs folder. No file at a fixed path is written.
int OsWrap_OutputDebugString(const char* text) {
    // Fetched once, so OsWrap_Done can't put a null between the test and the call. Without a
    // printer the text is dropped and 0 is returned.
    CDB_LOG_PRINTER printer = g__PLogMessageCall.load();
    if (text == nullptr || printer == nullptr) {
        return 0;
    }
    return printer(text);
}

int OsWrap_CreateFile(_CDB_FILE_HANDLE* file, const char* path, int disposition) {
    return OpenFile(file, path, disposition, O_RDONLY);
}

int OsWrap_CreateFileEx(_CDB_FILE_HANDLE* file, const char* path, int disposition, int read,
                        int write) {
    return OpenFile(file, path, disposition, AccessOf(read, write));
}

int OsWrap_CreateFileW(_CDB_FILE_HANDLE* file, const unsigned short* path, int disposition) {
    return OsWrap_CreateFileExW(file, path, disposition, 0, 0);
}

int OsWrap_CreateFileExW(_CDB_FILE_HANDLE* file, const unsigned short* path, int disposition,
                         int read, int write) {
    // 255 bytes of output, so that a path that fits stays terminated.
    char narrow[256] = {};
    int status = WideToNarrow(narrow, sizeof narrow - 1, path);
    if (status != 0) {
        // The conversion failed before OpenFile could set the descriptor, so it is set here and a
        // later OsWrap_DestroyFile finds nothing to close.
        if (file) {
            file->descriptor = -1;
        }
        return status;
    }
    return OpenFile(file, narrow, disposition, AccessOf(read, write));
}

int OsWrap_DestroyFile(_CDB_FILE_HANDLE* file) {
    if (file == nullptr || file->descriptor < 0) {
        return EINVAL;
    }
    int fd = file->descriptor;
    // Cleared before the close, so a second call gets EINVAL and can't close the same number after
    // the system has given it to another file.
    file->descriptor = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

int OsWrap_DeleteFile(const char* path) {
    if (path == nullptr) {
        return EINVAL;
    }
    return ::unlink(path) == 0 ? 0 : errno;
}

int OsWrap_SetFilePointer(_CDB_FILE_HANDLE* file, unsigned int low, unsigned int* high) {
    if (file == nullptr) {
        return EINVAL;
    }
    // The two halves form one offset from the start of the file, and a null high counts as 0. High
    // 1 with low 0 is byte 4294967296.
    uint64_t offset = uint64_t{high ? *high : 0u} << 32 | low;
    // The system's offset is signed, so a larger value would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        return EINVAL;
    }
    return ::lseek(file->descriptor, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int OsWrap_ReadFile(_CDB_FILE_HANDLE* file, void* buffer, unsigned int length) {
    // A null buffer is allowed only when there is nothing to move.
    if (file == nullptr || (buffer == nullptr && length > 0)) {
        return EINVAL;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    return Whole(length,
                 [&](size_t done) { return ::read(file->descriptor, p + done, length - done); });
}

int OsWrap_WriteFile(_CDB_FILE_HANDLE* file, const void* buffer, unsigned int length) {
    if (file == nullptr || (buffer == nullptr && length > 0)) {
        return EINVAL;
    }
    auto* p = static_cast<const unsigned char*>(buffer);
    return Whole(length,
                 [&](size_t done) { return ::write(file->descriptor, p + done, length - done); });
}

int OsWrap_GetFileSize(const char* path, unsigned int blockSize, unsigned int* high,
                       unsigned int* low, unsigned int* blocks) {
    // The block size is a divisor below, so 0 is refused. Each of the three outputs may be null.
    if (path == nullptr || blockSize == 0) {
        return EINVAL;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        return errno;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (high) {
        *high = static_cast<unsigned int>(size >> 32);
    }
    if (low) {
        *low = static_cast<unsigned int>(size);
    }
    // Whole blocks only: 5000 bytes with a block size of 2048 give 2, and the remaining 904 bytes
    // aren't counted.
    if (blocks) {
        *blocks = static_cast<unsigned int>(size / blockSize);
    }
    return 0;
}

int OsWrap_CreateDevice(_CDB_DEVICE_HANDLE* device, int number) {
    if (device == nullptr) {
        return EINVAL;
    }
    device->descriptor = -1;
    device->word1 = 0;
    device->word2 = 0;
    const OsWrap_DevicePassThrough* p = g_passThrough.load();
    if (p && p->create) {
        return p->create(device, number);
    }
    // On a simulated Mac its stand-in drives answer; without one there is
    // no drive at all.
    if (SimulatedDrives()) {
        int handle = -1;
        int status = plat::optical::OpenDrive(number, &handle);
        if (status == 0) {
            device->descriptor = handle;
            device->word1 = kStandInDrive;
        }
        return status;
    }
    return CDB_NO_DEVICE;
}

void OsWrap_ReleaseDevice(_CDB_DEVICE_HANDLE* device) {
    const OsWrap_DevicePassThrough* p = g_passThrough.load();
    if (device && p && p->release) {
        p->release(device);
    }
}

int OsWrap_DestroyDevice(_CDB_DEVICE_HANDLE* device) {
    const OsWrap_DevicePassThrough* p = g_passThrough.load();
    if (StandInDevice(device)) {
        plat::optical::CloseDrive(device->descriptor);
        device->descriptor = -1;
        device->word1 = 0;
        return 0;
    }
    if (device && p && p->destroy) {
        return p->destroy(device);
    }
    return 0;
}

// The stand-in fails every command, whatever the sense length: a command
// that was never sent must not pass for one that succeeded.
int OsWrap_ExecuteCDB(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb, unsigned int cdbLength,
                      unsigned char* sense, unsigned int senseLength, void* data,
                      unsigned int dataLength, unsigned char* initiatorStatus,
                      unsigned char* targetStatus, int direction) {
    const OsWrap_DevicePassThrough* p = g_passThrough.load();
    // Tested first for the same reason as in OsWrap_DestroyDevice: the descriptor means something
    // only to the back end that issued it.
    if (StandInDevice(device)) {
        return plat::optical::ExecuteCommand(device->descriptor, cdb, cdbLength, sense, senseLength,
                                             data, dataLength, initiatorStatus, targetStatus,
                                             direction);
    }
    if (device && p && p->execute) {
        return p->execute(device, cdb, cdbLength, sense, senseLength, data, dataLength,
                          initiatorStatus, targetStatus, direction);
    }
    // Both status bytes read 0 here although nothing was sent, so a caller must go by the return
    // value.
    if (initiatorStatus) {
        *initiatorStatus = 0;
    }
    if (targetStatus) {
        *targetStatus = 0;
    }
    return CDB_INVALID;
}

void* OsWrap_GetAddress(void) {
    return nullptr;
}

int OsWrap_CreateCriticalSection(_CDB_CRITICAL_SECTION* section) {
    // Made with default attributes, so a thread must not enter a section it already holds.
    return section ? pthread_mutex_init(&section->mutex, nullptr) : EINVAL;
}

int OsWrap_DestroyCriticalSection(_CDB_CRITICAL_SECTION* section) {
    return section ? pthread_mutex_destroy(&section->mutex) : EINVAL;
}

int OsWrap_EnterCriticalSection(_CDB_CRITICAL_SECTION* section) {
    return section ? pthread_mutex_lock(&section->mutex) : EINVAL;
}

int OsWrap_LeaveCriticalSection(_CDB_CRITICAL_SECTION* section) {
    return section ? pthread_mutex_unlock(&section->mutex) : EINVAL;
}

int OsWrap_CreateEvent(_CDB_EVENT_HANDLE* event) {
    return CreateCounter(event);
}

int OsWrap_DestroyEvent(_CDB_EVENT_HANDLE* event) {
    return DestroyCounter(event);
}

int OsWrap_SetEvent(_CDB_EVENT_HANDLE* event) {
    Counter* c = CounterOf(event);
    if (c == nullptr) {
        return EINVAL;
    }
    {
        std::lock_guard<std::mutex> hold(c->lock);
        // An event that is already set stays at 1, so two settings before a wait let only one
        // waiter through.
        if (c->count > 0) {
            return 0;
        }
        c->count = 1;
    }
    // Sent after the lock is released, so the woken thread doesn't run straight into a held mutex.
    c->wake.notify_one();
    return 0;
}

int OsWrap_ResetEvent(_CDB_EVENT_HANDLE* event) {
    Counter* c = CounterOf(event);
    if (c == nullptr) {
        return EINVAL;
    }
    std::lock_guard<std::mutex> hold(c->lock);
    // Takes back a setting that nobody has waited for yet; a waiter that already got through isn't
    // affected.
    c->count = 0;
    return 0;
}

int OsWrap_WaitEvent(_CDB_EVENT_HANDLE* event) {
    return WaitCounter(event);
}

int OsWrap_CreateSemaphore(_CDB_EVENT_HANDLE* semaphore) {
    return CreateCounter(semaphore);
}

int OsWrap_DestroySemaphore(_CDB_EVENT_HANDLE* semaphore) {
    return DestroyCounter(semaphore);
}

int OsWrap_SignalSemaphore(_CDB_EVENT_HANDLE* semaphore) {
    Counter* c = CounterOf(semaphore);
    if (c == nullptr) {
        return EINVAL;
    }
    {
        std::lock_guard<std::mutex> hold(c->lock);
        // One more would wrap the count to 0 and lose every pending signal, so the signal is
        // refused and the count kept.
        if (c->count == UINT32_MAX) {
            return EOVERFLOW;
        }
        ++c->count;
    }
    c->wake.notify_one();
    return 0;
}

int OsWrap_WaitSemaphore(_CDB_EVENT_HANDLE* semaphore) {
    return WaitCounter(semaphore);
}

int OsWrap_CreateThread(_CDB_THREAD_HANDLE* thread, CDB_THREAD_START start, void* argument) {
    if (thread == nullptr || start == nullptr) {
        return EINVAL;
    }
    // The field says that a join is still owed, not that the thread is busy. It becomes 1 only
    // after a successful start, so a failed start leaves nothing to join. The new thread may run
    // before it is set and must not depend on it.
    thread->running = 0;
    int status = pthread_create(&thread->thread, nullptr, start, argument);
    if (status == 0) {
        thread->running = 1;
    }
    return status;
}

int OsWrap_JoinThread(_CDB_THREAD_HANDLE* thread) {
    if (thread == nullptr) {
        return EINVAL;
    }
    // A thread that never started or was already joined needs nothing, so repeating the call gives
    // 0. Joining twice through pthread_join would be undefined.
    if (thread->running != 1) {
        return 0;
    }
    int status = pthread_join(thread->thread, nullptr);
    if (status == 0) {
        thread->running = 0;
    }
    return status;
}

uint64_t OsWrap_CurrentThreadId(void) {
    return static_cast<uint64_t>(pthread_self());
}

int OsWrap_Sleep(unsigned int milliseconds) {
    // Split because the nanosecond part must stay below one second: 1500 ms become 1 s and
    // 500000000 ns.
    struct timespec left = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted sleep leaves the remaining time in left, so the repeated call sleeps only for
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

char* OsWrap_StringCopy(char* destination, const char* source) {
    return std::strcpy(destination, source);
}

char* OsWrap_StringSizedCopy(char* destination, const char* source, size_t n) {
    // No terminator is written when the source has n or more characters; a shorter one is padded
    // with zeros up to n.
    return std::strncpy(destination, source, n);
}

int OsWrap_StringCompare(const char* a, const char* b) {
    return std::strcmp(a, b);
}

size_t OsWrap_StringLength(const char* text) {
    return std::strlen(text);
}

char* OsWrap_StringString(const char* text, const char* part) {
    return const_cast<char*>(std::strstr(text, part));
}

char* OsWrap_StringUpRegister(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    for (char* p = text; *p; ++p) {
        // The character functions are undefined for negative values, which a plain char of 0x80 or
        // above can have.
        auto c = static_cast<unsigned char>(*p);
        if (std::islower(c)) {
            *p = static_cast<char>(std::toupper(c));
        }
    }
    return text;
}

unsigned int OsWrap_WideStringLength(const unsigned short* text) {
    // Counts units, not bytes, and takes a null text as empty.
    unsigned int n = 0;
    if (text) {
        while (text[n]) {
            ++n;
        }
    }
    return n;
}

unsigned short* OsWrap_WideStringCopy(unsigned short* destination, const unsigned short* source) {
    if (destination && source) {
        unsigned int i = 0;
        // The test comes after the copy, so the terminator is copied too and an empty source still
        // gives a terminated result.
        do {
            destination[i] = source[i];
        } while (source[i++]);
    }
    return destination;
}

// The destination needs n + 1 units: with n = 3, "ABCDE" becomes "ABC" and a terminator in the
// fourth.
unsigned short* OsWrap_WideStringSizedCopy(unsigned short* destination,
                                           const unsigned short* source, unsigned int n) {
    if (destination && source) {
        unsigned int i = 0;
        for (; i < n && source[i]; ++i) {
            destination[i] = source[i];
        }
        destination[i] = 0;
    }
    return destination;
}

int OsWrap_WideStringCompare(const unsigned short* a, const unsigned short* b) {
    // Null sorts before any string. The first argument is tested first, so two nulls give -1, not
    // 0.
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    for (unsigned int i = 0;; ++i) {
        if (a[i] != b[i]) {
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        }
        if (a[i] == 0) {
            return 0;
        }
    }
}

static unsigned short Swap16(unsigned short u) {
    // 0x0041 becomes 0x4100. The shift happens in int, and the cast drops the bits above 16.
    return static_cast<unsigned short>(u << 8 | u >> 8);
}

unsigned int OsWrap_WideStringReversedCopy(unsigned short* destination,
                                           const unsigned short* source) {
    if (destination == nullptr || source == nullptr) {
        return 0;
    }
    unsigned int i = 0;
    // Swapping can't turn a nonzero unit into 0, so the copy has no early end. The count returned
    // leaves out the terminator.
    for (; source[i]; ++i) {
        destination[i] = Swap16(source[i]);
    }
    destination[i] = 0;
    return i;
}

unsigned int OsWrap_WideStringSizedReversedCopy(unsigned short* destination,
                                                const unsigned short* source, unsigned int n) {
    if (destination == nullptr || source == nullptr) {
        return 0;
    }
    unsigned int i = 0;
    for (; i < n && source[i]; ++i) {
        destination[i] = Swap16(source[i]);
    }
    destination[i] = 0;
    // A result of n + 1 says that the source was longer and was cut. With n = 4, "ABCD" gives 4
    // and "ABCDE" gives 5. The destination needs n + 1 units here as well.
    return source[i] ? n + 1 : i;
}

// Widens and swaps in one pass, so on a little-endian host 'A' is stored as the bytes 00 41, the
// big-endian order. The return value follows OsWrap_WideStringSizedReversedCopy.
unsigned int OsWrap_StringToSizedWideString(unsigned short* destination, const char* source,
                                            unsigned int n) {
    if (destination == nullptr || source == nullptr) {
        return 0;
    }
    unsigned int i = 0;
    for (; i < n && source[i]; ++i) {
        // One unit a byte: a byte of 0x80 or above stands for the Latin-1
        // character of that value.
        destination[i] = Swap16(static_cast<unsigned char>(source[i]));
    }
    destination[i] = 0;
    return source[i] ? n + 1 : i;
}

// Takes the character in host order and stores it swapped. The destination needs n + 1 units; an n
// of 0 or less writes only the terminator.
void OsWrap_FillWideString(unsigned short* destination, unsigned short character, int n) {
    if (destination == nullptr) {
        return;
    }
    int i = 0;
    for (; i < n; ++i) {
        destination[i] = Swap16(character);
    }
    destination[i] = 0;
}

// A blank isn't among the kept characters, so both conversions below turn it into an underscore.
static bool KeptInDString(unsigned int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '.' || c == ';';
}

void OsWrap_WideStringToDString(char* destination, const unsigned short* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    unsigned int i = 0;
    for (; source[i]; ++i) {
        // Kept characters are all ASCII, so the cast loses nothing. Each unit gives one character,
        // so a character stored as a surrogate pair becomes two underscores.
        destination[i] = KeptInDString(source[i]) ? static_cast<char>(source[i]) : '_';
    }
    destination[i] = '\0';
}

void OsWrap_DStringToWideString(unsigned short* destination, const char* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    unsigned int i = 0;
    for (; source[i]; ++i) {
        // Unsigned, so a byte of 0x80 or above doesn't widen to a negative number before the test.
        auto c = static_cast<unsigned char>(source[i]);
        destination[i] = KeptInDString(c) ? c : static_cast<unsigned short>('_');
    }
    destination[i] = 0;
}

int OsWrap_WideStringToString(char* destination, const unsigned short* source) {
    // The destination must offer 256 bytes and be zeroed beforehand, since the conversion adds no
    // terminator.
    return WideToNarrow(destination, 256, source);
}

int OsWrap_StringToWideString(unsigned short* destination, const char* source) {
    if (source == nullptr) {
        return EINVAL;
    }
    char codeSet[256];
    int status = GetLocaleName(codeSet, sizeof codeSet);
    if (status != 0) {
        return status;
    }
    iconv_t cd = iconv_open("UTF-16", codeSet);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return errno;
    }
    unsigned short units[257] = {};  // 514 bytes
    char* in = const_cast<char*>(source);
    size_t inLeft = std::strlen(source);
    char* out = reinterpret_cast<char*>(units);
    // Counted in bytes, so the converter fills at most about half of the units and the zeros after
    // them end the copy below. The byte-order mark and 127 units fit; one unit more fails with
    // E2BIG.
    size_t outLeft = 257;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        status = errno;
    }
    iconv_close(cd);
    if (status != 0) {
        return status;
    }
    // With a null destination the call only tells whether the text can be converted.
    if (destination) {
        // The converter writes a byte-order mark first.
        unsigned int i = 0;
        for (; units[i + 1]; ++i) {
            destination[i] = units[i + 1];
        }
        destination[i] = 0;
    }
    return 0;
}

void OsWrap_FormatGUID(char* destination, size_t length, const char* prefix, unsigned int value) {
    if (destination == nullptr) {
        return;
    }
    std::memset(destination, 0, length);
    char text[512];
    // Joins the prefix, the value and the current second, so prefix "A" and value 26 start with
    // "A-0000001A-". The same prefix and value within one second give the same text.
    std::snprintf(text, sizeof text, "%s-%08X-%08X", prefix ? prefix : "", value,
                  static_cast<unsigned int>(std::time(nullptr)));
    // The destination needs the prefix's length plus 19 bytes; in a smaller one the text is cut
    // and has no terminator.
    std::strncpy(destination, text, length);
}

int OsWrap_GetDiskFreeSpace(const char*, int) {
    return CDB_INVALID;
}

int OsWrap_GetVolumeInformation(void) {
    return 0;
}

}  // extern "C"
