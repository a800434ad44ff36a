// The export mark of the engine library's C entry points. Every module of
// the engine library is built with ORVSDK_BUILDING; the mark keeps a symbol
// visible although the tree builds with hidden visibility.
#pragma once

#if !defined(ORVSDK_API)
#if defined(ORVSDK_BUILDING)
#define ORVSDK_API __attribute__((visibility("default")))
#else
#define ORVSDK_API
#endif
#endif
