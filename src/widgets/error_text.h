// The one place where a failure becomes the sentence a user reads.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <QString>

namespace zelvon {

// The sentence for any failure. The first match wins: a server failure's own message; the sentences of the
// failure kinds installed with addFailureSentence; lock-out and wrong-password their own sentences; a key used
// after the vault locked, and the device seal, their fixed sentences; anything else the general sentence.
// In a catch block, pass std::current_exception().
QString describeError(const std::exception_ptr& failure);
// A failure object of a known type (copied with its own type).
template <typename Failure>
requires(!std::is_same_v<std::decay_t<Failure>, std::exception_ptr>) QString describeError(const Failure& failure) {
    return describeError(std::make_exception_ptr(failure));
}

// A sentence for failure kinds that live in other parts of the program (the approval refusals of the
// application state): answers the sentence, or nothing when the failure is not of its kind. Checked after
// server failures and before every other kind, in the order installed.
using FailureSentence = std::function<std::optional<QString>(const std::exception_ptr& failure)>;
void addFailureSentence(FailureSentence sentence);

// The fixed sentences.
QString generalFailureSentence();
QString approvalIncompleteSentence(long long approved, long long required);
QString approvalPendingConversionSentence();
QString approvalRequiredSentence();

} // namespace zelvon
