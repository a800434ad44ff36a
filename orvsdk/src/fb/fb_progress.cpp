/*
 * Relays the progress, teletype lines and break questions of a run to an operation statistic, and
 * turns enumeration errors into one readable line. The statistic may be null, in which case the
 * calls still succeed but report nothing. Break flags come from two places, the statistic and the
 * sink's own field, and are merged when they are read.
 */
#include "fb/fb_progress.h"

#include "fb/fb_log.h"
#include "runtime/error_text.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

namespace FB {

namespace {

// The messages of a failed enumeration, with the conversions of their
// English texts (a test holds them to the catalogue).
struct EnumErrorMessage {
    uint32_t message;
    const char* conversions;
};
// The conversions must agree in number and kind with the arguments OnEnumError builds: path and
// text, path and reason, text and reason, or the reason alone.
constexpr EnumErrorMessage kPathAndText{909, "s,s"};
constexpr EnumErrorMessage kPathOnly{907, "s,s"};
constexpr EnumErrorMessage kTextOnly{908, "s,s"};
constexpr EnumErrorMessage kNeither{906, "s"};

}  // namespace

// The global is read once, at construction; a statistic installed later is not picked up by this
// sink.
CProgressImpl::CProgressImpl() : m_statistic(g_pOperStat) {}

CProgressImpl::CProgressImpl(COperStatistic* statistic) : m_statistic(statistic) {}

CProgressImpl::~CProgressImpl() = default;

uint32_t CProgressImpl::OnOverallProgress(uint32_t percent, uint32_t, uint32_t) {
    if (m_statistic != nullptr) {
        m_statistic->SetOperPercent(float(percent), nullptr);
    }
    return 0;
}

uint32_t CProgressImpl::OnFileProgress(const String&, uint32_t percent, uint32_t, uint32_t) {
    if (m_statistic != nullptr) {
        // Zero opens the next sub-operation and is not relayed as a percentage.
        if (percent != 0) {
            m_statistic->SetSubOperPercent(float(percent));
        } else {
            m_statistic->SetSubOperation();
        }
    }
    return 0;
}

uint32_t CProgressImpl::OnTeletype(uint8_t, const String& text) {
    if (m_statistic != nullptr) {
        m_statistic->Teletype(text.c_str());
    }
    return 0;
}

uint32_t CProgressImpl::OnEnumError(uint32_t code, const FILE_INFO* info, const String* text) {
    const char* reason = getErrorDescription(int32_t(code));
    if (reason == nullptr || *reason == '\0' || m_statistic == nullptr) {
        return 0;
    }
    const bool hasText = text != nullptr && !text->empty();
    const EnumErrorMessage& m =
        info != nullptr ? (hasText ? kPathAndText : kPathOnly) : (hasText ? kTextOnly : kNeither);
    // Paths and texts may carry a user name and password of a share.
    const String path = info != nullptr ? WithoutCredentials(info->path) : String();
    // LogArg keeps only a pointer into the string, so the cleaned copies must be named variables
    // that live until the line is filled; temporaries would dangle.
    const String detail = hasText ? WithoutCredentials(*text) : String();
    LogArg args[2];
    size_t count = 0;
    if (info != nullptr) {
        args[count++] = LogArg(path);
    } else if (hasText) {
        args[count++] = LogArg(detail);
    }
    // When both path and text are given, the text takes the place of the general reason.
    if (info != nullptr && hasText) {
        args[count++] = LogArg(detail);
    } else {
        args[count++] = LogArg(reason);
    }
    const String line =
        FillCatalogueText(getMessage(int32_t(m.message)), m.conversions, args, count);
    // The line goes in as an argument, since a "%" in a path would otherwise be read as a
    // conversion.
    CStub1Teletype(0, "%s", line.c_str());
    return 0;
}

uint32_t CProgressImpl::OnCopyError(uint32_t, const FILE_INFO*, const FILE_INFO*) {
    return 0;
}

uint32_t CProgressImpl::OnFatalError(uint32_t, const String*, const String*) {
    return 0;
}

uint32_t CProgressImpl::OnGetBreakFlags(uint8_t* flags) {
    if (flags == nullptr) {
        return api::kFbInvalidPointer;
    }
    // Without a statistic only the sink's own flags can be told.
    *flags = uint8_t((m_statistic != nullptr ? m_statistic->GetBreakFlags() : 0) | m_breakFlags);
    return 0;
}

uint32_t CProgressImpl::AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled) {
    // Without a statistic nobody can be asked, and the answer is 0.
    if (m_statistic == nullptr) {
        return 0;
    }
    return m_statistic->AskBreakConfirmation(code, confirm, breakDisabled);
}

uint32_t CProgressImpl::SetBreakFlags(uint8_t flags) {
    // Replaces the sink's own flags; passing 0 does not clear those the statistic reports.
    m_breakFlags = flags;
    return 0;
}

}  // namespace FB
