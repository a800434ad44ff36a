#include "dm_delegate.h"

#include <cstdio>
#include <cstdlib>

#include "bio.h"
#include "runloop/runloop.h"
#include "runtime/runtime.h"

using namespace plat;

DMDelegate::DMDelegate(BioPercentCallback percent, BioMessageCallback message, void* context)
    : percent_(percent), message_(message), context_(context) {}

int32_t DMDelegate::run() {
    done = false;
    result = 0;
    lastWord_ = clock::Now();
    while (!done) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
        if (!done && clock::Now() - lastWord_ >= silenceLimit_) {
            result = kDMDelegateTimedOut;
            break;
        }
    }
    return result;
}

void DMDelegate::dmAsyncStartedForDisk(DADiskRef) {
    lastWord_ = clock::Now();
}

void DMDelegate::dmAsyncProgressForDisk(DADiskRef, bool, float percent) {
    lastWord_ = clock::Now();
    if (percent_ && context_) {
        percent_(context_, uint32_t(percent < 0 ? 0 : percent > 100 ? 100 : percent));
    }
}

void DMDelegate::dmAsyncMessageForDisk(DADiskRef, CFStringRef string, CFDictionaryRef) {
    lastWord_ = clock::Now();
    if (message_ && context_ && string) {
        char* text = BioCreateCStringFromCFString(string);
        if (text) {
            message_(context_, text);
        }
        std::free(text);
    }
}

void DMDelegate::dmAsyncFinishedForDisk(DADiskRef, int32_t mainError, int32_t, CFDictionaryRef) {
    done = true;
    result = mainError;
}

const char* _DMUnlocalizedTechnicalErrorString(int32_t code, char* buffer, size_t size) {
    using Fn = CFStringRef (*)(DMErr);
    auto fn = reinterpret_cast<Fn>(plat::dlsym(RTLD_DEFAULT, "DMUnlocalizedTechnicalErrorString"));
    if (!fn || !buffer || size == 0) {
        return "---";
    }
    CFStringRef s = fn(code);
    char* text = s ? BioCreateCStringFromCFString(s) : nullptr;
    std::snprintf(buffer, size, "%s", text && *text ? text : "---");
    std::free(text);
    if (s) {
        CFRelease(s);
    }
    return buffer;
}
