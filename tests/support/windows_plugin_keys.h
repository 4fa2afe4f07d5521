// The keys with which the operating system signs what it hands to the Windows passkey plug-in, as the tests play
// it: a P-256 key whose public half is a BCRYPT "ECS1" blob and whose signatures are r and s, 32 bytes each.
#pragma once

#include <stdexcept>

#include "crypto/p256.h"

namespace zelvon::test {

class OsSigningKey {
public:
    OsSigningKey()
        : _pair(SoftwarePasskeySigner::generateKeyPair()) {}

    // "ECS1", the key length 32, x, y.
    Bytes blob() const {
        Bytes out{'E', 'C', 'S', '1', 32, 0, 0, 0};
        out.insert(out.end(), _pair.x.begin(), _pair.x.end());
        out.insert(out.end(), _pair.y.begin(), _pair.y.end());
        return out;
    }

    // The signature over the message as r followed by s.
    Bytes sign(ByteView message) const {
        const Bytes der = SoftwarePasskeySigner::signMessage(_pair.pkcs8, message);
        // SEQUENCE { INTEGER r, INTEGER s }, each integer at most 33 bytes: short lengths only.
        std::size_t at = 2;
        Bytes out;
        for (int part = 0; part < 2; ++part) {
            if (der.at(at) != 0x02)
                throw std::runtime_error("not a DER signature");
            const std::size_t length = der.at(at + 1);
            const Bytes value(der.begin() + std::ptrdiff_t(at + 2), der.begin() + std::ptrdiff_t(at + 2 + length));
            const Bytes fixed = fixed32(value);
            out.insert(out.end(), fixed.begin(), fixed.end());
            at += 2 + length;
        }
        return out;
    }

private:
    P256KeyPair _pair;
};

} // namespace zelvon::test
