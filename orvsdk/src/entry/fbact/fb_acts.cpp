// The file-level backup acts 560 to 566, the bag readers of the act logger
// and the script writer, the store of a backup act inside a step, and the
// file-level part of the archive deletion act.
#include "entry/fbact/fb_acts.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/fb_script_testing.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "fb/fb_bag.h"
#include "fb/fb_rwblock.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr uint32_t kBadParam = api::kEngBadParam;

fb_script_testing::ParamsSource g_paramsSource = nullptr;

// A bag pointer given inside a step: 8 bytes.
FB::IPropertyBag* BagOfPointerRecord(const void* record, size_t length) {
    if (record == nullptr || length != 8) {
        return nullptr;
    }
    uint64_t p = 0;
    std::memcpy(&p, record, 8);
    return reinterpret_cast<FB::IPropertyBag*>(uintptr_t(p));
}

}  // namespace

namespace fb_script_testing {
void setParamsSource(ParamsSource source) {
    g_paramsSource = source;
}
}  // namespace fb_script_testing

void FBActsPrepare() {}

uint32_t CStubMan::GetPropertyBagFromStream(const void* record, size_t length,
                                            FB::IPropertyBag** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (record == nullptr || length > UINT32_MAX) {
        return api::kFbInvalidArg;
    }
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = FB::CreatePropertyBag(&bag); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
        return r;
    }
    if (uint32_t r = serial->LoadFromStream(static_cast<const uint8_t*>(record), uint32_t(length));
        r != 0) {
        return r;
    }
    *out = bag.Detach();
    return 0;
}

uint32_t CStubMan::GetFBParamsForScript(const void* record, size_t length, char** text) {
    if (text == nullptr) {
        return kBadParam;
    }
    *text = nullptr;
    if (g_paramsSource != nullptr) {
        return g_paramsSource(record, length, text);
    }
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = GetPropertyBagFromStream(record, length, &bag); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
        return r;
    }
    char* saved = nullptr;
    if (uint32_t r = serial->SaveToTextStream(&saved); r != 0) {
        return r;
    }
    // The text holds passwords only enciphered; the copy is the caller's
    // to free with free().
    *text = strdup(saved);
    serial->FreeStream(saved);
    return *text != nullptr ? 0 : api::kEngNoMemory;
}

uint32_t CStubMan::SerializeFBInfo(_STUBACTION* pending) {
    if (pending == nullptr) {
        return kBadParam;
    }
    FB::IPropertyBag* bag = BagOfPointerRecord(pending->params, size_t(pending->paramsLength));
    if (bag == nullptr) {
        return kBadParam;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (serial.QueryFrom(bag, FB::IID_ISerial) != 0) {
        return kBadParam;
    }
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    if (serial->SaveToStream(&stream, &streamLength) != 0 || stream == nullptr) {
        return api::kEngNoMemory;
    }
    auto* copy = new (std::nothrow) uint8_t[streamLength != 0 ? streamLength : 1];
    if (copy == nullptr) {
        serial->FreeStream(stream);
        return api::kEngNoMemory;
    }
    std::memcpy(copy, stream, streamLength);
    serial->FreeStream(stream);
    DeleteStubAct(pending->actCode, pending->params);
    pending->params = copy;
    pending->paramsLength = streamLength;
    return 0;
}

uint32_t CStubMan::ActFBCodes(int32_t code, void* record, size_t length) {
    switch (code) {
        case 560: {
            if (record == nullptr || length != kFBCreateBagRecordSize) {
                return kBadParam;
            }
            FB::IPropertyBag* bag = nullptr;
            const uint32_t r = FB::CreatePropertyBag(&bag);
            const uint64_t p = uint64_t(uintptr_t(bag));
            std::memcpy(record, &p, sizeof p);
            return r;
        }
        case 561:
            return DoFileBackup(record, length);
        case 562:
            return DoFileRestore(record, length);
        case 563: {
            if (record == nullptr || length != kFBHolderRecordSize) {
                return kBadParam;
            }
            const uint32_t r = GetFBInfo(static_cast<FB::FB_ARCH_INFOHOLDER*>(record));
            return r == api::kFbPasswordProtected ? kArcErrWrongPassword : r;
        }
        case 564: {
            if (record == nullptr || length != kFBHolderRecordSize) {
                return kBadParam;
            }
            auto* holder = static_cast<FB::FB_ARCH_INFOHOLDER*>(record);
            if ((holder->flags & (FB::kFBHolderInfo | FB::kFBHolderEmpty)) != 0) {
                FB::FreeFBArchInfo(static_cast<FB::FB_ARCH_INFO*>(holder->Result()));
                holder->SetResult(nullptr);
            } else if ((holder->flags & FB::kFBHolderBlock) != 0) {
                auto* block = static_cast<api::IDeviceRWBlock*>(holder->Result());
                if (block != nullptr) {
                    VOZDInformRWBlockDestroy(block);
                    block->Destroy();
                }
                holder->SetResult(nullptr);
            } else {
                return kBadParam;
            }
            holder->flags = 0;
            return 0;
        }
        case 565: {
            if (record == nullptr || length != sizeof(FB_BAG_FROM_TEXT)) {
                return kBadParam;
            }
            auto* request = static_cast<FB_BAG_FROM_TEXT*>(record);
            if (request->Text() == nullptr) {
                return kBadParam;
            }
            FB::CSmartPtr<FB::IPropertyBag> bag;
            if (uint32_t r = FB::CreatePropertyBag(&bag); r != 0) {
                return r;
            }
            FB::CSmartPtr<FB::ISerial> serial;
            if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
                return r;
            }
            if (uint32_t r = serial->LoadFromTextStream(request->Text()); r != 0) {
                return r;
            }
            if (request->findLatestIncrement != 0) {
                if (uint32_t r = bag->Write(FB::FB_PROPERTY_FIND_LATEST_INCREMENT, FB::Variant(1u));
                    r != 0) {
                    return r;
                }
            }
            request->bag = uint64_t(uintptr_t(bag.Detach()));
            return 0;
        }
        case 566:
            return api::kFbNotImplemented;
        default:
            return api::kEngBadOpCode;
    }
}

uint32_t CStubMan::DoFileBackup(void*, size_t) {
    return api::kFbNotImplemented;
}

uint32_t CStubMan::DoFileRestore(void*, size_t) {
    return api::kFbNotImplemented;
}

uint32_t CStubMan::GetFBInfo(FB::FB_ARCH_INFOHOLDER* holder) {
    if (holder == nullptr || holder->flags == 0) {
        return api::kFbInvalidArg;
    }
    if ((holder->flags & FB::kFBHolderEmpty) != 0) {
        FB::FB_ARCH_INFO* info = FB::NewFBArchInfo();
        if (info == nullptr) {
            return api::kFbNoMemory;
        }
        holder->SetResult(info);
        return 0;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::GetFBInfo(const char*, const char*, void** info) {
    if (info != nullptr) {
        *info = nullptr;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::DoFileDelete(void* info, uint32_t length) {
    if (info == nullptr || length != 8) {
        return api::kFbInvalidArg;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::GetBackupInstance(bool, FB::IPropertyBag*, FB::IFileBackup** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::GetBackupInstanceByName(bool, bool, const char*, FB::IPropertyBag*,
                                           FB::IFileBackup** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::GetGeneralFBInfo(FB::IFileBackup*, FB::FB_ARCH_INFO** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kFbNotImplemented;
}

uint32_t CStubMan::CreateFBRWBlock(FB::IFileBackup*, api::IDeviceRWBlock** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kFbNotImplemented;
}
