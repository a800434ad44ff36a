/*
 * Opens a region of a disk image for each connection and moves bytes between it and the caller's
 * memory. The struct call resolves a BSD name to a window of an image file and keeps a descriptor
 * for it; the asynchronous calls check their arguments on the caller's thread, then post a job.
 * One work thread shared by all connections runs the jobs in posting order and calls their
 * completions. A medium must be opened before a transfer or synchronize is accepted, and m_busy
 * admits one such call at a time per connection. The hold switch stops the shared thread, so it
 * affects every connection.
 */
#include "kext/tarvex_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dev/dev.h"
#include "simmac/disk_table.h"

namespace plat::kext {

namespace {

// The driver's single work thread: runs transfers in order and delivers
// their completions.
class WorkLoop {
public:
    static WorkLoop& Get() {
        // Being a function-local static, the thread starts at the first use and is joined when the
        // process exits.
        static WorkLoop loop;
        return loop;
    }

    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_all();
    }

    void Hold(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_held = held;
        }
        m_cv.notify_all();
    }

private:
    WorkLoop() : m_thread([this] { Run(); }) {}
    ~WorkLoop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                // Stopping wins over holding, so the destructor can join a held loop. Jobs still
                // queued then are dropped and their completions never run.
                m_cv.wait(lock, [&] { return m_stop || (!m_held && !m_jobs.empty()); });
                if (m_stop) {
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs without the lock, so that a completion may itself post a job or change the
            // hold.
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_held = false;
    bool m_stop = false;
    std::thread m_thread;  // last: starts once the rest is ready
};

class TarvexUserClient final : public iokit::UserClient,
                               public std::enable_shared_from_this<TarvexUserClient> {
public:
    // Each queued job holds a shared pointer to the client, so the descriptor cannot be closed
    // under a waiting transfer.
    ~TarvexUserClient() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    IOReturn CallStructMethod(uint32_t selector, const void* input, size_t input_size, void*,
                              size_t* output_size) override {
        if (output_size) {
            *output_size = 0;
        }
        if (selector != kTarvexOpenMedia) {
            return kIOReturnUnsupported;
        }
        if (!input || input_size != kTarvexOpenInputSize) {
            return kIOReturnBadArgument;
        }
        TarvexOpenInput in;
        std::memcpy(&in, input, sizeof in);
        // The name is used as a C string below, so its NUL must lie within the 64 bytes.
        if (!std::memchr(in.name, 0, sizeof in.name) || in.writable > 1) {
            return kIOReturnBadArgument;
        }
        auto dev = simmac::ParseBsdName(in.name);
        if (!dev || dev->raw) {
            return kIOReturnNotFound;
        }
        // Held until the fields are set, so that two opens at once cannot both succeed.
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return kIOReturnNotOpen;
        }
        if (m_fd >= 0) {
            return kIOReturnStillOpen;
        }
        int err = 0;
        auto window = simmac::ResolveDevice(*dev, &err, nullptr);
        if (!window) {
            return err == ENOENT ? kIOReturnNotFound : kIOReturnIOError;
        }
        bool writable = in.writable == 1;
        if (writable && !window->writable) {
            return kIOReturnNotWritable;
        }
        int fd = ::open(window->image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) {
            return errno == EACCES || errno == EROFS ? kIOReturnNotPermitted : kIOReturnIOError;
        }
        // Nothing is stored before this point, so a refused open leaves the connection free to try
        // another name.
        m_fd = fd;
        m_image = window->image;
        m_offset = window->offset;
        m_length = window->length;
        m_writable = writable;
        return kIOReturnSuccess;
    }

