// libFuzzer over the property-list readers (XML and binary): any input gives
// a value or null. A value read is written back in both formats and read
// again, so the writers meet every shape the readers accept.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "cf/cf.h"

using namespace plat;

namespace {

void ReadAndWriteBack(CFDataRef data, bool again) {
    CFStringRef error = nullptr;
    CFPropertyListFormat format{};
    CFPropertyListRef list =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format, &error);
    if (error) {
        CFRelease(error);
    }
    if (!list) {
        return;
    }
    for (CFPropertyListFormat out :
         {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        CFStringRef writeError = nullptr;
        CFDataRef written = CFPropertyListCreateData(nullptr, list, out, 0, &writeError);
        if (writeError) {
            CFRelease(writeError);
        }
        if (written) {
            if (again) {
                ReadAndWriteBack(written, false);
            }
            CFRelease(written);
        }
    }
    CFRelease(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    CFDataRef data = CFDataCreate(nullptr, bytes, CFIndex(size));
    ReadAndWriteBack(data, true);
    CFRelease(data);
    return 0;
}
