/*
 * Prepares the data that the Windows plug-in is given: the list of passkeys, made by joining
 * identities with their vault items, and the CBOR description of this authenticator. Both are
 * built afresh on each call.
 */
#include "core/passkeys/windows_plugin.h"

#include "core/passkeys/cbor.h"
#include "core/passkeys/webauthn.h"

namespace zelvon {

std::vector<WindowsPluginCredential>
WindowsPluginCredential::of(const std::vector<OsIdentity>& identities,
                            const std::function<std::optional<VaultItem>(const QString& itemId)>& itemById) {
    std::vector<WindowsPluginCredential> out;
    for (const OsIdentity& identity : identities) {
        if (identity.kind != QLatin1String("passkey"))
            continue;
        // An identity can outlast its item or the item's passkey data; it is left out instead of
        // failing the list.
        const std::optional<VaultItem> item = itemById(identity.recordId);
        if (!item || !item->passkey)
            continue;
        const PasskeyInfo& passkey = *item->passkey;
        WindowsPluginCredential credential;
        // Malformed text throws out of the loop, so one bad identity means no list at all.
        credential.credentialId = fromB64url(identity.credentialId.toStdString());
        credential.userId = fromB64url(identity.userHandle.toStdString());
        credential.rpId = identity.rpId;
        credential.rpName = passkey.rpName.isEmpty() ? identity.rpId : passkey.rpName;
        credential.userName = identity.userName;
        credential.userDisplayName = passkey.userDisplayName.isEmpty() ? identity.userName : passkey.userDisplayName;
        out.push_back(std::move(credential));
    }
    return out;
}

Bytes windowsAuthenticatorInfo() {
    CborMap info;
    // The keys are appended in ascending order, as the canonical CBOR of CTAP2 requires; a new
    // entry belongs at its numeric place.
    info.append(1, CborArray{CborValue("FIDO_2_0")});
    info.append(3, Bytes(zelvonAaguid.begin(), zelvonAaguid.end()));
    info.append(4, CborMap{{"rk", true}, {"up", true}, {"uv", true}});
    info.append(9, CborArray{CborValue("internal")});
    // The algorithm -7 is ES256, the one that coseEs256Key writes into its keys.
    info.append(10, CborArray{CborMap{{"alg", -7}, {"type", "public-key"}}});
    return cborEncode(info);
}

} // namespace zelvon
