#include "tarvex.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "cf/cf.h"
#include "kext/kext_manager.h"
#include "kext/tarvex_driver.h"

using namespace plat;

namespace tarvex {

namespace {

// Long enough for a slow disk's retries of one 16 MiB piece; a driver that
// never answers must not hang the engine for good.
constexpr std::chrono::milliseconds kDefaultTimeLimit{120'000};

std::atomic<int64_t> g_timeLimitMs{kDefaultTimeLimit.count()};
std::atomic<size_t> g_pending{0};

int Fail(IOReturn code) {
    errno = int(code);
    return -1;
}

bool IsOurBundle(io_service_t service) {
    CFTypeRef id =
        IORegistryEntryCreateCFProperty(service, CFSTR("CFBundleIdentifier"), nullptr, 0);
    bool ours = id && CFGetTypeID(id) == CFStringGetTypeID() &&
                CFEqual(id, CFStringMakeConstant(kBundleId));
    if (id) {
        CFRelease(id);
    }
    return ours;
}

// The first service of the extension's class that the expected bundle
// published: the class name alone could be anyone's.
io_service_t FindService() {
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kServiceClass), &it) !=
        kIOReturnSuccess) {
        return 0;
    }
    io_service_t found = 0;
    while (io_service_t s = IOIteratorNext(it)) {
        if (IsOurBundle(s)) {
            found = s;
            break;
        }
        IOObjectRelease(s);
    }
    IOObjectRelease(it);
    return found;
}

// The state one transfer shares with its completion. The driver moves data
// through our own buffer, never the caller's: after a timed-out wait the
// caller's memory may be gone when the late completion arrives. Whoever of
// the waiter and the completion lets go last frees it; a completion that
// never comes leaves it allocated rather than freed under the driver.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    IOReturn result = kIOReturnSuccess;
    uint64_t value = 0;
    std::atomic<int> refs{2};
    std::unique_ptr<uint8_t[]> data;
};

void Release(Completion* c) {
    if (c->refs.fetch_sub(1) == 1) {
        delete c;
        g_pending.fetch_sub(1);
    }
}

void OnComplete(void* refcon, IOReturn result, void** args, uint32_t count) {
    auto* c = static_cast<Completion*>(refcon);
    {
        std::lock_guard lock(c->mutex);
        c->result = result;
        c->value = count > 0 ? uint64_t(uintptr_t(args[0])) : 0;
        c->done = true;
        c->cv.notify_all();
    }
    Release(c);
}

// Sends one asynchronous call of `selector` for `c` on the connection and
// waits for its completion within the time limit; `c` is released.
IOReturn Call(const connection_table::connection_ref& ref, uint32_t selector, const uint64_t* input,
              uint32_t count, Completion* c) {
    uint64_t reference[kOSAsyncRef64Count] = {};
    reference[kIOAsyncCalloutFuncIndex] = uint64_t(uintptr_t(&OnComplete));
    reference[kIOAsyncCalloutRefconIndex] = uint64_t(uintptr_t(c));
    IOReturn r = IOConnectCallAsyncScalarMethod(
        ref.get()->handle(), selector, ref.get()->wake_port(), reference, kIOAsyncCalloutCount,
        input, count, nullptr, nullptr);
    if (r != kIOReturnSuccess) {
        // No completion will come: drop both shares.
        Release(c);
        Release(c);
        return r;
    }
    std::unique_lock lock(c->mutex);
    if (!c->cv.wait_for(lock, completion_time_limit(), [c] { return c->done; })) {
        lock.unlock();
        Release(c);
        return kIOReturnTimeout;
    }
    return kIOReturnSuccess;
}

