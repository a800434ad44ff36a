// The engine's archive directory as the virtual-drive archives write their
// rows into it: an adapter over the archive table, handed to the
// registration code when the engine opens its directory and taken back
// when it frees it.
#pragma once

namespace ArchiveDirectory {
class IArchiveTable;
}

// Null takes the adapter away (the registration then writes nothing).
void VDArcDirectory_Set(ArchiveDirectory::IArchiveTable* table);
