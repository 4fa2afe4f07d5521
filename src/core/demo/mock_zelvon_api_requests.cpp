// The demo server's access requests and their automatic approval, alerts, authenticator codes, SSH certificates
// and passkey assertions.
#include <chrono>
#include <exception>

#include <QDebug>

#include "base/json_parse.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"
#include "crypto/sodium.h"
#include "crypto/totp.h"

namespace zelvon {

namespace {

// How long a colleague's automatic approval lasts.
constexpr std::chrono::seconds castApprovalValidity{3'600};
// How long the key of a passkey assertion lasts.
constexpr std::chrono::seconds assertionLeaseLength{60};
// The colleague named in seeded requests when no organization lists the requester.
const QString seededRequesterName = QStringLiteral("Riley Chen");

// Never returns, which lets callers dereference an iterator or use a value straight after the
// check that guards it.
[[noreturn]] void refuseEscrowRecord() {
    throw demoRefusal(QStringLiteral("The escrowed authenticator key cannot be read."), 422, "validation_failed");
}

// The seed in an opened escrow record {"secret", "algorithm", "digits", "period"}. Digits and period are checked
// before anything else is taken, so that no code is ever computed with a period of zero.
OtpauthLink readEscrowedSeed(const Bytes& plaintext) {
    // Holds the parsed copy of the seed, so it must outlive the wipe guard declared below, which
    // clears text inside it.
    Json record = parseJson(plaintext);
    if (!record.is_object())
        refuseEscrowRecord();
    const auto secret = record.find("secret");
    if (secret == record.end() || !secret->is_string())
        refuseEscrowRecord();
    // Taken by reference so that the guard wipes the string inside the record itself, not a copy.
    // It runs on every way out from here, including the refusals below.
    std::string& secretText = secret->get_ref<std::string&>();
    WipeTextOnExit wipeSecret(secretText);
    const auto digits = record.find("digits");
    const auto period = record.find("period");
    // Only JSON integers pass: a period written as "30" or 30.0 is refused.
    if (digits == record.end() || !digits->is_number_integer() || period == record.end() ||
        !period->is_number_integer())
        refuseEscrowRecord();
    // Read as 64-bit values so that the range check sees the full number before it is narrowed to
    // int. A digit count of 4294967302 would otherwise narrow to 6 and look valid.
    const auto digitCount = digits->get<std::int64_t>();
    const auto seconds = period->get<std::int64_t>();
    if (digitCount < kTotpMinDigits || digitCount > kTotpMaxDigits || seconds < kTotpMinPeriod ||
        seconds > kTotpMaxPeriod)
        throw demoRefusal(QStringLiteral("An authenticator needs 6 to 8 digits and a period of 10 to 300 seconds."),
                          422, "validation_failed");

    OtpauthLink seed;
    seed.secret = fromBase64Url(secretText);
    const auto algorithm = record.find("algorithm");
    const std::string name = algorithm != record.end() && algorithm->is_string() ? algorithm->get<std::string>() : "";
    // Any other name, and a missing or non-text one, falls back to SHA-1.
    seed.algorithm = name == "SHA256"   ? TotpAlgorithm::sha256
                     : name == "SHA512" ? TotpAlgorithm::sha512
                                        : TotpAlgorithm::sha1;
    seed.digits = static_cast<int>(digitCount);
    seed.period = static_cast<int>(seconds);
    return seed;
}

} // namespace

// ---- Engine ----

MockRequest& MockServerCore::request(const QString& requestId) {
    // The result refers to the stored request, so changes made through it change the server's
    // state. An unknown id is refused, never returned as an empty request.
    for (MockRequest& stored : _state.requests) {
        if (stored.id == requestId)
            return stored;
    }
    refuseNotFound(QStringLiteral("Request"));
}

// Adds a request for the demo user once the item and the earlier requests allow it. If the item
// has a cast approver and a delay is set, a timer later carries the request on to _castApprove;
// otherwise it waits for a decision made through approveRequest or denyRequest.
AccessRequest MockServerCore::requestAccess(const QString& itemId, const QString& reason) {
    const MockItem& stored = item(itemId);
    if (!stored.onRequest)
        throw demoRefusal(QStringLiteral("This item does not need approval."), 409);
    // A user who is among the item's approvers already has an entry with a key for it, so there is
    // nothing to ask for.
    if (stored.approverKeys.contains(demoUserId))
        refuse(409, "invalid_state");
    // Only a pending request blocks a new one; after a denial or an expiry the user may ask again.
    // The refusal carries the earlier request's id so that the caller can find it.
    for (const MockRequest& earlier : _state.requests) {
        if (earlier.itemId == itemId && earlier.requesterId == demoUserId &&
            earlier.status == AccessRequestStatus::pending)
            refuse(409, "request_already_pending", Json{{"access_request_id", earlier.id.toStdString()}});
    }

    MockRequest made;
    made.id = newId(QStringLiteral("r"));
    made.itemId = itemId;
    made.requesterId = demoUserId;
    made.requesterName = demoUserName;
    made.reason = reason;
    made.createdAt = now();
    // Worked out once, at creation, and stored with the request.
    made.required = approvalsRequiredFor(stored, demoUserId);
    _state.requests.push_back(std::move(made));
    // Looked up again because the local object has been moved from.
    const MockRequest& added = _state.requests.back();

    if (_state.automaticApprovalDelay.has_value() && _state.castApprovers.contains(itemId)) {
        // The callback gets its own copy of the id, not a reference to the request: the list may
        // change before the timer fires, so _castApprove searches for the request anew.
        const QString requestId = added.id;
        _approvalTimers[requestId] =
            _clock.schedule(*_state.automaticApprovalDelay, [this, requestId] { _castApprove(requestId); });
    }
    return requestWire(added);
}

// Plays the colleague's part when the timer fires: seals the item key to the demo user's public
// key and marks the request approved. Each missing precondition ends the call quietly, with the
// request unchanged.
void MockServerCore::_castApprove(const QString& requestId) {
    // The handle of the running timer goes; the call itself is already under way.
    _approvalTimers.erase(requestId);
    MockRequest* found = nullptr;
    // Searched here and not through request(), which throws for an unknown id; in a timer callback
    // a missing request just ends the call.
    for (MockRequest& stored : _state.requests) {
        if (stored.id == requestId) {
            found = &stored;
            break;
        }
    }
    // The request may have been decided while the timer ran, and that decision stands.
    if (found == nullptr || found->status != AccessRequestStatus::pending)
        return;
    const CastApprover* approver = _state.castApprovers.find(found->itemId);
    if (approver == nullptr || !approver->keys.has_value() || !approver->itemKey.has_value() ||
        !_state.accountKeyStatement.has_value())
        return;

    // Everything that can fail comes before the request changes; a failure leaves it pending.
    std::string sealed;
    try {
        // The statement is checked against the user's id before its encryption key is used, so the
        // item key is sealed only to a key that passed this check.
        const AccountPublicKeys user =
            verifyAccountKeyStatement(_state.accountKeyStatement->toStdString(), demoUserId.toStdString());
        sealed = sealItemKeyFor(*approver->itemKey, user.encryption, approver->keys->sign, demoUserId.toStdString());
    } catch (const std::exception& failure) {
        qWarning() << "The automatic approval of request" << requestId << "failed:" << failure.what();
        return;
    }

    // This one approval decides the request, without a look at the number required. Approved at
    // 10:00:00, it expires at 11:00:00, and accessRequests reports it as expired from that second
    // on.
    found->approvals.set(approver->userId, approver->name);
    found->status = AccessRequestStatus::approved;
    found->expiresAt = now() + castApprovalValidity;
    found->decidedByName = approver->name;
    found->grantedKey = QString::fromStdString(sealed);
}

AccessRequest MockServerCore::approveRequest(const QString& requestId, TimePoint expiresAt,
                                             const QString& sealedItemKey) {
    // approve() takes the sealed key before the expiry, the reverse of this method's own order.
    return approve(request(requestId), sealedItemKey, expiresAt);
}

AccessRequest MockServerCore::denyRequest(const QString& requestId) {
    return deny(request(requestId));
}

// Lists the user's own requests and those the user can decide. There is no expiry timer: reading
// the list is what turns overdue approvals into expired ones, so this call also changes state.
std::vector<AccessRequest> MockServerCore::accessRequests() {
    const TimePoint current = now();
    for (MockRequest& stored : _state.requests) {
        if (stored.status == AccessRequestStatus::approved && stored.expiresAt.has_value() &&
            *stored.expiresAt <= current)
            stored.status = AccessRequestStatus::expired;
    }
    std::vector<AccessRequest> out;
    // New requests are appended, so walking backwards puts the newest first.
    for (auto it = _state.requests.rbegin(); it != _state.requests.rend(); ++it) {
        const MockRequest& stored = *it;
        // Someone else's request shows only while its item exists and the user is one of its
        // approvers. _findItem gives null for a missing item, so one orphaned request is skipped
        // and the rest of the list survives. The user's own requests are listed even then.
        if (stored.requesterId != demoUserId) {
            const MockItem* subject = _findItem(stored.itemId);
            if (subject == nullptr || !subject->approverKeys.contains(demoUserId))
                continue;
        }
        out.push_back(requestWire(stored));
    }
    return out;
}

// Seeds a request from any requester. It skips the checks of requestAccess and starts no timer, so
// the request stays pending until somebody decides it.
QString MockServerCore::addDemoRequest(const QString& itemId, const QString& requesterId, const QString& reason) {
    const MockItem& stored = item(itemId);
    QString requesterName = seededRequesterName;
    for (const Organization& organization : _state.organizations) {
        for (const Member& member : organization.members) {
            if (member.id == requesterId) {
                requesterName = member.name;
                // Leaves only the inner loop; if several organizations list the requester, the
                // name from the last of them is used.
                break;
            }
        }
    }
    MockRequest made;
    made.id = newId(QStringLiteral("r"));
    made.itemId = itemId;
    made.requesterId = requesterId;
    made.requesterName = requesterName;
    made.reason = reason;
    made.createdAt = now();
    made.required = approvalsRequiredFor(stored, requesterId);
    _state.requests.push_back(std::move(made));
    return _state.requests.back().id;
}

// The pair is made on first use and then kept, so the key id handed out by totpEscrowKey still
// matches when enrolTotp compares it.
const BoxKeyPair& MockServerCore::_escrowOf(const QString& organizationId) {
    if (const BoxKeyPair* pair = _state.escrowKeyPairs.find(organizationId))
        return *pair;
    return _state.escrowKeyPairs.set(organizationId, BoxKeyPair::fromPrivate(randomBytes(32)));
}

// Asking for the info creates the pair if there is none yet. The statement keeps its default until
// putTotpEscrowStatement has stored one.
TotpEscrowKeyInfo MockServerCore::_escrowInfo(const QString& organizationId) {
    const BoxKeyPair& pair = _escrowOf(organizationId);
    TotpEscrowKeyInfo info;
    info.keyId = QString::fromStdString(pair.id());
    info.publicKey = QString::fromStdString(pair.encoded());
    if (const QString* statement = _state.escrowStatements.find(organizationId))
        info.statement = *statement;
    return info;
}

TotpEscrowKeyInfo MockServerCore::totpEscrowKey(const QString& organizationId) {
    return _escrowInfo(organizationId);
}

TotpEscrowKeyInfo MockServerCore::putTotpEscrowStatement(const QString& organizationId, const QString& statement) {
    // Members check the statement against the organization's identity; the server only relays it.
    _state.escrowStatements.set(organizationId, statement);
    return _escrowInfo(organizationId);
}

// Takes over a seed that the client sealed to the key from totpEscrowKey. All checks and the
// decryption come before the first change of state, so a refused enrolment leaves an earlier one
// intact. Afterwards verifyTotp must succeed before totpCode hands out codes.
TotpInfo MockServerCore::enrolTotp(const QString& itemId, const QString& escrowEnvelope, const QString& escrowKeyId,
                                   const QString& linkedItemId) {
    MockItem& stored = item(itemId);
    const MockVault* holder = _state.vaults.find(stored.vaultId);
    // The vault must belong to an organization because escrow keys are kept per organization.
    if (stored.type != VaultItemType::totp || !stored.totp.has_value() || !stored.totp->issued() || holder == nullptr ||
        !holder->orgId.has_value())
        throw demoRefusal(QStringLiteral("Not an issued TOTP item."), 422);
    const QString organizationId = *holder->orgId;
    const BoxKeyPair& pair = _escrowOf(organizationId);
    // Compared before the envelope is opened, so that a stale key gets its own error code and not
    // a decryption failure.
    if (escrowKeyId.toStdString() != pair.id())
        throw demoRefusal(QStringLiteral("The escrow key has changed."), 409, "totp_escrow_key_changed");

    const ParsedEnvelope parsed = parseEnvelope(escrowEnvelope.toStdString());
    // The ids come from this call and the item's vault, not from the envelope, so boxOpen works
    // with what the envelope is expected to be sealed for.
    const EnvelopeContext context{
        {"item", itemId.toStdString()}, {"org", organizationId.toStdString()}, {"tek", escrowKeyId.toStdString()}};
    Bytes plaintext = boxOpen(parsed, context, pair, purposes::totpEscrow);
    // Clears the opened record on return and also when readEscrowedSeed throws.
    WipeOnExit wipePlaintext{&plaintext};
    OtpauthLink seed = readEscrowedSeed(plaintext);

    TotpInfo info;
    info.mode = QStringLiteral("issued");
    info.digits = seed.digits;
    info.period = seed.period;
    // The info starts fresh, so enrolling again without a linked item drops an earlier link.
    if (!linkedItemId.isEmpty())
        info.linkedItemId = linkedItemId;
    // The seed is moved away here; its digits and period had to be copied into the info first.
    _state.enrolledSeeds.set(itemId, std::move(seed));
    // Every new seed needs a new confirmation.
    _state.verifiedSeedItems.erase(itemId);
    stored.totp = info;
    stored.updatedAt = now();
    return info;
}

// Returns the step along with the code so that totpCode derives the end of validity from the same
// clock reading. A second reading could fall into the next step.
std::pair<QString, std::int64_t> MockServerCore::_currentCode(const OtpauthLink& seed) const {
    const std::int64_t step = totpStep(now(), seed.period);
    return {computeTotp(seed, step), step};
}

// Confirms an enrolment with a code from the user's authenticator. Only the current step counts:
// with a period of 30 seconds, a code shown at 12:00:29 is refused at 12:00:30.
TotpInfo MockServerCore::verifyTotp(const QString& itemId, const QString& code) {
    const OtpauthLink* seed = _state.enrolledSeeds.find(itemId);
    if (seed == nullptr)
        refuseNotFound(QStringLiteral("Enrolment"));
    const QString expected = _currentCode(*seed).first;
    Bytes given = utf8Bytes(code);
    Bytes wanted = utf8Bytes(expected);
    WipeOnExit wipeCodes{&given, &wanted};
    // A code of another length is a mismatch at once; equalBytes only gets inputs of equal size.
    if (given.size() != wanted.size() || !equalBytes(given, wanted))
        throw demoRefusal(QStringLiteral("That code does not match."), 422, "totp_code_mismatch");
    // Looked up before the seed is marked as verified, so a refusal here leaves no mark behind.
    const MockItem& stored = item(itemId);
    _state.verifiedSeedItems.insert(itemId);
    return stored.totp.value_or(TotpInfo{});
}

TotpCode MockServerCore::totpCode(const QString& itemId) {
    // Called only for its check of the id; the result is not needed.
    item(itemId);
    const OtpauthLink* seed = _state.enrolledSeeds.find(itemId);
    if (seed == nullptr)
        throw demoRefusal(QStringLiteral("Not an issued TOTP item."), 409);
    // enrolTotp removes the mark, so a replaced seed gives no codes until it is confirmed again.
    if (_state.verifiedSeedItems.count(itemId) == 0)
        throw demoRefusal(QStringLiteral("No code until the enroller confirms one."), 409, "totp_not_verified");
    const auto [code, step] = _currentCode(*seed);
    TotpCode out;
    out.code = code;
    // The code ends where the next step begins. With a period of 30 at 1,000 seconds the step is
    // 33, so the code is valid until 30 * 34 = 1,020.
    out.validUntil = TimePoint(std::chrono::seconds(static_cast<std::int64_t>(seed->period) * (step + 1)));
    return out;
}

TotpInfo MockServerCore::linkTotp(const QString& itemId, const QString& linkedItemId) {
    MockItem& stored = item(itemId);
    if (stored.type != VaultItemType::totp)
        throw demoRefusal(QStringLiteral("Not a TOTP item."), 422, "not_totp_item");
    // The demo does not unlink: an empty id is refused like an item of another vault.
    const MockItem* linked = linkedItemId.isEmpty() ? nullptr : _findItem(linkedItemId);
    if (linked == nullptr || linked->vaultId != stored.vaultId)
        throw demoRefusal(QStringLiteral("Link a login in the same vault."), 422);
    // Starts from the stored info so that mode, digits and period survive the change of link.
    TotpInfo info = stored.totp.value_or(TotpInfo{});
    info.linkedItemId = linkedItemId;
    stored.totp = info;
    stored.updatedAt = now();
    return info;
}

// Checks the item and records nothing.
void MockServerCore::reportTotpViews(const QString& itemId) {
    item(itemId);
}

// Signs nothing itself: it releases the encrypted payload and the wrapped key, and the client
// makes the assertion. The hash is only checked for its length.
ItemRelease MockServerCore::passkeyAssertion(const QString& itemId, const Bytes& clientDataHash) {
    const MockItem& stored = item(itemId);
    if (stored.type != VaultItemType::passkey)
        throw demoRefusal(QStringLiteral("This item is not a passkey."), 422, "not_passkey_item");
    // WebAuthn's client data hash is a SHA-256 digest, hence 32 bytes.
    if (clientDataHash.size() != 32)
        throw demoRefusal(QStringLiteral("Bad hash."), 422);
    ItemRelease release;
    release.encryptedPayload = stored.encryptedPayload;
    release.wrappedItemKey = stored.wrappedItemKey;
    release.itemKeyVersion = stored.itemKeyVersion;
    if (stored.onRequest) {
        // Without an approver entry for the user, the release goes out with sealedItemKey left at
        // its default.
        if (const QString* own = stored.approverKeys.find(demoUserId))
            release.sealedItemKey = *own;
    }
    release.leaseExpiresAt = now() + assertionLeaseLength;
    return release;
}

// ---- Operations ----

QCoro::Task<std::vector<AccessRequest>> MockZelvonApi::accessRequests() {
    co_await _pause();
    co_return _core.accessRequests();
}

// Parameters are taken by value because the coroutine is suspended in _pause before it uses them;
// references to the caller's arguments could dangle by then.
QCoro::Task<AccessRequest> MockZelvonApi::requestAccess(QString itemId, QString reason) {
    co_await _pause();
    co_return _core.requestAccess(itemId, reason);
}

QCoro::Task<AccessRequest> MockZelvonApi::approveRequest(QString requestId, TimePoint expiresAt,
                                                         QString sealedItemKey) {
    co_await _pause();
    co_return _core.approveRequest(requestId, expiresAt, sealedItemKey);
}

QCoro::Task<AccessRequest> MockZelvonApi::denyRequest(QString requestId) {
    co_await _pause();
    co_return _core.denyRequest(requestId);
}

// The demo raises no alerts.
QCoro::Task<std::vector<SecurityAlert>> MockZelvonApi::securityAlerts(bool) {
    co_return std::vector<SecurityAlert>{};
}

// Accepts any alert id and changes nothing.
QCoro::Task<> MockZelvonApi::resolveAlert(QString, bool) {
    co_return;
}

QCoro::Task<TotpInfo> MockZelvonApi::enrolTotp(QString itemId, QString escrowEnvelope, QString escrowKeyId,
                                               QString linkedItemId) {
    co_await _pause();
    co_return _core.enrolTotp(itemId, escrowEnvelope, escrowKeyId, linkedItemId);
}

QCoro::Task<TotpInfo> MockZelvonApi::verifyTotp(QString itemId, QString code) {
    co_await _pause();
    co_return _core.verifyTotp(itemId, code);
}

QCoro::Task<TotpInfo> MockZelvonApi::linkTotp(QString itemId, QString linkedItemId) {
    co_await _pause();
    co_return _core.linkTotp(itemId, linkedItemId);
}

QCoro::Task<TotpCode> MockZelvonApi::totpCode(QString itemId) {
    co_await _pause();
    co_return _core.totpCode(itemId);
}

QCoro::Task<> MockZelvonApi::reportTotpViews(QString itemId, std::vector<TotpViewReport>) {
    co_await _pause();
    _core.reportTotpViews(itemId);
}

QCoro::Task<TotpEscrowKeyInfo> MockZelvonApi::totpEscrowKey(QString organizationId) {
    co_await _pause();
    co_return _core.totpEscrowKey(organizationId);
}

QCoro::Task<TotpEscrowKeyInfo> MockZelvonApi::putTotpEscrowStatement(QString organizationId, QString statement) {
    co_await _pause();
    co_return _core.putTotpEscrowStatement(organizationId, statement);
}

// SSH certificates need a certificate authority, which the demo does not have: refused at once.
QCoro::Task<SshAuthority> MockZelvonApi::sshAuthority(QString) {
    // The co_return below makes this function a coroutine, so the refusal is delivered when the
    // task is awaited, not thrown at the call.
    MockServerCore::refuseNotInDemo();
    co_return SshAuthority{};
}

QCoro::Task<SshCertificate> MockZelvonApi::sshCertificate(QString, QString) {
    MockServerCore::refuseNotInDemo();
    co_return SshCertificate{};
}

// Unlike the two operations above, this one completes without a refusal; the settings are dropped.
QCoro::Task<> MockZelvonApi::setSshCertificateConnection(QString, std::optional<QString>, std::int64_t,
                                                         std::optional<QString>) {
    co_return;
}

QCoro::Task<ItemRelease> MockZelvonApi::passkeyAssertion(QString itemId, Bytes clientDataHash) {
    co_await _pause();
    co_return _core.passkeyAssertion(itemId, clientDataHash);
}

// Not a coroutine: the request exists, and its id is known, as soon as the call returns.
QString MockZelvonApi::addDemoRequest(const QString& itemId, const QString& requesterId, const QString& reason) {
    return _core.addDemoRequest(itemId, requesterId, reason);
}

} // namespace zelvon
