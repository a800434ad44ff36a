#include "na_lib.h"

uint8_t HDarcAccessFlags = 0;

void naSetNoBufferingMode(uint32_t value) {
    HDarcAccessFlags = value != 0 ? 1 : 0;
}

uint32_t naGetNoBufferingMode() {
    return HDarcAccessFlags;
}
