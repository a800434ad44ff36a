#include "dm_delegate.h"

#include <cstdio>
#include <cstdlib>

#include "bio.h"
#include "runloop/runloop.h"
#include "runtime/runtime.h"

using namespace plat;

DMDelegate::DMDelegate(BioPercentCallback percent, BioMessageCallback message, void* context)
    : m_percent(percent), m_message(message), m_context(context) {}

int32_t DMDelegate::run() {
    done = false;
    result = 0;
    m_lastWord = clock::Now();
    while (!done) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
        if (!done && clock::Now() - m_lastWord >= m_silenceLimit) {
            result = kDMDelegateTimedOut;
            break;
        }
    }
    return result;
}

void DMDelegate::dmAsyncStartedForDisk(DADiskRef) {
    m_lastWord = clock::Now();
}

void DMDelegate::dmAsyncProgressForDisk(DADiskRef, bool, float percent) {
    m_lastWord = clock::Now();
    if (m_percent && m_context) {
        m_percent(m_context, uint32_t(percent < 0 ? 0 : percent > 100 ? 100 : percent));
    }
}

void DMDelegate::dmAsyncMessageForDisk(DADiskRef, CFStringRef string, CFDictionaryRef) {
    m_lastWord = clock::Now();
    if (m_message && m_context && string) {
        char* text = BioCreateCStringFromCFString(string);
        if (text) {
            m_message(m_context, text);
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
