// The system's answers about disks, kept while the disk model is built.
//
// One build asks the IORegistry and DiskArbitration the same questions for
// every disk index it probes and every time a partition's record is filled.
// While a BioLookupScope lives, each answer is asked for once and given
// again; the engine's own mounts, unmounts, renames and locks forget them,
// and so does the end of the outermost scope, so that the next build (and a
// change another process made meanwhile) is seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class BioLookupScope {
public:
    BioLookupScope();
    ~BioLookupScope();
    BioLookupScope(const BioLookupScope&) = delete;
    BioLookupScope& operator=(const BioLookupScope&) = delete;
};

// Forgets every kept answer (a scope stays open).
void BioForgetLookups();

// Held by whatever changes what the system reports (a mount, an unmount, a
// rename, a lock): the answers are forgotten when it begins and when it ends.
struct BioLookupsChange {
    BioLookupsChange() { BioForgetLookups(); }
    ~BioLookupsChange() { BioForgetLookups(); }
    BioLookupsChange(const BioLookupsChange&) = delete;
    BioLookupsChange& operator=(const BioLookupsChange&) = delete;
};

// True while a scope lives.
bool BioLookupsKept();

// Whether the IORegistry holds media of that BSD name ("disk3"): within a
// scope from one listing of the registry's media, else asked on its own.
bool BioMediaExists(const char* bsdName);

// The text answer of `ask` for (kind, device word), kept within a scope;
// an empty answer leaves `out` as it was.
enum class BioLookup { kPartName, kPartMount };
void BioKeptText(BioLookup kind, uint16_t device, char* out, size_t length,
                 const std::function<void(char*, size_t)>& ask);
