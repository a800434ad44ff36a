// The export mark of liborvengine_orvsdk's C entry points, shared by every
// module of the library. The tree builds with hidden visibility; the mark
// keeps a symbol visible, and the library's version script then picks the
// exact list it exports.
#pragma once

#if !defined(ORVSDK_API)
#define ORVSDK_API __attribute__((visibility("default")))
#endif
