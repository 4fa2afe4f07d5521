/*
 * Checks how the wire decoders turn JSON answers into records, without a server or a client. Each
 * test passes literal JSON to a decoder and compares the resulting fields, with the stress on what
 * is missing, null, of the wrong type or unknown. Ids given as numbers become text and many gaps
 * get defaults, but some wrong types throw RecordTypeError and some incomplete rows give no value.
 * The tests share only a fixed time and a small list helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/api/wire_decoders.h"
#include "core/records/json_read.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;

using namespace Qt::StringLiterals;

// Builds the list type that the records use for ids, so an entire list can be compared in one
// check, order and length included.
std::vector<QString> texts(std::initializer_list<const char*> list) {
    std::vector<QString> result;
    for (const char* text : list)
        result.push_back(QString::fromUtf8(text));
    return result;
}

// This is 2027-01-15T08:00:00Z, the same moment as the time strings used further down. Passing a
// fixed time to the decoders makes each computed expiry exact, where the real clock would make it
// drift.
const TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));

TEST(WireDecoders, AccessRequestApprovalCountIsInferred) {
    struct Case {
        const char* name;
        Json json;
        std::int64_t approvals;
    };
    // An explicit count wins, even over a longer list (2 against five approvers). Without one, the
    // length of the list counts. If that gives nothing but the status is approved, at least one
    // approval must have happened, so an empty or null list gives 1; a pending request stays at 0.
    const std::vector<Case> cases = {
        {"approved, empty list", {{"status", "approved"}, {"approved_by", Json::array()}}, 1},
        {"pending", {{"status", "pending"}}, 0},
        {"three approvers", {{"status", "pending"}, {"approved_by", {1, 2, 3}}}, 3},
        {"explicit count wins", {{"status", "approved"}, {"approvals", 2}, {"approved_by", {1, 2, 3, 4, 5}}}, 2},
        {"null list", {{"status", "approved"}, {"approved_by", nullptr}}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wire::accessRequest(c.json).approvals, c.approvals) << c.name;

    // Approvers may come as numbers and texts in the same list; they come out as text in their
    // original order.
    const AccessRequest three = wire::accessRequest({{"approved_by", {7, "8", 9}}});
    EXPECT_EQ(three.approvedBy, texts({"7", "8", "9"}));
}

TEST(WireDecoders, AccessRequestFieldsAndMalformedAnswers) {
    // When both names of the flag are present, approved_by_me decides even though it is false, so
    // the choice goes by presence and not by truth. With neither, the field stays unset, which
    // differs from false.
    EXPECT_EQ(wire::accessRequest({{"approved_by_me", false}, {"i_approved", true}}).approvedByMe, false);
    EXPECT_EQ(wire::accessRequest({{"i_approved", true}}).approvedByMe, true);
    EXPECT_FALSE(wire::accessRequest(Json::object()).approvedByMe.has_value());
    // A status that the decoder doesn't know reads as pending, so an unfamiliar word can't pass
    // for an approval.
    EXPECT_EQ(wire::accessRequest({{"status", "cancelled"}}).status, AccessRequestStatus::pending);
    EXPECT_EQ(wire::accessRequest({{"status", "expired"}}).status, AccessRequestStatus::expired);
    EXPECT_EQ(wire::accessRequest(Json::object()).approvalsRequired, 1);
    // The required number may arrive as text and is 1 when absent. The count of approvals given is
    // stricter: the same kind of text throws in the checks below.
    EXPECT_EQ(wire::accessRequest({{"approvals_required", "3"}}).approvalsRequired, 3);

    const AccessRequest full = wire::accessRequest({{"id", 5},
                                                    {"item_id", 9},
                                                    {"requester_id", "u2"},
                                                    {"requester_name", "Ann"},
                                                    {"created_at", "2026-01-02T03:04:05Z"},
                                                    {"decided_by_name", nullptr}});
    EXPECT_EQ(full.id, QStringLiteral("5"));
    EXPECT_EQ(full.itemId, QStringLiteral("9"));
    EXPECT_EQ(full.requesterName, QStringLiteral("Ann"));
    EXPECT_TRUE(full.createdAt.has_value());
    // A null name leaves the field unset instead of giving an empty string.
    EXPECT_FALSE(full.decidedByName.has_value());

    // A wrong type in these fields throws, so the caller sees a malformed answer: a text where a
    // list belongs, a text as a count and a number as a reason.
    EXPECT_THROW(wire::accessRequest({{"approved_by", "u1"}}), RecordTypeError);
    EXPECT_THROW(wire::accessRequest({{"approvals", "2"}}), RecordTypeError);
    EXPECT_THROW(wire::accessRequest({{"reason", 4}}), RecordTypeError);
}

TEST(WireDecoders, TotpCodeValidity) {
    // The expiry may be a Unix time in seconds or a time string; 1'800'000'010 is ten seconds
    // after the fixed time. If it is missing, the period is added to the current time (45 gives 45
    // seconds). With an unreadable expiry and no period, 30 seconds are assumed.
    EXPECT_EQ(wire::totpCode({{"code", 123456}, {"valid_until", 1'800'000'010}}, now).validUntil, now + 10s);
    EXPECT_EQ(wire::totpCode({{"code", "1"}, {"valid_until", "2027-01-15T08:00:00Z"}}, now).validUntil,
              *readTime(Json("2027-01-15T08:00:00Z")));
    EXPECT_EQ(wire::totpCode({{"period", 45}}, now).validUntil, now + 45s);
    EXPECT_EQ(wire::totpCode({{"valid_until", "soon"}}, now).validUntil, now + 30s);
    EXPECT_EQ(wire::totpCode({{"code", 123456}}, now).code, QStringLiteral("123456"));
}

TEST(WireDecoders, ReleaseLeaseFallsBackToTtl) {
    // The last argument is the lease length in seconds that applies when the answer gives none, so
    // 3600 means one hour. A lease_ttl in the answer replaces it (90 wins over 60), and an
    // explicit expiry time is taken as it is.
    EXPECT_EQ(wire::release(Json::object(), now, 3600).leaseExpiresAt, now + 1h);
    EXPECT_EQ(wire::release(Json::object(), now, 60).leaseExpiresAt, now + 60s);
    EXPECT_EQ(wire::release({{"lease_ttl", 90}}, now, 60).leaseExpiresAt, now + 90s);
    const ItemRelease sealed = wire::release(
        {{"lease_expires_at", "2027-01-15T08:00:00Z"}, {"sealed_item_key", "s"}, {"item_key_version", "4"}}, now, 60);
    EXPECT_EQ(sealed.leaseExpiresAt, *readTime(Json("2027-01-15T08:00:00Z")));
    EXPECT_EQ(sealed.sealedItemKey, QStringLiteral("s"));
    EXPECT_EQ(sealed.itemKeyVersion, 4);
    // Only the sealed form of the key was in the answer, and the other form is then an empty
    // string.
    EXPECT_EQ(sealed.wrappedItemKey, QString());
}

TEST(WireDecoders, ItemAndVault) {
    // The item mixes usable and unusable values in one answer to show that a bad part doesn't
    // spoil the rest. Nothing here throws.
    const EncryptedItem item = wire::item(
        {{"id", 12},
         {"vault_id", 3},
         {"type", "ssh"},
         {"can_edit", false},
         {"targets",
          {{{"target_id", "t1"}, {"encrypted_target", "e1"}}, {{"target_id", 5}, {"encrypted_target", "e2"}}, "junk"}},
         {"approval_exempt", "true"},
         {"totp", {{"mode", "issued"}}}});
    EXPECT_EQ(item.id, QStringLiteral("12"));
    EXPECT_EQ(item.vaultId, QStringLiteral("3"));
    EXPECT_EQ(item.type, VaultItemType::sshKey);
    EXPECT_FALSE(item.canUpdate);
    EXPECT_TRUE(item.canView);
    // Of the three targets only the first is kept: the second has a number as its id and the third
    // is not an object. The item's own id may be a number, so targets are read more strictly. The
    // size check is fatal because the next line indexes the list.
    ASSERT_EQ(item.targets.size(), 1u);
    EXPECT_EQ(item.targets[0].targetId, QStringLiteral("t1"));
    // The exemption was sent as the text "true" and doesn't count. Only a real boolean could lift
    // the need for approval here.
    EXPECT_FALSE(item.approvalExempt);
    ASSERT_TRUE(item.totp.has_value());
    EXPECT_TRUE(item.totp->issued());
    // The newer-style answer can carry both names for the edit right; can_update then decides. An
    // unknown item type falls back to login.
    EXPECT_TRUE(wire::item({{"can_update", true}, {"can_edit", false}}).canUpdate);
    EXPECT_EQ(wire::item({{"type", "unknown"}}).type, VaultItemType::login);

    const Vault group = wire::vault({{"id", 7},
                                     {"type", "group"},
                                     {"group", {{"id", 70}}},
                                     {"organization", {{"id", "o1"}}},
                                     {"key_version", 3},
                                     {"wrapped_key", "w"},
                                     {"approval_min_approvals", 25}});
    EXPECT_EQ(group.type, VaultType::group);
    EXPECT_EQ(group.groupId, QStringLiteral("70"));
    EXPECT_EQ(group.organizationId, QStringLiteral("o1"));
    EXPECT_EQ(group.wrappedKeyVersion, 3);
    // The answer asks for 25 approvals, which is brought down to the upper limit of 10. The ids
    // above come from the nested group and organization objects.
    EXPECT_EQ(group.minApprovals, 10);
    const Vault personal = wire::vault({{"id", 1}, {"type", "personal"}, {"key_version", 2}});
    EXPECT_EQ(personal.type, VaultType::personal);
    // A personal vault has no group object, so its group id stays unset; key_version is read the
    // same way for both types.
    EXPECT_FALSE(personal.groupId.has_value());
    EXPECT_EQ(personal.wrappedKeyVersion, 2);
}

TEST(WireDecoders, MinimumApprovalsAreClamped) {
    struct Case {
        Json value;
        std::int64_t expected;
    };
    // The result stays between 1 and 10. Zero, null and unreadable text give 1, so the minimum
    // can't drop to no approval at all. Digits in text are read before the limit applies, so "13"
    // becomes 13 and then 10.
    const std::vector<Case> cases = {{0, 1}, {nullptr, 1}, {25, 10}, {"13", 10}, {4, 4}, {"x", 1}};
    for (const Case& c : cases)
        EXPECT_EQ(wire::minApprovals({{"approval_min_approvals", c.value}}), c.expected) << c.value.dump();
}

TEST(WireDecoders, SecurityAlertAndSsh) {
    // The two flags are derived from the texts of status and reason, and the name comes from the
    // nested departed_user object. The null item_id leaves the alert without an item.
    const SecurityAlert alert = wire::securityAlert({{"id", 4},
                                                     {"reason", "ssh_certificates_outstanding"},
                                                     {"status", "open"},
                                                     {"item_id", nullptr},
                                                     {"departed_user", {{"name", "Bo"}}}});
    EXPECT_EQ(alert.id, QStringLiteral("4"));
    EXPECT_TRUE(alert.open);
    EXPECT_TRUE(alert.sshCertificatesOutstanding);
    EXPECT_FALSE(alert.itemId.has_value());
    EXPECT_EQ(alert.departedUserName, QStringLiteral("Bo"));

    const SshCertificate bare = wire::sshCertificate({{"certificate", "cert"}});
    EXPECT_EQ(bare.certificate, QStringLiteral("cert"));
    // Without a connection object none of the three parts is set; a certificate alone is still a
    // valid answer.
    EXPECT_FALSE(bare.host || bare.port || bare.username);
    const SshCertificate full =
        wire::sshCertificate({{"connection", {{"host", "h"}, {"port", 2222.7}, {"username", "root"}}}});
    // A fractional port loses its fraction and is not rounded, so 2222.7 gives 2222. A port given
    // as text throws.
    EXPECT_EQ(full.port, 2222);
    EXPECT_THROW(wire::sshCertificate({{"connection", {{"port", "22"}}}}), RecordTypeError);
}

TEST(WireDecoders, OrganizationRows) {
    // A user that is not an object gives no member, so one such row can be left out of a list.
    // Once the user is an object, a name of the wrong type throws instead.
    EXPECT_FALSE(wire::member({{"user", "u1"}}).has_value());
    const Member member = *wire::member({{"user", {{"id", 5}, {"name", "A"}}},
                                         {"role", "admin"},
                                         {"status", "invited"},
                                         {"account_keys", {{"account_key_statement", "st"}}}});
    EXPECT_EQ(member.id, QStringLiteral("5"));
    EXPECT_EQ(member.role, OrgRole::admin);
    // The status invited sets one flag and leaves the other off, so an invited person doesn't
    // count as active.
    EXPECT_TRUE(member.invited);
    EXPECT_FALSE(member.active);
    EXPECT_EQ(member.accountKeyStatement, QStringLiteral("st"));
    EXPECT_THROW(wire::member({{"user", {{"id", 5}, {"name", 3}}}}), RecordTypeError);

    // An initialized organization whose answer holds just a public key gives no value, so the
    // caller doesn't work with half of the trust data. The fuller answer below is accepted, with
    // its version read from text.
    EXPECT_FALSE(wire::trust({{"initialized", true}, {"identity", {{"public_key", "p"}}}}).has_value());
    const OrgTrustData trust = *wire::trust({{"initialized", true},
                                             {"identity", {{"public_key", "p"}, {"version", "2"}}},
                                             {"roster", {{"token", "r"}}},
                                             {"rotations", {"a", "b"}},
                                             {"certificates", {{"7", "c7"}}},
                                             {"my_pin", {{"token", "pin"}}}});
    EXPECT_EQ(trust.version, 2);
    EXPECT_EQ(trust.rosterToken, QStringLiteral("r"));
    EXPECT_EQ(trust.rotations.size(), 2u);
    EXPECT_EQ(trust.certificates.at(QStringLiteral("7")), QStringLiteral("c7"));
    EXPECT_EQ(trust.myPin, QStringLiteral("pin"));
    // The answer holds no wrapped identity for this user, which leaves the field unset without
    // making the whole record unusable.
    EXPECT_FALSE(trust.myIdentityWrap.has_value());

    // A row is dropped when it says that no approval is awaited, and also when it has no user. If
    // the flag is missing, the request is kept, as the third check shows.
    EXPECT_FALSE(wire::orgDeviceRequest({{"awaiting_admin_approval", false}, {"user", Json::object()}}, u"o"_s));
    EXPECT_FALSE(wire::orgDeviceRequest({{"id", 1}}, u"o"_s));
    EXPECT_EQ(wire::orgDeviceRequest({{"id", 1}, {"user", {{"name", "Cy"}}}}, u"o"_s)->userName, QStringLiteral("Cy"));

    // An answer without a clearance block counts as cleared; once the block is there, its status
    // decides, and pending holds the device back.
    EXPECT_TRUE(wire::isDeviceCleared(Json::object()));
    EXPECT_TRUE(wire::isDeviceCleared({{"device_clearance", {{"status", "cleared"}}}}));
    EXPECT_FALSE(wire::isDeviceCleared({{"device_clearance", {{"status", "pending"}}}}));
    // The summary follows the trust value but not the name, so comparing two summaries shows a
    // change in the one and ignores a change in the other.
    EXPECT_NE(wire::listingSummary({{"trust", 1}}), wire::listingSummary({{"trust", 2}}));
    EXPECT_EQ(wire::listingSummary({{"name", "a"}}), wire::listingSummary({{"name", "b"}}));

    const GroupKeyGrants grants = wire::groupKeyGrants(
        {{"vault_id", 3}, {"members", {{{"user_id", 4}}, {{"user_id", nullptr}}}}, {"recovery", {{"required", true}}}});
    // The entry with a null user id is skipped, so the list holds only people who can be given the
    // key. Coverage wasn't stated and stays unset, which is not the same as uncovered.
    EXPECT_EQ(grants.pendingUserIds, texts({"4"}));
    EXPECT_TRUE(grants.recoveryRequired);
    EXPECT_FALSE(grants.recoveryCovered.has_value());
}

TEST(WireDecoders, RecoveryRecords) {
    // The organization's id comes from the argument, as the answer has none. An unreadable opening
    // time becomes unset instead of throwing, the three permissions default to false and the
    // threshold to 1.
    const RecoverySession bare = wire::recoverySession({{"id", 3}, {"opens_at", "not a time"}}, u"o1"_s);
    EXPECT_EQ(bare.organizationId, QStringLiteral("o1"));
    EXPECT_FALSE(bare.opensAt.has_value());
    EXPECT_FALSE(bare.canApprove || bare.canCancel || bare.canFetchShare);
    EXPECT_EQ(bare.threshold, 1);
    const RecoverySession session = wire::recoverySession(
        {{"target", {{"group_id", 17}, {"user_id", nullptr}}}, {"approvals", {1, 2}}, {"me", {{"can_cancel", true}}}},
        u"o1"_s);
    EXPECT_EQ(session.groupId, QStringLiteral("17"));
    EXPECT_FALSE(session.userId.has_value());
    // Approvals come as a list here and are counted, so two entries give 2. The permission is read
    // from the nested me object.
    EXPECT_EQ(session.approvals, 2);
    EXPECT_TRUE(session.canCancel);

    // The status is put together from two answers: the holders come from the first and the
    // uncovered vaults from the second. Holder ids may be numbers or texts.
    const RecoveryStatus status =
        wire::recoveryStatus({{"configured", true}, {"holders", {{{"id", 1}}, {{"id", "u2"}}}}},
                             {{"uncovered", {{{"vault_id", 9}, {"key_version", 2}, {"group_id", 1}}}}});
    EXPECT_EQ(status.holders, texts({"1", "u2"}));
    ASSERT_EQ(status.uncovered.size(), 1u);
    EXPECT_EQ(status.uncovered[0].vaultId, QStringLiteral("9"));
    // A missing wrapped key leaves an empty string, and the uncovered entry is still listed.
    EXPECT_EQ(status.uncovered[0].wrappedKey, QString());
}

TEST(WireDecoders, AccountAnswers) {
    const Device device = wire::device({{"id", 9}, {"status", "pending"}, {"name", 4}});
    EXPECT_EQ(device.id, QStringLiteral("9"));
    EXPECT_EQ(device.status, DeviceStatus::pending);
    // A device's name of the wrong type becomes empty, whereas a member's name of the wrong type
    // throws.
    EXPECT_EQ(device.name, QString());
    // An unknown status reads as revoked, so a device in a state that the client doesn't know is
    // not treated as approved.
    EXPECT_EQ(wire::device({{"status", "gone"}}).status, DeviceStatus::revoked);

    const TwoFactorRecoveryCodes codes = wire::recoveryCodes({{"recovery_codes", {12345678, "abcd"}}});
    ASSERT_EQ(codes.codes.size(), 2u);
    EXPECT_EQ(codes.codes[0], "12345678");
    EXPECT_EQ(codes.codes[1], "abcd");
    // Codes without a two_factor object leave the status at not enabled.
    EXPECT_FALSE(codes.status.enabled);

    const AccountKeyCopies copies =
        wire::accountKeyCopies({{"master_password", {{"wrapped_key", "m"}}}, {"recovery_code", "x"}});
    EXPECT_EQ(copies.masterPasswordCopy, QStringLiteral("m"));
    // The recovery copy must be an object like the password copy; a bare text in its place is
    // ignored and the other copy is still read.
    EXPECT_FALSE(copies.recoveryCodeCopy.has_value());
    EXPECT_FALSE(copies.encryptionKeyId.has_value());
}

} // namespace
} // namespace zelvon
