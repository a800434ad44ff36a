#include "kext/tarvex_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "simmac/disk_table.h"

namespace plat::kext {

namespace {

// The driver's single work thread: runs transfers in order and delivers
// their completions.
class WorkLoop {
public:
    static WorkLoop& Get() {
        static WorkLoop loop;
        return loop;
    }

    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

    void Hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        cv_.notify_all();
    }

private:
    WorkLoop() : thread_([this] { Run(); }) {}
    ~WorkLoop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || (!held_ && !jobs_.empty()); });
                if (stop_) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool held_ = false;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

class TarvexUserClient final : public iokit::UserClient,
                               public std::enable_shared_from_this<TarvexUserClient> {
public:
    ~TarvexUserClient() override {
        if (fd_ >= 0) {
            ::close(fd_);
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
        if (!std::memchr(in.name, 0, sizeof in.name) || in.writable > 1) {
            return kIOReturnBadArgument;
        }
        auto dev = simmac::ParseBsdName(in.name);
        if (!dev || dev->raw) {
            return kIOReturnNotFound;
        }
        std::lock_guard lock(mutex_);
        if (closed_) {
            return kIOReturnNotOpen;
        }
        if (fd_ >= 0) {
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
        fd_ = fd;
        offset_ = window->offset;
        length_ = window->length;
        writable_ = writable;
        return kIOReturnSuccess;
    }

    IOReturn CallAsyncScalarMethod(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                   uint64_t*, uint32_t* output_count,
                                   iokit::AsyncCompletion completion) override {
        if (output_count) {
            *output_count = 0;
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
        {
            std::lock_guard lock(mutex_);
            if (closed_ || fd_ < 0) {
                return kIOReturnNotOpen;
            }
            if (write && !writable_) {
                return kIOReturnNotWritable;
            }
            if ((address == 0 && length > 0) || offset > length_ || length > length_ - offset) {
                return kIOReturnBadArgument;
            }
            if (busy_) {
                return kIOReturnBusy;
            }
            busy_ = true;
            fd = fd_;
            base = offset_;
        }
        auto self = shared_from_this();
        WorkLoop::Get().Post(
            [self, fd, write, address, length, offset, base, completion = std::move(completion)] {
                uint64_t done = 0;
                IOReturn result = kIOReturnSuccess;
                char* buf = reinterpret_cast<char*>(uintptr_t(address));
                while (done < length) {
                    off_t at = off_t(base + offset + done);
                    size_t n = size_t(length - done);
                    ssize_t r =
                        write ? ::pwrite(fd, buf + done, n, at) : ::pread(fd, buf + done, n, at);
                    if (r < 0 && errno == EINTR) {
                        continue;
                    }
                    if (r <= 0) {
                        result = kIOReturnIOError;
                        break;
                    }
                    done += uint64_t(r);
                }
                {
                    // Free before the caller hears of it, so it may call again at once.
                    std::lock_guard lock(self->mutex_);
                    self->busy_ = false;
                }
                completion(result, &done, 1);
            });
        return kIOReturnSuccess;
    }

    void Close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
    bool writable_ = false;
    bool busy_ = false;
    bool closed_ = false;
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
    WorkLoop::Get().Hold(true);
}

void ResumeTarvexTransfers() {
    WorkLoop::Get().Hold(false);
}

}  // namespace plat::kext
