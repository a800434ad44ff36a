#include "ite/inplace_record.h"

namespace ite {

CInPlaceRecord::CInPlaceRecord(api::IMemoryManager* mm, api::ILog* log, api::IMessage* msg)
    : m_mm(mm), m_log(log), m_msg(msg) {}
CInPlaceRecord::~CInPlaceRecord() = default;
Result CInPlaceRecord::Prepare(UFileTree*, const InPlaceJob&) {
    return api::kErrNotSupported;
}
Result CInPlaceRecord::Commit() {
    return api::kErrNotSupported;
}
Result CInPlaceRecord::NoteSwapped(uint64_t, uint64_t, uint64_t) {
    return api::kErrNotSupported;
}
Result CInPlaceRecord::NoteSavedWritten() {
    return api::kErrNotSupported;
}
Result CInPlaceRecord::NotePosition(uint32_t, uint64_t) {
    return api::kErrNotSupported;
}
Result CInPlaceRecord::Finish() {
    return api::kErrNotSupported;
}

Result ITE_RestartInPlaceFs(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*,
                            api::IDeviceRWBlock*) {
    return api::kErrNotSupported;
}

}  // namespace ite