    IOReturn CallAsyncScalarMethod(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                   uint64_t*, uint32_t* output_count,
                                   iokit::AsyncCompletion completion) override {
        if (output_count) {
            *output_count = 0;
        }
        if (selector == kTarvexSynchronize) {
            return Synchronize(input_count, std::move(completion));
        }
        if (selector != kTarvexRead && selector != kTarvexWrite) {
            return kIOReturnUnsupported;
        }
        if (!input || input_count != 3 || !completion) {
            return kIOReturnBadArgument;
        }
        bool write = selector == kTarvexWrite;
        uint64_t address = input[0], length = input[1], offset = input[2];
        int fd;
        uint64_t base;
        std::string image;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_fd < 0) {
                return kIOReturnNotOpen;
            }
            if (write && !m_writable) {
                return kIOReturnNotWritable;
            }
            // Subtracting after the offset check avoids the overflow that offset + length could
            // have. With m_length 4194304 and offset 4194303, length 1 passes and length 2 is
            // refused. A null address is accepted for length 0 only.
            if ((address == 0 && length > 0) || offset > m_length || length > m_length - offset) {
                return kIOReturnBadArgument;
            }
            if (m_busy) {
                return kIOReturnBusy;
            }
            // Set under the lock that tested it, so only one of two racing callers gets through.
            // The job works on copies of the fields and needs the lock only to clear this flag.
            m_busy = true;
            fd = m_fd;
            base = m_offset;
            image = m_image;
        }
        auto self = shared_from_this();
        WorkLoop::Get().Post([self, fd, write, address, length, offset, base, image,
                              completion = std::move(completion)] {
            uint64_t done = 0;
            IOReturn result = kIOReturnSuccess;
            char* buf = reinterpret_cast<char*>(uintptr_t(address));
            while (done < length) {
                // The caller's offset counts from the window's start: with a base of 1048576,
                // offset 1000 is byte 1049576 of the image.
                off_t at = off_t(base + offset + done);
                size_t n = size_t(length - done);
                ssize_t r = write ? MediumWrite(fd, image.c_str(), buf + done, n, at)
                                  : ::pread(fd, buf + done, n, at);
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                // A short transfer goes round again for the rest. Zero bytes, as when the image
                // ends early, count as an error, and done still reports what was moved before it.
                if (r <= 0) {
                    result = kIOReturnIOError;
                    break;
                }
                done += uint64_t(r);
            }
            {
                // Free before the caller hears of it, so it may call again at once.
                std::lock_guard lock(self->m_mutex);
                self->m_busy = false;
            }
            completion(result, &done, 1);
        });
        return kIOReturnSuccess;
    }

    void Close() override {
        // Refuses later calls only. Jobs already posted still run, and the descriptor stays open
        // until the client is destroyed.
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }

private:
    IOReturn Synchronize(uint32_t input_count, iokit::AsyncCompletion completion) {
        if (input_count != 0 || !completion) {
            return kIOReturnBadArgument;
        }
        int fd;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_fd < 0) {
                return kIOReturnNotOpen;
            }
            if (m_busy) {
                return kIOReturnBusy;
            }
            // Shares the flag with transfers, so a synchronize cannot be posted while a read or
            // write of this connection is outstanding.
            m_busy = true;
            fd = m_fd;
        }
        auto self = shared_from_this();
        WorkLoop::Get().Post([self, fd, completion = std::move(completion)] {
            const IOReturn result =
                MediumSynchronize(fd) == 0 ? kIOReturnSuccess : kIOReturnIOError;
            {
                std::lock_guard lock(self->m_mutex);
                self->m_busy = false;
            }
            completion(result, nullptr, 0);
        });
        return kIOReturnSuccess;
    }

    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_image;
    uint64_t m_offset = 0;
    uint64_t m_length = 0;
    bool m_writable = false;
    bool m_busy = false;
    bool m_closed = false;
};

}  // namespace

std::shared_ptr<iokit::UserClient> OpenTarvexUserClient(uint32_t type, IOReturn* result) {
    if (type != 0) {
        *result = kIOReturnBadArgument;
        return nullptr;
    }
    *result = kIOReturnSuccess;
    return std::make_shared<TarvexUserClient>();
}

void HoldTarvexTransfers() {
    // A job already running finishes; the hold only keeps the next one from being taken.
    WorkLoop::Get().Hold(true);
}

void ResumeTarvexTransfers() {
    WorkLoop::Get().Hold(false);
}

}  // namespace plat::kext
