// The engine's critical-answer entry point: the caller's answers, the
// engine's own in default-answer mode, and the break protocol of question 3.
#include <cstring>

#include "stub1/engine_services.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"
#include "stub1man.h"
#include "zodure/layout_ini.h"

namespace {

int32_t g_defaultCritAns = 0;

uint32_t Word(const int32_t* record, size_t index) {
    uint32_t w = 0;
    std::memcpy(&w, reinterpret_cast<const uint8_t*>(record) + 4 * index, 4);
    return w;
}

int32_t AskCaller(int32_t question, int32_t* record) {
    return ExternCritAns != nullptr ? ExternCritAns(question, record) : 0;
}

int32_t BreakProtocol(int32_t* record) {
    const uint32_t w = record != nullptr ? Word(record, 0) : 0;
    const int disabled = CStubMan::m_bBreakEnable == 0 ? 1 : 0;
    switch (w) {
        case 1:
            return int32_t(CStubMan::stub1AskBreakConfirmation(0, 1, 1));
        case 2:
            return int32_t(CStubMan::stub1AskBreakConfirmation(0, 0, disabled));
        case 4:
            // A cancel request while cancelling is not possible: the caller
            // is told.
            return AskCaller(kCritQuestionBreak, record);
        default:
            return int32_t(CStubMan::stub1AskBreakConfirmation(0, 1, disabled));
    }
}

int32_t DefaultAnswer(int32_t question, int32_t* record) {
    switch (question) {
        case 2:
        case 4:
        case 259:
            return 2;
        case 3:
            return BreakProtocol(record);
        case 6:
        case 32:
        case 256:
        case 257:
        case 270:
        case 271:
        case 281:
        case 284:
        case 285:
        case 286:
        case 290:
        case 291:
        case 292:
        case 293:
            return 0;
        case 34: {
            const uint32_t w = record != nullptr ? Word(record, 0) : 0;
            return w == 3 ? 3 : (w == 2 ? 1 : 0);
        }
        case 258:
            return record != nullptr && Word(record, 0) == 2 ? 1 : 0;
        case 273: {
            if (record == nullptr) {
                return 1;
            }
            const uint32_t style = (Word(record, 2) >> 26) & 0xF;
            return (style == 3 || style >= 7) ? 0 : 1;
        }
        case 276:
            return AskCaller(question, record);
        default:
            return 1;
    }
}

}  // namespace

uint32_t CStubMan::SetCritAns(void* callback) {
    ExternCritAns = reinterpret_cast<CritAnsProc>(callback);
    return 0;
}

uint32_t CStubMan::SetPutStat(void* callback) {
    ExternPutStat = callback;
    return 0;
}

void CStubMan::SetDefaultCritAns(int on) {
    g_defaultCritAns = on;
}

int CStubMan::IsDefaultCritAns() {
    return g_defaultCritAns;
}

uint32_t CStubMan::stub1AskBreakConfirmation(uint32_t code, int confirm, int breakDisabled) {
    if (g_pOperStat == nullptr) {
        return 1;
    }
    return g_pOperStat->AskBreakConfirmation(code, confirm, breakDisabled);
}

int32_t EmptyCritAns(int32_t question, int32_t* record) {
    if (g_defaultCritAns) {
        return DefaultAnswer(question, record);
    }
    switch (question) {
        case 3:
            return BreakProtocol(record);
        case 49: {
            // The master file table's fragments: now in bits 8 and up, planned
            // in bits 0 to 7.
            const uint32_t w = record != nullptr ? Word(record, 0) : 0;
            const uint32_t now = w >> 8;
            const uint32_t planned = w & 0xFF;
            if (now == 0) {
                return 0;
            }
            if (now == 1) {
                CStub1Teletype(0, 1170u);
                return 0;
            }
            if (planned > now) {
                return 0;
            }
            CStub1Teletype(0, 1172u);
            CStub1Teletype(0, 1173u, now);
            CStub1Teletype(0, 1174u, planned);
            return 1;
        }
        case 2: {
            const uint32_t drives = record != nullptr ? Word(record, 0) : 0;
            if (drives != 0) {
                const uint32_t most = CStubMan::GetLayout()->u32(layout::kOffMaxDrivesToShow);
                if (most != 0 && drives >= most) {
                    return 0;
                }
            }
            return AskCaller(question, record);
        }
        default:
            return AskCaller(question, record);
    }
}
