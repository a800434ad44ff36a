// One fuzz input through the installer service's request decoding, as it
// would arrive on either kind of port. A plain function: the session
// harness calls it.
#include "installer/fuzz/decode_fuzz.h"

#include <initializer_list>

#include "installer/request_decoder.h"

int InstallerDecodeFuzzOne(const uint8_t* data, size_t size) {
    using namespace plat::installer;
    for (Port port : {Port::kService, Port::kSession}) {
        const Decoded d = DecodeRequest(data, size, port);
        // A request taken as good must name what its kind needs.
        if (d.code == 0 && d.request.kind == Kind::kAttach && d.request.session == 0) {
            __builtin_trap();
        }
        if (d.code == 0 && d.request.kind == Kind::kConnect && d.request.sendOnce == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
