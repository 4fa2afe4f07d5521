// The item operations' opened account, with the request, authenticator, history and import groups at hand, a
// notification counter and helpers that find listed items and make a certified colleague in the user's own
// organization.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <QObject>

#include "core/app_state/access_requests.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/secret_history_access.h"
#include "core/app_state/vault_import_access.h"
#include "crypto/org_identity.h"
#include "items_fixture.h"

namespace zelvon::test {

// Whether the state notified since the last take().
class RequestsNotified {
public:
    explicit RequestsNotified(AppState& state) {
        QObject::connect(&state, &AppState::changed, &_context, [this] { _seen = true; });
    }
    bool take() { return std::exchange(_seen, false); }

private:
    QObject _context;
    bool _seen = false;
};

class RequestsFixture : public ItemsFixture {
protected:
    KeySet colleague = KeySet::generate();
    const QString colleagueId = QStringLiteral("u-riley");

    ~RequestsFixture() override { colleague.wipeKeys(); }

    AccessRequests& requests(AppState& state) { return state.part<AccessRequests>(); }
    Authenticators& authenticators(AppState& state) { return state.part<Authenticators>(); }
    SecretHistoryAccess& history(AppState& state) { return state.part<SecretHistoryAccess>(); }
    VaultImportAccess& imports(AppState& state) { return state.part<VaultImportAccess>(); }

    const VaultItem& listed(AppState& state, const QString& name) {
        const auto found = std::find_if(state.items.begin(), state.items.end(),
                                        [&](const VaultItem& item) { return item.name == name; });
        if (found == state.items.end())
            throw std::runtime_error("item not listed: " + name.toStdString());
        return *found;
    }

    // Adds a member to the user's organization on the server; with `certify` the owner also puts the member on
    // a new roster, as admitting them would. The refresh that follows picks both up.
    // A colleague in the team; with `inGroupVault` also a member of the group whose vault is the team vault.
    void addColleague(AppState& state, const QString& userId, const QString& name, const KeySet& keys, bool certify,
                      bool inGroupVault = false) {
        Organization& team = *std::find_if(server().organizations.begin(), server().organizations.end(),
                                           [&](const Organization& o) { return o.id == teamId; });
        Member member;
        member.id = userId;
        member.name = name;
        member.email = name.toLower().replace(QLatin1Char(' '), QLatin1Char('.')) + QStringLiteral("@example.com");
        member.role = OrgRole::member;
        member.active = true;
        member.accountKeyStatement = QString::fromStdString(createAccountKeyStatement(keys, userId.toStdString()));
        team.members.push_back(member);
        if (certify) {
            Organizations& orgs = state.part<Organizations>();
            OrgIdentity identity = orgs._identityKey(orgs._org(teamId), state.trusts.at(teamId));
            MockTrust& trust = *server().trust.find(teamId);
            const Roster& held = state.trusts.at(teamId).roster();
            std::vector<std::string> certificates;
            for (const auto& [heldId, entry] : held.members)
                certificates.push_back(trust.certificates.find(QString::fromStdString(heldId))->toStdString());
            const std::string certificate =
                issueMemberCertificate(identity, AccountPublicKeys{PublicKey(keys.box), PublicKey(keys.sign)},
                                       org_role::member, held.version + 1, userId.toStdString());
            certificates.push_back(certificate);
            trust.roster = QString::fromStdString(
                createRoster(identity, certificates, held.version + 1, trust.roster->toStdString()));
            trust.certificates.set(userId, QString::fromStdString(certificate));
            identity.wipeKey();
        }
        if (inGroupVault) {
            for (Group& group : team.groups) {
                if (group.vaultId == groupVault)
                    group.memberIds.push_back(userId);
            }
        }
        refresh(state);
    }
};

} // namespace zelvon::test
