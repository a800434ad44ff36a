// The name tables of the logs and the script writer: act texts (from the
// act catalogue) and act parameter names, each sorted by code, looked up by
// the row search and translated. The file-system and archive names are the
// model's (stub1/type_names.h).
#include <cstddef>
#include <iterator>

#include "act_catalogue.h"
#include "name_tables.h"
#include "runtime/error_text.h"
#include "zodure/message_index.h"
#include "zodure/zodure.h"

namespace {

constexpr MessageRow kActCodeParams[] = {
    {0x0, "operation source"},
    {0x1, "operaton target"},
    {0x2, "disk number"},
    {0x3, "partition number"},
    {0x4, "start sector"},
    {0x5, "size in sectors"},
    {0x6, "end sector"},
    {0x7, "volume label"},
    {0x8, "extended"},
    {0x9, "bootable"},
    {0xA, "hidden"},
    {0xB, "filesystem type"},
    {0xC, "move partition"},
    {0xD, "autoresize partition"},
    {0xE, "test for bad blocks"},
    {0xF, "verify"},
    {0x10, "begin sector"},
    {0x11, "new start sector"},
    {0x12, "new size in sectors"},
    {0x13, "new volume label"},
    {0x14, "fat count"},
    {0x15, "reserved sectors"},
    {0x16, "root entries"},
    {0x17, "cluster size"},
    {0x18, "use backup haven"},
    {0x19, "number of boot sectors"},
    {0x1A, "serial number"},
    {0x1B, "burn speed"},
    {0x1C, "one to one copy"},
    {0x1D, "backup MBR"},
    {0x1E, "backup 1st track"},
    {0x1F, "autoname files"},
    {0x20, "compression level"},
    {0x21, "split size"},
    {0x22, "encripted archive"},
    {0x23, "incremental"},
    {0x24, "dont use tempfiles"},
    {0x25, "sign archive"},
    {0x26, "burn entire disk"},
    {0x27, "archive is compressed"},
    {0x28, "archive is splitted"},
    {0x29, "wipe free space"},
    {0x2A, "wipe algorithm"},
    {0x2B, "verification accuracy"},
    {0x2C, "wipe used space"},
    {0x2D, "free unused space"},
    {0x2E, "move left"},
    {0x2F, "move right"},
    {0x30, "directory name"},
    {0x31, "old version"},
    {0x32, "new version"},
    {0x33, "primary partition no."},
    {0x34, "disk is dynamic"},
    {0x35, "disk guid"},
    {0x36, "partition is primary"},
    {0x37, "disk letter"},
    {0x38, "partition is free space"},
    {0x39, "archive name"},
    {0x3A, "burner"},
    {0x3B, "archive type"},
    {0x3C, "used size (in sectors)"},
    {0x3D, "base archive name"},
    {0x3E, "exclude partition"},
    {0x3F, "exclude partition"},
    {0x40, "archive path"},
    {0x41, "archive label"},
    {0x42, "raw policy"},
    {0x43, "process priority"},
    {0x44, "pin"},
    {0x45, "scenario"},
    {0x46, "vm name"},
    {0x47, "vm path"},
    {0x48, "method"},
    {0x49, "items count"},
    {-1, ""},
};
static_assert(std::size(kActCodeParams) == 75);

// An act's text from its row in the act catalogue; "" for none.
const char* ActText(uint32_t code) {
    const ActRow* row = FindActRow(int32_t(code));
    return row != nullptr && row->text != nullptr ? row->text : "";
}

}  // namespace

extern "C" const char* getActCodeComment(uint32_t code) {
    const char* text = ActText(code);
    return *text != '\0' ? getTranslationForStaticString(text) : "";
}

const char* GetActCodeTextNonLocalized(uint32_t code) {
    const char* text = ActText(code);
    while (*text == '\a') {
        ++text;
    }
    return text;
}

extern "C" const char* getActParamComment(uint32_t id) {
    return TranslatedRow(kActCodeParams, std::size(kActCodeParams), id);
}
