// The reading of CTAP2 authenticator requests: the command byte, the CBOR parameter map and the parameters of
// MakeCredential and GetAssertion, checked in the order the authenticator answers them. Pure computation on bytes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include <QString>

#include "base/bytes.h"
#include "core/passkeys/cbor.h"

namespace zelvon {

// CTAP2 command bytes.
namespace ctap2Command {
inline constexpr std::uint8_t makeCredential = 0x01;
inline constexpr std::uint8_t getAssertion = 0x02;
inline constexpr std::uint8_t getInfo = 0x04;
inline constexpr std::uint8_t reset = 0x07;
inline constexpr std::uint8_t getNextAssertion = 0x08;
inline constexpr std::uint8_t selection = 0x0B;
} // namespace ctap2Command

// CTAP2 status bytes, named as in the CTAP2 standard.
namespace ctap2Status {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t invalidCommand = 0x01;
inline constexpr std::uint8_t invalidParameter = 0x02;
inline constexpr std::uint8_t invalidLength = 0x03;
inline constexpr std::uint8_t cborUnexpectedType = 0x11;
inline constexpr std::uint8_t invalidCbor = 0x12;
inline constexpr std::uint8_t missingParameter = 0x14;
inline constexpr std::uint8_t credentialExcluded = 0x19;
inline constexpr std::uint8_t unsupportedAlgorithm = 0x26;
inline constexpr std::uint8_t operationDenied = 0x27;
inline constexpr std::uint8_t unsupportedOption = 0x2B;
inline constexpr std::uint8_t invalidOption = 0x2C;
inline constexpr std::uint8_t keepaliveCancel = 0x2D;
inline constexpr std::uint8_t noCredentials = 0x2E;
inline constexpr std::uint8_t userActionTimeout = 0x2F;
inline constexpr std::uint8_t notAllowed = 0x30;
inline constexpr std::uint8_t pinAuthInvalid = 0x33;
inline constexpr std::uint8_t pinNotSet = 0x35;
} // namespace ctap2Status

// A refusal that the authenticator answers with its status byte.
class Ctap2Failure : public std::exception {
public:
    explicit Ctap2Failure(std::uint8_t status)
        : _status(status) {}
    std::uint8_t status() const { return _status; }
    const char* what() const noexcept override { return "CTAP2 request refused"; }

private:
    std::uint8_t _status;
};

// The parameter map after the command byte: empty for a one-byte request. Bytes that do not decode, or that go on
// after the one item, are 0x12; an item that is not a map is 0x11. The request must not be empty.
CborMap ctap2Parameters(ByteView request);

// MakeCredential (0x01) parameters.
struct Ctap2MakeCredential {
    Bytes clientDataHash{};
    // The rp id as received (untrimmed) and the id trimmed and lower-cased.
    QString rpIdReceived{};
    QString rpId{};
    QString rpName{};
    // The client asks the user to pick a device (an empty pinUvAuthParam, or the rp id ".dummy" or
    // "make.me.blink"): only the selection question is asked, and a yes is answered 0x35. The fields below are
    // not read then.
    bool selectionOnly = false;
    Bytes userId{};
    QString userName{};
    QString displayName{};
    std::vector<Bytes> excludeList{};
    std::vector<std::int64_t> algorithms{};
};

// Reads and checks the MakeCredential parameters; refusals raise Ctap2Failure.
Ctap2MakeCredential readMakeCredential(const CborMap& params);

// GetAssertion (0x02) parameters.
struct Ctap2GetAssertion {
    // Trimmed and lower-cased.
    QString rpId{};
    Bytes clientDataHash{};
    std::vector<Bytes> allowList{};
    // An empty pinUvAuthParam: only the selection question is asked, and a yes is answered 0x35.
    bool selectionOnly = false;
    // False for a silent probe.
    bool userPresence = true;
};

// Reads and checks the GetAssertion parameters; refusals raise Ctap2Failure.
Ctap2GetAssertion readGetAssertion(const CborMap& params);

// The GetInfo answer map.
CborMap ctap2Info();

} // namespace zelvon
