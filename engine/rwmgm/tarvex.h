// Client of the tarvex disk I/O kernel extension: a descriptor-style API over
// its IOKit user client, so that callers can put it in place of open, pread,
// pwrite and close when macOS refuses a plain open of a disk device.
//
// Failures answer -1 with the IOKit code in errno. One transfer may be
// outstanding per descriptor; a second one fails with kIOReturnBusy while
// the first runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "iokit/iokit.h"

extern "C" {

// Opens a BSD disk ("disk2") through the extension; a descriptor >= 0.
int tarvex_open(const char* name, int writable);
// Bytes moved, or -1. They block until the extension completes the transfer
// or the completion time limit passes (errno kIOReturnTimeout).
ssize_t tarvex_read(int fd, void* buffer, size_t length, off_t offset);
ssize_t tarvex_write(int fd, const void* buffer, size_t length, off_t offset);
// 0 once the writes through the descriptor are on the medium (the drive's
// cache emptied), or -1; it blocks as the transfers do.
int tarvex_synchronize(int fd);
// Always 0; an unknown descriptor changes nothing.
int tarvex_close(int fd);
// Whether the extension is loaded; asked anew on every call.
bool tarvex_kext_available(void);
}

namespace tarvex {

inline constexpr char kBundleId[] = "com.veridan-software.tarvex.kext";
inline constexpr char kServiceClass[] = "com_veridan_software_TarvexService";

inline constexpr uint32_t kSelectorOpenMedia = 0;
inline constexpr uint32_t kSelectorRead = 1;
inline constexpr uint32_t kSelectorWrite = 2;
inline constexpr uint32_t kSelectorSynchronize = 3;

inline constexpr plat::IOReturn kIOReturnTimeout = plat::IOReturn(0xE00002D6);

// One user-client connection and the port its completions arrive on.
class connection {
public:
    // The extension's service (its class, published by the bundle we expect),
    // connected, with a notification port; null with *result set on failure.
    static connection* open(plat::IOReturn* result);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Opens the medium; longer names are cut to 63 bytes.
    plat::IOReturn open_media(const char* name, bool writable);

    plat::io_connect_t handle() const { return m_handle; }
    plat::mach_port_t wake_port() const { return plat::IONotificationPortGetMachPort(m_port); }

private:
    connection() = default;

    plat::io_connect_t m_handle = 0;
    plat::IONotificationPortRef m_port = nullptr;
};

// The process-wide table that descriptors index.
class connection_table {
public:
    struct connection_item {
        connection* conn;  // null: a free entry
        int32_t refs;
        uint8_t busy;  // a transfer runs
    };
    static_assert(sizeof(connection_item) == 16);
    static_assert(offsetof(connection_item, refs) == 8);
    static_assert(offsetof(connection_item, busy) == 12);

    // A busy entry held for one transfer; its end releases the entry.
    class connection_ref {
    public:
        connection_ref() = default;
        ~connection_ref() { reset(); }
        connection_ref(const connection_ref&) = delete;
        connection_ref& operator=(const connection_ref&) = delete;

        connection* get() const { return m_conn; }
        void reset();

    private:
        friend class connection_table;
        connection_table* m_table = nullptr;
        int m_index = -1;
        connection* m_conn = nullptr;
    };

    static connection_table& global();

    // Takes the connection with one reference; the index is the descriptor.
    int insert(connection* conn);
    // kIOReturnBadArgument for an index outside the table or a free entry,
    // kIOReturnBusy while a transfer runs on it.
    plat::IOReturn get(int index, connection_ref* out);
    // Drops one reference; the end of a transfer also frees the entry from
    // busy. The last reference of an idle entry destroys its connection.
    void put_fd(int index, bool end_of_transfer);

private:
    void lock();
    void unlock();

    std::atomic_flag m_lock = ATOMIC_FLAG_INIT;
    std::vector<connection_item> m_items;
};

// How long a transfer waits for its completion; tests shorten it.
void set_completion_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds completion_time_limit();

// Completions not yet delivered, those of timed-out transfers included.
size_t pending_completions();

}  // namespace tarvex
