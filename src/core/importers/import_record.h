// What every format reader produces: neutral import records, warnings, the parse result, the two refusals,
// and the reader interface itself. Plain data only, so a result can be handed between threads by copying.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QList>
#include <QString>
#include <QStringList>

#include "crypto/encoding.h"

namespace zelvon {

// One file handed to a reader: its bytes and the name the user picked.
struct ImportInput {
    Bytes bytes;
    QString name;

    // The text after the last full stop of the name, lower-cased; empty when there is none or the name ends
    // with one.
    QString extension() const;
    // Overwrites every byte with 0 (the length is kept).
    void wipe();
};

// The options of one parse. The password is none on the first attempt.
struct ImportOptions {
    std::optional<QString> password;
};

enum class ImportKind { login, note, card, identity, sshKey, apiKey };

struct ImportField {
    QString label;
    QString value;
    bool secret = false;

    friend bool operator==(const ImportField&, const ImportField&) = default;
};

// One item of the source, as neutral as the readers can make it.
struct ImportRecord {
    ImportRecord(ImportKind kind, QString where)
        : where(std::move(where))
        , kind(kind) {}

    QString where;
    ImportKind kind;
    QString title;
    QString username;
    QString password; // untrimmed
    QString notes;
    QStringList urls; // the first is the main one
    QString totp;
    QList<ImportField> fields;
    QStringList folder; // outermost part first
    QStringList tags;
    bool favorite = false;
    int attachmentCount = 0;
    int passkeyCount = 0;
    QString privateKey;
    QString publicKey;

    // No title, user name, notes (blank counts as empty), password, TOTP, non-blank URL, field or private key.
    bool isEmpty() const;
    // Overwrites the password, notes, TOTP, private key and secret field values where this record is their only
    // holder (see wipeText), and empties them.
    void wipeSecrets();

    friend bool operator==(const ImportRecord&, const ImportRecord&) = default;
};

} // namespace zelvon

// Nothing in a record points into the record itself: a list of them grows by moving its memory as it is.
Q_DECLARE_TYPEINFO(zelvon::ImportRecord, Q_RELOCATABLE_TYPE);

namespace zelvon {

enum class ImportWarningKind { skipped, notImported, note };

struct ImportWarning {
    ImportWarningKind kind;
    QString text;
    QString where; // empty when the warning concerns the whole file

    // "<where>: <text>", or the text alone without a location.
    QString toString() const;

    friend bool operator==(const ImportWarning&, const ImportWarning&) = default;
};

struct ImportParseResult {
    QString sourceName;
    QList<ImportRecord> records;
    QList<ImportWarning> warnings;

    // Wipes the secrets of every record, unless the list is shared with another holder (it is not detached to do
    // so: that would only wipe fresh copies).
    void wipeSecrets();
};

// The refusal of a file, with one complete sentence for the user.
class ImportFormatException : public std::exception {
public:
    explicit ImportFormatException(QString message);

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// The file is protected: no password was given, or the given one did not open it.
class ImportPasswordRequired : public std::exception {
public:
    explicit ImportPasswordRequired(bool wrongPassword);

    bool wrongPassword() const { return _wrongPassword; }
    // "The file is protected." or "Wrong password for that file."
    QString toString() const;
    const char* what() const noexcept override;

private:
    bool _wrongPassword;
};

// A reader of one outside format. Readers hold no state: one shared instance serves every parse, on any
// thread.
class Importer {
public:
    virtual ~Importer() = default;

    // Stable identifier, lower case with "_"; unique among all readers.
    virtual QString id() const = 0;
    // What the user is shown, e.g. "LastPass (CSV)".
    virtual QString name() const = 0;
    // File extensions it reads, lower case without the dot.
    virtual QStringList extensions() const = 0;
    // Detection score: 0 not this format, 50 plausible, 100 and above certain. May throw (counts as 0).
    virtual int canRead(const ImportInput& input) const = 0;
    // Reads the file, or throws ImportFormatException or ImportPasswordRequired. Keeps neither argument.
    virtual ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const = 0;
};

} // namespace zelvon