ssize_t ReadWrite(int fd, void* buffer, size_t length, off_t offset, bool write) {
    connection_table::connection_ref ref;
    if (IOReturn r = connection_table::global().get(fd, &ref); r != kIOReturnSuccess) {
        return Fail(r);
    }
    if (offset < 0 || (buffer == nullptr && length > 0) ||
        length > size_t(std::numeric_limits<ssize_t>::max())) {
        return Fail(kIOReturnBadArgument);
    }
    auto* c = new (std::nothrow) Completion;
    if (c == nullptr) {
        return Fail(kIOReturnNoMemory);
    }
    c->data.reset(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!c->data) {
        delete c;
        return Fail(kIOReturnNoMemory);
    }
    g_pending.fetch_add(1);
    if (write && length > 0) {
        std::memcpy(c->data.get(), buffer, length);
    }
    const uint64_t input[3] = {uint64_t(uintptr_t(c->data.get())), uint64_t(length),
                               uint64_t(offset)};
    if (IOReturn r = Call(ref, write ? kSelectorWrite : kSelectorRead, input, 3, c);
        r != kIOReturnSuccess) {
        return Fail(r);
    }
    std::unique_lock lock(c->mutex);
    IOReturn result = c->result;
    size_t moved = size_t(std::min<uint64_t>(c->value, length));
    if (result == kIOReturnSuccess && !write && moved > 0) {
        std::memcpy(buffer, c->data.get(), moved);
    }
    lock.unlock();
    Release(c);
    if (result != kIOReturnSuccess) {
        return Fail(result);
    }
    return ssize_t(moved);
}

int Synchronize(int fd) {
    connection_table::connection_ref ref;
    if (IOReturn r = connection_table::global().get(fd, &ref); r != kIOReturnSuccess) {
        return Fail(r);
    }
    auto* c = new (std::nothrow) Completion;
    if (c == nullptr) {
        return Fail(kIOReturnNoMemory);
    }
    g_pending.fetch_add(1);
    if (IOReturn r = Call(ref, kSelectorSynchronize, nullptr, 0, c); r != kIOReturnSuccess) {
        return Fail(r);
    }
    std::unique_lock lock(c->mutex);
    const IOReturn result = c->result;
    lock.unlock();
    Release(c);
    return result != kIOReturnSuccess ? Fail(result) : 0;
}

}  // namespace

// --- connection -------------------------------------------------------------

connection* connection::open(IOReturn* result) {
    IOReturn dummy;
    IOReturn& r = result ? *result : dummy;
    io_service_t service = FindService();
    if (service == 0) {
        r = kIOReturnUnsupported;
        return nullptr;
    }
    std::unique_ptr<connection> c(new (std::nothrow) connection);
    if (!c) {
        IOObjectRelease(service);
        r = kIOReturnNoMemory;
        return nullptr;
    }
    r = IOServiceOpen(service, 0, 0, &c->m_handle);
    IOObjectRelease(service);
    if (r != kIOReturnSuccess) {
        c->m_handle = 0;
        return nullptr;
    }
    if (c->m_handle == 0) {
        r = kIOReturnError;
        return nullptr;
    }
    c->m_port = IONotificationPortCreate(kIOMainPortDefault);
    if (c->m_port == nullptr) {
        r = kIOReturnNoMemory;
        return nullptr;
    }
    r = kIOReturnSuccess;
    return c.release();
}

connection::~connection() {
    if (m_port != nullptr) {
        IONotificationPortDestroy(m_port);
    }
    if (m_handle != 0) {
        IOServiceClose(m_handle);
    }
}

IOReturn connection::open_media(const char* name, bool writable) {
    if (name == nullptr) {
        return kIOReturnBadArgument;
    }
    kext::TarvexOpenInput in{};
    std::strncpy(in.name, name, sizeof in.name - 1);
    in.writable = writable ? 1 : 0;
    size_t outSize = 0;
    return IOConnectCallStructMethod(m_handle, kSelectorOpenMedia, &in, sizeof in, nullptr,
                                     &outSize);
}

// --- connection_table -------------------------------------------------------

void connection_table::connection_ref::reset() {
    if (m_table != nullptr) {
        m_table->put_fd(m_index, true);
    }
    m_table = nullptr;
    m_index = -1;
    m_conn = nullptr;
}

connection_table& connection_table::global() {
    // Never destroyed: connections still open at exit stay with the process.
    static auto* table = new connection_table;
    return *table;
}

