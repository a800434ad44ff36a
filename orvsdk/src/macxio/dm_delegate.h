// The delegate that waits for one asynchronous DiskManagement operation and
// hands its progress and messages to the caller's callbacks.
#pragma once

#include <cstdint>

#include "bio_live.h"
#include "clock/clock.h"
#include "diskmgmt/diskmgmt.h"

// What run answers when the operation fell silent for longer than its
// limit; DiskManagement's own codes are negative as well.
inline constexpr int32_t kDMDelegateTimedOut = -69899;
// The longest an operation may go without a word before run gives up.
inline constexpr plat::clock::Nanos kDMDelegateSilenceLimit = 10 * 60 * plat::clock::kSecond;

class DMDelegate : public plat::DMAsyncDelegate {
public:
    // initWithPercentCallback:andMessageCallback:andContext:
    DMDelegate(BioPercentCallback percent, BioMessageCallback message, void* context);
    ~DMDelegate() override = default;

    // Turns the current run loop a second at a time until the operation
    // finishes; its main error, or kDMDelegateTimedOut when no word came for
    // the silence limit (the manager must then be done with before the
    // delegate goes).
    int32_t run();
    void setSilenceLimit(plat::clock::Nanos limit) { m_silenceLimit = limit; }

    void dmAsyncStartedForDisk(plat::DADiskRef disk) override;
    void dmAsyncProgressForDisk(plat::DADiskRef disk, bool barberPole, float percent) override;
    void dmAsyncMessageForDisk(plat::DADiskRef disk, plat::CFStringRef string,
                               plat::CFDictionaryRef dictionary) override;
    void dmAsyncFinishedForDisk(plat::DADiskRef disk, int32_t mainError, int32_t detailError,
                                plat::CFDictionaryRef dictionary) override;

    bool done = false;
    int32_t result = 0;

private:
    BioPercentCallback m_percent;
    BioMessageCallback m_message;
    void* m_context;
    plat::clock::Nanos m_lastWord = 0;
    plat::clock::Nanos m_silenceLimit = kDMDelegateSilenceLimit;
};

// DiskManagement's technical text for a code, "---" when the platform lacks
// the function.
const char* _DMUnlocalizedTechnicalErrorString(int32_t code, char* buffer, size_t size);
// The availability answers are kept from the first question until the
// layer stops.
void BIO_ForgetDiskManagementFacts();
