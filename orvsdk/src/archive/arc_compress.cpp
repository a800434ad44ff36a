#include "archive/arc_compress.h"

namespace arc {

uint32_t RleEncode(const uint8_t*, uint32_t, uint8_t*) {
    return 0;
}
bool RleDecode(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) {
    return false;
}
uint32_t Lzrw3Encode(void*, const uint8_t*, uint32_t, uint8_t*) {
    return 0;
}
bool Lzrw3Decode(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*) {
    return false;
}

}  // namespace arc