void connection_table::lock() {
    while (m_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void connection_table::unlock() {
    m_lock.clear(std::memory_order_release);
}

int connection_table::insert(connection* conn) {
    lock();
    size_t i = 0;
    while (i < m_items.size() && m_items[i].conn != nullptr) {
        ++i;
    }
    if (i == m_items.size()) {
        m_items.push_back({});
    }
    m_items[i] = {conn, 1, 0};
    unlock();
    return int(i);
}

IOReturn connection_table::get(int index, connection_ref* out) {
    out->reset();
    lock();
    IOReturn r = kIOReturnSuccess;
    if (index < 0 || size_t(index) >= m_items.size() || m_items[size_t(index)].conn == nullptr) {
        r = kIOReturnBadArgument;
    } else if (m_items[size_t(index)].busy) {
        r = kIOReturnBusy;
    } else {
        connection_item& item = m_items[size_t(index)];
        ++item.refs;
        item.busy = 1;
        out->m_table = this;
        out->m_index = index;
        out->m_conn = item.conn;
    }
    unlock();
    return r;
}

void connection_table::put_fd(int index, bool end_of_transfer) {
    connection* gone = nullptr;
    lock();
    if (index >= 0 && size_t(index) < m_items.size() && m_items[size_t(index)].conn != nullptr) {
        connection_item& item = m_items[size_t(index)];
        if (item.refs > 0) {
            --item.refs;
        }
        if (end_of_transfer) {
            item.busy = 0;
        }
        if (item.refs == 0 && !item.busy) {
            gone = item.conn;
            item = {};
        }
    }
    unlock();
    // Closing a connection talks to the driver: not under the spin lock.
    delete gone;
}

void set_completion_time_limit(std::chrono::milliseconds limit) {
    g_timeLimitMs.store(limit.count());
}

std::chrono::milliseconds completion_time_limit() {
    return std::chrono::milliseconds(g_timeLimitMs.load());
}

size_t pending_completions() {
    return g_pending.load();
}

}  // namespace tarvex

// --- C API ------------------------------------------------------------------

extern "C" int tarvex_open(const char* name, int writable) {
    if (name == nullptr) {
        return tarvex::Fail(kIOReturnBadArgument);
    }
    IOReturn r = kIOReturnSuccess;
    tarvex::connection* c = tarvex::connection::open(&r);
    if (c == nullptr) {
        return tarvex::Fail(r);
    }
    r = c->open_media(name, writable != 0);
    if (r != kIOReturnSuccess) {
        delete c;
        return tarvex::Fail(r);
    }
    return tarvex::connection_table::global().insert(c);
}

extern "C" ssize_t tarvex_read(int fd, void* buffer, size_t length, off_t offset) {
    return tarvex::ReadWrite(fd, buffer, length, offset, false);
}

extern "C" ssize_t tarvex_write(int fd, const void* buffer, size_t length, off_t offset) {
    return tarvex::ReadWrite(fd, const_cast<void*>(buffer), length, offset, true);
}

extern "C" int tarvex_synchronize(int fd) {
    return tarvex::Synchronize(fd);
}

extern "C" int tarvex_close(int fd) {
    tarvex::connection_table::global().put_fd(fd, false);
    return 0;
}

extern "C" bool tarvex_kext_available(void) {
    static CFArrayRef ids = [] {
        const void* v[] = {CFStringMakeConstant(tarvex::kBundleId)};
        return CFArrayCreate(nullptr, v, 1, &kCFTypeArrayCallBacks);
    }();
    static CFArrayRef keys = [] {
        const void* v[] = {CFSTR("CFBundleIdentifier")};
        return CFArrayCreate(nullptr, v, 1, &kCFTypeArrayCallBacks);
    }();
    CFDictionaryRef info = KextManagerCopyLoadedKextInfo(ids, keys);
    if (info == nullptr) {
        return false;
    }
    bool loaded = CFGetTypeID(info) == CFDictionaryGetTypeID() && CFDictionaryGetCount(info) == 1;
    CFRelease(info);
    return loaded;
}
