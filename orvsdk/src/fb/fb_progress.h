// The progress sink of a file-level backup: percents, teletype lines,
// errors and the break question, and the sink the engine's acts attach to
// a run, which relays them to the operation statistic.
#pragma once

#include <cstdint>

#include "fb/fb_info.h"
#include "fb/fb_types.h"
#include "stub1/oper_statistic.h"

namespace FB {

class IProgressSink : public IBaseInterface {
public:
    virtual uint32_t OnOverallProgress(uint32_t percent, uint32_t first, uint32_t second) = 0;
    // Percent 0 starts the file (the next sub-operation).
    virtual uint32_t OnFileProgress(const String& name, uint32_t percent, uint32_t first,
                                    uint32_t second) = 0;
    virtual uint32_t OnTeletype(uint8_t level, const String& text) = 0;
    virtual uint32_t OnEnumError(uint32_t code, const FILE_INFO* info, const String* text) = 0;
    virtual uint32_t OnCopyError(uint32_t code, const FILE_INFO* source,
                                 const FILE_INFO* target) = 0;
    virtual uint32_t OnFatalError(uint32_t code, const String* first, const String* second) = 0;
    // Bit 0x1 asks to confirm a break, 0x2 breaks at once.
    virtual uint32_t OnGetBreakFlags(uint8_t* flags) = 0;
    virtual uint32_t AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled) = 0;
    virtual uint32_t SetBreakFlags(uint8_t flags) = 0;
};

class CProgressImpl : public CFBBaseObject, public IProgressSink {
public:
    // Relays to `statistic` (not owned); the current one by default.
    CProgressImpl();
    explicit CProgressImpl(COperStatistic* statistic);
    ~CProgressImpl() override;

    FB_BEGIN_INTERFACE_MAP(CProgressImpl)
    FB_INTERFACE_ENTRY(IProgressSink)
    FB_END_INTERFACE_MAP()

    uint32_t OnOverallProgress(uint32_t percent, uint32_t first, uint32_t second) override;
    uint32_t OnFileProgress(const String& name, uint32_t percent, uint32_t first,
                            uint32_t second) override;
    uint32_t OnTeletype(uint8_t level, const String& text) override;
    uint32_t OnEnumError(uint32_t code, const FILE_INFO* info, const String* text) override;
    uint32_t OnCopyError(uint32_t code, const FILE_INFO* source, const FILE_INFO* target) override;
    uint32_t OnFatalError(uint32_t code, const String* first, const String* second) override;
    uint32_t OnGetBreakFlags(uint8_t* flags) override;
    uint32_t AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled) override;
    uint32_t SetBreakFlags(uint8_t flags) override;

private:
    COperStatistic* m_statistic;
    uint8_t m_breakFlags = 0;
};

}  // namespace FB
