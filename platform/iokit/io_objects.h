// The objects behind IOKit handles: registry entries, iterators and user
// client connections, kept in one process-wide table.
#pragma once

#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "iokit/io_registry.h"
#include "iokit/io_return.h"
#include "iokit/io_user_client.h"

namespace plat::iokit {

using io_handle = uint32_t;

// An entry, holding its registry alive.
struct EntryRef {
    std::shared_ptr<Snapshot> snapshot;
    Entry* entry = nullptr;
};

struct Iterator {
    std::shared_ptr<Snapshot> snapshot;
    std::vector<Entry*> items;
    size_t position = 0;
};

struct Connection {
    std::shared_ptr<UserClient> client;
};

using Object =
    std::variant<std::monostate, EntryRef, std::shared_ptr<Iterator>, std::shared_ptr<Connection>>;

io_handle NewHandle(Object object);
bool Lookup(io_handle handle, Object* out);
const EntryRef* AsEntry(const Object& o);
kern_return_t Release(io_handle handle);
kern_return_t Retain(io_handle handle);
// Runs `f` on the iterator of a handle under the table's lock; false when
// the handle is not an iterator.
bool WithIterator(io_handle handle, const std::function<void(Iterator&)>& f);

}  // namespace plat::iokit
