// Fill requests of Android's autofill service: the login the user picked in the platform's fill sheet, who asks
// for it (an app, or a browser on a page), whether the login belongs to that app or page, and the release of its
// password after the user's verification.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/json.h"
#include "base/secret_text.h"
#include "core/passkeys/passkey_vault.h"

namespace zelvon {

struct FillParty {
    // Never empty.
    QString packageName{};
    bool browser = false;
    // A browser's page host, lower case (none for an app or an invalid host).
    std::optional<QString> webDomain{};
    // An app's website as the platform verified it, lower case (none for a browser or an invalid host).
    std::optional<QString> verifiedDomain{};

    // None unless the value is a map whose "packageName" is a non-empty text.
    static std::optional<FillParty> fromMap(const Json& map);
    // Names the party in refusals.
    QString label() const;
    // The fillable page of the domain that counts; none without one.
    std::optional<QUrl> page() const;
    // "the page <webDomain>", else "the app <packageName>" (", which <verifiedDomain> lists as its own").
    QString destination() const;
};

struct AndroidFillRequest {
    // Never empty.
    QString recordId{};
    FillParty party{};

    // None unless the value is a map with a non-empty text "recordId" and a party.
    static std::optional<AndroidFillRequest> fromMap(const Json& map);
};

// The package that an item URL of the form "androidapp://<package>" names, or none.
std::optional<QString> androidAppOf(const QString& url);

struct FilledLogin {
    SecretText password{};
    QString user{};
};

class AndroidFill {
public:
    using VerifyUser = std::function<QCoro::Task<bool>(QString reason)>;

    // The vault must outlive the object.
    AndroidFill(AutofillVault& vault, VerifyUser verifyUser);

    // The login item the party may have, or a PasskeyError.
    VaultItem check(const QString& recordId, const FillParty& party) const;
    // Checks, asks the user, checks again and releases the password; the decrypted secret is forgotten again in
    // every case.
    QCoro::Task<FilledLogin> password(QString recordId, FillParty party);

private:
    AutofillVault& _vault;
    VerifyUser _verifyUser;
};

} // namespace zelvon
