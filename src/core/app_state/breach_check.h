// How often a password appears in the known-breach collection, learnt without revealing the password: the
// password is hashed with SHA-1 on the device, only the first five hexadecimal characters of the digest are sent
// (a range query), the service answers with every digest ending that shares them, and the match is made here.
// A range source answers the queries: the range service over HTTPS, or the demo's built-in table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include "base/clock.h"
#include "base/secret_text.h"

namespace zelvon {

// The range service's host and the address its queries go to.
inline constexpr const char* kBreachRangeHost = "api.pwnedpasswords.com";
inline constexpr const char* kBreachRangeUrl = "https://api.pwnedpasswords.com";
// One limit for sending the query and reading the answer.
inline constexpr std::chrono::seconds kBreachRequestLimit{10};
// The largest answer accepted, in bytes.
inline constexpr std::size_t kBreachAnswerLimit = 262'144;
// The only headers a range query carries (besides the host and the closing of the connection).
inline constexpr const char* kBreachUserAgent = "password-manager-breach-check";

// A refusal the state decides on the device (a scan already running, the breach check switched off).
class HealthStateError : public std::logic_error {
public:
    explicit HealthStateError(const QString& message)
        : std::logic_error(message.toStdString())
        , _message(message) {}
    const QString& message() const { return _message; }

private:
    QString _message;
};

inline constexpr const char* kBreachCheckOffSentence = "The breach check is off.";

// A look-up that could not be done; the reason is a lower-case phrase.
class BreachCheckUnavailable : public std::exception {
public:
    explicit BreachCheckUnavailable(QString reason);
    const QString& reason() const { return _reason; }
    // "The breach check could not be done: " followed by the reason.
    QString message() const;
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _reason;
    std::string _what;
};

// The SHA-1 digest of the text's UTF-8 bytes as 40 upper-case hexadecimal digits.
QString sha1Hex(const QString& text);

// The count on the answer's line for the 35-character digest ending (0 for a filler line or no line at all).
// Raises BreachCheckUnavailable for a malformed line met before the match, and for an answer without any
// well-formed line.
std::int64_t breachCountInRange(const QString& answer, const QString& suffix);

// Answers range queries.
class BreachRangeSource {
public:
    virtual ~BreachRangeSource() = default;
    // The answer text for a prefix of five upper-case hexadecimal characters.
    virtual QCoro::Task<QString> fetchRange(QString prefix) = 0;
    // Releases what the source holds.
    virtual void close() = 0;
    // Whether the answers are made up on the device.
    virtual bool simulated() const = 0;
};

// Asks the range service: one HTTP/1.1 GET per query on a connection of its own, sending exactly the host, the
// user agent, "Add-Padding: true" and the closing of the connection; redirects are not followed; one time limit
// covers the request and the answer; a longer answer than the limit is refused.
class HibpRangeSource final : public BreachRangeSource {
public:
    // The base address is the service's unless a test points it at a local server.
    explicit HibpRangeSource(Clock& clock, QUrl baseUrl = QUrl(QString::fromLatin1(kBreachRangeUrl)),
                             Microseconds limit = kBreachRequestLimit, std::size_t answerLimit = kBreachAnswerLimit);
    ~HibpRangeSource() override;

    QCoro::Task<QString> fetchRange(QString prefix) override;
    // Aborts a query still under way and refuses later ones.
    void close() override;
    bool simulated() const override { return false; }

private:
    struct Exchange;

    Clock& _clock;
    QUrl _baseUrl;
    Microseconds _limit;
    std::size_t _answerLimit;
    std::shared_ptr<Exchange> _open;
    bool _closed = false;
};

// The demo's source: answers at once from a built-in table of well-known weak passwords; nothing leaves the
// device.
class DemoBreachSource final : public BreachRangeSource {
public:
    QCoro::Task<QString> fetchRange(QString prefix) override;
    void close() override {}
    bool simulated() const override { return true; }
};

// Raises the argument error unless the prefix is five upper-case hexadecimal characters.
void checkBreachRangePrefix(const QString& prefix);

// Counts one password's breaches through a range source.
class BreachChecker {
public:
    explicit BreachChecker(std::unique_ptr<BreachRangeSource> source);

    // The number of times the password was seen in breaches; failures of the source pass through.
    QCoro::Task<std::int64_t> count(QString password);
    // The same for a secret: its digest is taken straight from its UTF-8.
    QCoro::Task<std::int64_t> count(SecretText password);
    void close();
    bool simulated() const;

private:
    std::unique_ptr<BreachRangeSource> _source;
};

} // namespace zelvon
