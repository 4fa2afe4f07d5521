/*
 * Turns the bytes of a CTAP2 request into checked parameter structs and builds the GetInfo map. A
 * request passes through ctap2Parameters first, which strips the command byte and decodes the map;
 * readMakeCredential or readGetAssertion then picks values out of that map by integer key. The
 * small helpers share one convention: a bad value throws Ctap2Failure with its status byte, so
 * code after a check can rely on it. Checks run in a fixed order, and the first that fails decides
 * the status.
 */
#include "core/passkeys/ctap2_request.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/passkeys/webauthn.h"

namespace zelvon {

namespace {

[[noreturn]] void refuse(std::uint8_t status) {
    throw Ctap2Failure(status);
}

// The reference points into params, so the map must outlive it. An absent key gives 0x14, a key
// with the wrong kind 0x11.
const CborValue& ctapNeed(const CborMap& params, std::int64_t key, CborKind kind) {
    const CborValue* value = params.find(CborValue(key));
    if (!value)
        refuse(ctap2Status::missingParameter);
    if (value->kind() != kind)
        refuse(ctap2Status::cborUnexpectedType);
    return *value;
}

// Null means absent; a value that is present with the wrong kind is still refused, not ignored.
const CborValue* ctapOpt(const CborMap& params, std::int64_t key, CborKind kind) {
    const CborValue* value = params.find(CborValue(key));
    if (value && value->kind() != kind)
        refuse(ctap2Status::cborUnexpectedType);
    return value;
}

CborMap ctapOptions(const CborMap& params, std::int64_t key) {
    const CborValue* value = ctapOpt(params, key, CborKind::map);
    return value ? value->asMap() : CborMap{};
}

// The "up" option: none when absent.
std::optional<bool> ctapUserPresence(const CborMap& options) {
    const CborValue* value = options.find(CborValue("up"));
    if (!value)
        return std::nullopt;
    if (!value->isBool())
        refuse(ctap2Status::cborUnexpectedType);
    return value->asBool();
}

// The ids of the "public-key" entries of a credential list; other entries are skipped.
std::vector<Bytes> ctapCredentialIds(const CborValue* list) {
    std::vector<Bytes> ids;
    if (!list)
        return ids;
    for (const CborValue& entry : list->asArray()) {
        // An entry that is no map refuses the whole request. The type is looked at before the id,
        // so an entry of another type may lack an id, while a "public-key" entry without a byte
        // string id is refused.
        if (!entry.isMap())
            refuse(ctap2Status::cborUnexpectedType);
        const CborValue* type = entry.asMap().find(CborValue("type"));
        if (!type || !type->isText() || type->asText() != "public-key")
            continue;
        const CborValue* id = entry.asMap().find(CborValue("id"));
        if (!id || !id->isBytes())
            refuse(ctap2Status::cborUnexpectedType);
        ids.push_back(id->asBytes());
    }
    return ids;
}

// A value that is not text counts as absent instead of refusing the request; used for the names,
// which are optional.
QString ctapTextOrEmpty(const CborMap& map, const char* key) {
    const CborValue* value = map.find(CborValue(key));
    return value && value->isText() ? exactUtf8Text(value->asText()) : QString();
}

// For example " Example.COM " becomes "example.com", and a string of spaces becomes empty, which
// the callers refuse.
QString ctapNormalRpId(const QString& rpId) {
    return rpId.trimmed().toLower();
}

} // namespace

CborMap ctap2Parameters(ByteView request) {
    if (request.size() <= 1)
        return {};
    CborDecoded decoded;
    try {
        decoded = cborDecode(request, 1);
    } catch (const CborFormatError&) {
        refuse(ctap2Status::invalidCbor);
    }
    // next is the position after the decoded item, counted from the start of the request: a
    // 10-byte request whose map ends at 9 has one byte too many.
    if (decoded.next != request.size())
        refuse(ctap2Status::invalidCbor); // trailing bytes
    if (!decoded.value.isMap())
        refuse(ctap2Status::cborUnexpectedType);
    return std::move(decoded.value.asMap());
}

Ctap2MakeCredential readMakeCredential(const CborMap& params) {
    Ctap2MakeCredential out;
    out.clientDataHash = ctapNeed(params, 1, CborKind::bytes).asBytes();
    if (out.clientDataHash.size() != 32)
        refuse(ctap2Status::invalidLength);
    // These are required even for a selection request: without a user map the answer is 0x14,
    // although the pinUvAuthParam may be empty.
    const CborMap& rp = ctapNeed(params, 2, CborKind::map).asMap();
    const CborMap& user = ctapNeed(params, 3, CborKind::map).asMap();
    const CborArray& credParams = ctapNeed(params, 4, CborKind::array).asArray();
    out.excludeList = ctapCredentialIds(ctapOpt(params, 5, CborKind::array));
    const CborMap options = ctapOptions(params, 7);
    const CborValue* pinUvAuthParam = ctapOpt(params, 8, CborKind::bytes);

    const CborValue* rpId = rp.find(CborValue("id"));
    if (!rpId || !rpId->isText())
        refuse(ctap2Status::cborUnexpectedType);
    out.rpIdReceived = exactUtf8Text(rpId->asText());
    out.rpName = ctapTextOrEmpty(rp, "name");

    // Comes before the algorithm and user id checks, so a selection request passes with
    // placeholder values there. The rp id is compared as received, so ".DUMMY" does not match. On
    // this return rpId, the user fields and algorithms are still empty, while excludeList is
    // already filled.
    if ((pinUvAuthParam && pinUvAuthParam->asBytes().empty()) || rpId->asText() == ".dummy" ||
        rpId->asText() == "make.me.blink") {
        out.selectionOnly = true;
        return out;
    }
    if (pinUvAuthParam)
        refuse(ctap2Status::pinAuthInvalid);
    // Comparing the optional with false holds only for an explicit false; an absent "up" passes.
    if (ctapUserPresence(options) == false)
        refuse(ctap2Status::invalidOption);

    for (const CborValue& entry : credParams) {
        if (!entry.isMap())
            refuse(ctap2Status::cborUnexpectedType);
        const CborValue* type = entry.asMap().find(CborValue("type"));
        const CborValue* alg = entry.asMap().find(CborValue("alg"));
        if (type && type->isText() && type->asText() == "public-key" && alg && alg->isInt())
            out.algorithms.push_back(alg->asInt());
    }
    // The client may offer more, but -7 (ES256) must be among them, as ctap2Info announces no
    // other: {-257, -7} passes, {-257} gives 0x26.
    if (std::find(out.algorithms.begin(), out.algorithms.end(), -7) == out.algorithms.end())
        refuse(ctap2Status::unsupportedAlgorithm);

    const CborValue* userId = user.find(CborValue("id"));
    if (!userId || !userId->isBytes())
        refuse(ctap2Status::cborUnexpectedType);
    if (userId->asBytes().empty() || userId->asBytes().size() > 64)
        refuse(ctap2Status::invalidParameter);
    out.userId = userId->asBytes();
    out.userName = ctapTextOrEmpty(user, "name");
    out.displayName = ctapTextOrEmpty(user, "displayName");

    out.rpId = ctapNormalRpId(out.rpIdReceived);
    if (out.rpId.isEmpty())
        refuse(ctap2Status::invalidParameter);
    return out;
}

Ctap2GetAssertion readGetAssertion(const CborMap& params) {
    Ctap2GetAssertion out;
    const QString rpId = exactUtf8Text(ctapNeed(params, 1, CborKind::text).asText());
    out.clientDataHash = ctapNeed(params, 2, CborKind::bytes).asBytes();
    if (out.clientDataHash.size() != 32)
        refuse(ctap2Status::invalidLength);
    out.allowList = ctapCredentialIds(ctapOpt(params, 3, CborKind::array));
    const CborMap options = ctapOptions(params, 5);
    const CborValue* pinUvAuthParam = ctapOpt(params, 6, CborKind::bytes);

    if (pinUvAuthParam) {
        if (!pinUvAuthParam->asBytes().empty())
            refuse(ctap2Status::pinAuthInvalid);
        out.selectionOnly = true;
        return out;
    }
    // Refused whatever its value, even false.
    if (options.contains(CborValue("rk")))
        refuse(ctap2Status::invalidOption);
    // An explicit false is accepted here, unlike in readMakeCredential.
    out.userPresence = ctapUserPresence(options).value_or(true);
    out.rpId = ctapNormalRpId(rpId);
    if (out.rpId.isEmpty())
        refuse(ctap2Status::invalidParameter);
    return out;
}

// The 7609 equals ctaphid::maxMessage (57 + 128 * 59), so the two have to change together.
CborMap ctap2Info() {
    return CborMap{
        {1, CborArray{"FIDO_2_0"}},
        {3, ByteView(zelvonAaguid)},
        {4, CborMap{{"rk", true}, {"up", true}, {"uv", true}, {"plat", false}}},
        {5, 7609},
        {7, 64},
        {8, 64},
        {9, CborArray{"usb"}},
        {10, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}}},
    };
}

} // namespace zelvon
