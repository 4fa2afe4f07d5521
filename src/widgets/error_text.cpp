/*
 * Turns a caught failure into text by rethrowing it and matching its type in a fixed order. Other
 * parts of the program add their own kinds to a process-wide list, which is searched between the
 * server failures and the built-in kinds. A failure that nothing recognises ends in the general
 * sentence.
 */
#include "widgets/error_text.h"

#include <vector>

#include "core/api/api_exception.h"
#include "core/device/device_seal.h"
#include "core/device/keyring_data.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

// Created on first use, so a sentence can be installed even while static objects elsewhere are
// still being set up.
std::vector<FailureSentence>& failureSentences() {
    static std::vector<FailureSentence> sentences;
    return sentences;
}

std::optional<QString> installedSentence(const std::exception_ptr& failure) {
    for (const FailureSentence& sentence : failureSentences()) {
        try {
            if (std::optional<QString> text = sentence(failure))
                return text;
        } catch (...) {
            // A sentence function that fails is passed over.
        }
    }
    return std::nullopt;
}

} // namespace

void addFailureSentence(FailureSentence sentence) {
    // An empty function is dropped here, as calling it could only throw.
    if (sentence)
        failureSentences().push_back(std::move(sentence));
}

QString generalFailureSentence() {
    return QStringLiteral("Something went wrong. Please try again.");
}

QString approvalIncompleteSentence(long long approved, long long required) {
    // The second argument fills both places marked %2: 1 and 3 give "Approved by 1 of 3 so far. It
    // opens once 3 approvers have agreed."
    return QStringLiteral("Approved by %1 of %2 so far. It opens once %2 approvers have agreed.")
        .arg(approved)
        .arg(required);
}

QString approvalPendingConversionSentence() {
    return QStringLiteral("An admin's app is still applying this vault's approval rule to this item. Try again in a "
                          "few minutes.");
}

QString approvalRequiredSentence() {
    return QStringLiteral("This item needs approval. Ask for access and an approver will be notified.");
}

QString describeError(const std::exception_ptr& failure) {
    if (!failure)
        return generalFailureSentence();
    // Rethrowing is the way to learn the type behind an exception_ptr. It is done in two rounds so
    // that the installed sentences can claim a failure before the built-in kinds do.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        return e.message();
    } catch (...) {
    }
    if (std::optional<QString> text = installedSentence(failure))
        return *text;
    try {
        std::rethrow_exception(failure);
    } catch (const LockedOut& e) {
        return e.message();
    } catch (const WrongPassword& e) {
        return e.message();
    } catch (const CryptoError& e) {
        // Other crypto codes leave this handler without a sentence and get the general one.
        if (e.code() == CryptoErrorCode::keyWiped)
            return QStringLiteral("The vault locked before this finished. Unlock and try again.");
    } catch (const DeviceSealException&) {
        return QStringLiteral("This device's secure storage could not be used just now. Make sure the computer is "
                              "unlocked and try again.");
    } catch (...) {
    }
    return generalFailureSentence();
}

} // namespace zelvon
