#include "stub1/vhd/drive_address.h"

#include <cstring>

#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/model_root.h"

namespace {

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

bool Keyword(const char*& p, const char* word) {
    size_t n = std::strlen(word);
    if (std::strncmp(p, word, n) != 0) {
        return false;
    }
    p += n;
    return true;
}

// Up to 20 decimal digits; a missing number reads as 0.
uint64_t Number(const char*& p) {
    uint64_t v = 0;
    for (int i = 0; i < 20 && *p >= '0' && *p <= '9'; ++i, ++p) {
        v = v * 10 + uint64_t(*p - '0');
    }
    return v;
}

// Four 32-bit words, each optionally followed by ".", stored little-endian.
void Words(const char*& p, uint8_t* out) {
    for (int w = 0; w < 4; ++w) {
        uint32_t v = uint32_t(Number(p));
        rec::StoreLe32(out + 4 * w, v);
        if (*p == '.') {
            ++p;
        }
    }
}

}  // namespace

uint32_t CreateObjIDFromAddress(const char* text, ObjID_tag* id, const char** rest, void*) {
    if (CModelRoot::FromRootHandle(0) == nullptr) {
        return 0x11001;
    }
    if (text == nullptr) {
        return 0x10060;
    }
    ObjID_tag out{};
    char head[8] = {};
    for (int i = 0; i < 7 && text[i]; ++i) {
        head[i] = text[i] == '\\' ? '/' : text[i];
    }
    const char* p = text;
    if (std::strcmp(head, "vozd://") == 0) {
        // Without the disk model's finders the identifier is filled from
        // the text alone.
        p += 7;
        out.kind = kObjDisk;
        if (Keyword(p, "hard")) {
            out.diskNumber = uint32_t(Number(p));
        } else if (Keyword(p, "diskmbrid")) {
            out.mbrSignature = uint32_t(Number(p));
        } else if (Keyword(p, "diskgptguid")) {
            Words(p, out.diskGuid);
        } else if (Keyword(p, "diskldmguid")) {
            Words(p, out.dynGuid);
        } else if (Keyword(p, "disklvmuuid")) {
            size_t n = strnlen(p, 38);
            if (n < 38) {
                return 0x11009;
            }
            std::memcpy(out.dynUuid, p, 38);
            p += 38;
        } else {
            return 0x11009;
        }
        if (!IsSep(*p)) {
            return OrvError(0x10060, __FILE__, __LINE__);
        }
        ++p;
        out.kind = kObjBasicVolume;
        if (Keyword(p, "partstart")) {
            out.start64 = Number(p);
            out.flags |= kObjIdStart64;
        } else if (Keyword(p, "primary")) {
            out.partNumber = uint32_t(Number(p));
            out.flags |= kObjIdPrimary;
        } else if (Keyword(p, "logical")) {
            out.partNumber = uint32_t(Number(p));
        } else {
            return 0x10005;
        }
        if (!IsSep(*p)) {
            return OrvError(0x10060, __FILE__, __LINE__);
        }
    }
    if (id) {
        *id = out;
    }
    if (rest) {
        *rest = p;
    }
    return 0;
}
