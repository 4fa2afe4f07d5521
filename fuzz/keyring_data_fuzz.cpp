// The keyring record over any bytes: it reads or is refused with the keyring's own failures, never a crash; what
// reads writes out and reads back to the same record.
#include <cstdint>
#include <cstdlib>

#include "core/device/keyring_data.h"
#include "core/records/json_read.h"

using namespace zelvon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        KeyringData read = KeyringData::decode(ByteView(data, size));
        Bytes encoded = read.encode();
        KeyringData again = KeyringData::decode(encoded);
        Bytes reencoded = again.encode();
        if (encoded != reencoded)
            std::abort();
        read.wipeKeys();
        again.wipeKeys();
    } catch (const KeyringDataError&) {
    } catch (const RecordTypeError&) {
    }
    return 0;
}
