#include "core/importers/importer_registry.h"

#include <algorithm>

#include "core/importers/bitwarden_csv.h"
#include "core/importers/bitwarden_json.h"
#include "core/importers/browser_csv.h"
#include "core/importers/dashlane_importers.h"
#include "core/importers/enpass.h"
#include "core/importers/generic_csv.h"
#include "core/importers/keepass.h"
#include "core/importers/keeper.h"
#include "core/importers/manager_csv.h"
#include "core/importers/one_password_importers.h"
#include "core/importers/proton_pass_importers.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// The readers built into this program. A new reader is added here; until then its source lists it by the
// identity below and it reads nothing.
QList<ImporterPtr> builtReaders() {
    // clang-format off
    return {
        std::make_shared<ChromiumCsvImporter>(),
        std::make_shared<FirefoxCsvImporter>(),
        std::make_shared<SafariCsvImporter>(),
        std::make_shared<OnePuxImporter>(),
        std::make_shared<OnePasswordCsvImporter>(),
        std::make_shared<BitwardenJsonImporter>(),
        std::make_shared<BitwardenCsvImporter>(),
        std::make_shared<LastPassCsvImporter>(),
        std::make_shared<DashlaneCsvImporter>(),
        std::make_shared<DashlaneJsonImporter>(),
        std::make_shared<KeePassXmlImporter>(),
        std::make_shared<KeePassXcCsvImporter>(),
        std::make_shared<KdbxNotice>(),
        std::make_shared<ProtonPassJsonImporter>(),
        std::make_shared<ProtonPassCsvImporter>(),
        std::make_shared<NordPassCsvImporter>(),
        std::make_shared<KeeperJsonImporter>(),
        std::make_shared<KeeperCsvImporter>(),
        std::make_shared<RoboFormCsvImporter>(),
        std::make_shared<EnpassJsonImporter>(),
        // Any other CSV with a password column: the fallback, last.
        std::make_shared<GenericCsvImporter>(),
    };
    // clang-format on
}

struct ReaderIdentity {
    const char16_t* id;
    const char16_t* name;
    std::initializer_list<const char16_t*> extensions;
};

// Every reader the sources name, with what the source step and the file dialog show of it.
const ReaderIdentity kReaderIdentities[] = {
    {u"chromium_csv", u"Chrome, Edge or Google Password Manager (CSV)", {u"csv"}},
    {u"firefox_csv", u"Firefox (CSV)", {u"csv"}},
    {u"safari_csv", u"Safari or Apple Passwords (CSV)", {u"csv"}},
    {u"1password_1pux", u"1Password (1PUX)", {u"1pux"}},
    {u"1password_csv", u"1Password (CSV)", {u"csv"}},
    {u"bitwarden_json", u"Bitwarden (JSON)", {u"json", u"zip"}},
    {u"bitwarden_csv", u"Bitwarden (CSV)", {u"csv"}},
    {u"lastpass_csv", u"LastPass (CSV)", {u"csv"}},
    {u"dashlane_csv", u"Dashlane (CSV or zip)", {u"zip", u"csv"}},
    {u"dashlane_json", u"Dashlane (older JSON)", {u"json"}},
    {u"keepass_xml", u"KeePass 2 (XML)", {u"xml"}},
    {u"keepassxc_csv", u"KeePassXC (CSV)", {u"csv"}},
    {u"keepass_kdbx", u"KeePass database (.kdbx)", {u"kdbx"}},
    {u"protonpass_json", u"Proton Pass (JSON or zip)", {u"json", u"zip", u"pgp"}},
    {u"protonpass_csv", u"Proton Pass (CSV)", {u"csv"}},
    {u"nordpass_csv", u"NordPass (CSV)", {u"csv"}},
    {u"keeper_json", u"Keeper (JSON)", {u"json"}},
    {u"keeper_csv", u"Keeper (CSV)", {u"csv"}},
    {u"roboform_csv", u"RoboForm (CSV)", {u"csv"}},
    {u"enpass_json", u"Enpass (JSON)", {u"json"}},
    {u"generic_csv", u"Other (CSV)", {u"csv"}},
};

// A reader this build names but does not have yet: it recognises no file and refuses to parse.
class PendingImporter final : public Importer {
public:
    // Copies the identity into Qt strings once. They do not change afterwards, so one shared
    // instance can answer on several threads without a lock.
    explicit PendingImporter(const ReaderIdentity& identity)
        : _id(QString::fromUtf16(identity.id))
        , _name(QString::fromUtf16(identity.name)) {
        for (const char16_t* extension : identity.extensions)
            _extensions.append(QString::fromUtf16(extension));
    }

    QString id() const override { return _id; }
    QString name() const override { return _name; }
    QStringList extensions() const override { return _extensions; }
    int canRead(const ImportInput&) const override { return 0; }
    ImportParseResult parse(const ImportInput&, const ImportOptions&) const override {
        // The name is put into the sentence, for example "This version cannot read Keeper (CSV)
        // files yet."
        throw ImportFormatException(QStringLiteral("This version cannot read %1 files yet.").arg(_name));
    }

private:
    QString _id;
    QString _name;
    QStringList _extensions;
};

// One program the user can choose, with the ids of the readers for its exports. Each id has to
// appear in kReaderIdentities, which is what ensures that a reader is found for it. The order of
// the ids becomes the order of the source's readers.
struct SourceDefinition {
    const char16_t* id;
    const char16_t* label;
    const char16_t* instructions;
    std::initializer_list<const char16_t*> readers;
};

// Sources are offered in this order. A reader may serve several of them: "chrome" and "edge" both
// name chromium_csv. The fallback source stands last, so that its reader also comes last among
// readers with equal scores.
const SourceDefinition kBuiltInSources[] = {
    {u"chrome",
     u"Google Password Manager / Chrome",
     u"In Chrome open Google Password Manager > Settings > Export passwords (or passwords.google.com > Settings > "
     u"Export).",
     {u"chromium_csv"}},
    {u"edge",
     u"Microsoft Edge",
     u"In Edge open Settings > Passwords, then the \"More actions\" menu > Export passwords.",
     {u"chromium_csv"}},
    {u"firefox",
     u"Firefox",
     u"In Firefox open Passwords (about:logins), then the \u00B7\u00B7\u00B7 menu > Export passwords.",
     {u"firefox_csv"}},
    {u"safari",
     u"Safari / Apple Passwords / iCloud Keychain",
     u"In the Passwords app choose File > Export All Passwords; in Safari, File > Export > Passwords.",
     {u"safari_csv"}},
    {u"1password",
     u"1Password",
     u"In 1Password choose File > Export, pick the account, then 1PUX (keeps the most) or CSV.",
     {u"1password_1pux", u"1password_csv"}},
    {u"bitwarden",
     u"Bitwarden",
     u"In Bitwarden choose Export vault and the .json format; a \"password protected\" encrypted .json works too "
     u"(you will be asked for its password).",
     {u"bitwarden_json", u"bitwarden_csv"}},
    {u"lastpass",
     u"LastPass",
     u"In LastPass open Advanced options > Export, then save the CSV file.",
     {u"lastpass_csv"}},
    {u"dashlane",
     u"Dashlane",
     u"In the Dashlane web app open Settings > Export data > Export to CSV (a zip file). Older apps exported JSON, "
     u"which also works.",
     {u"dashlane_csv", u"dashlane_json"}},
    {u"keepass",
     u"KeePass / KeePassXC",
     u"KeePass: File > Export > \"KeePass XML (2.x)\". KeePassXC: Database > Export > CSV File. The .kdbx database "
     u"itself is not read.",
     {u"keepass_xml", u"keepassxc_csv", u"keepass_kdbx"}},
    {u"protonpass",
     u"Proton Pass",
     u"In Proton Pass open Settings > Export and choose JSON or CSV, without PGP encryption.",
     {u"protonpass_json", u"protonpass_csv"}},
    {u"nordpass", u"NordPass", u"In NordPass open Settings > Export items, which saves a CSV file.", {u"nordpass_csv"}},
    {u"keeper",
     u"Keeper",
     u"In the Keeper web vault open Settings > Export and choose JSON (keeps more) or CSV.",
     {u"keeper_json", u"keeper_csv"}},
    {u"roboform",
     u"RoboForm",
     u"In RoboForm open Account & Data (or Options) > Export, and export Logins as CSV.",
     {u"roboform_csv"}},
    {u"enpass", u"Enpass", u"In Enpass choose File > Export, pick the vault and the .json format.", {u"enpass_json"}},
    {u"other_csv",
     u"Other (CSV)",
     u"Any CSV file with a header row naming the columns, including a \"password\" column.",
     {u"generic_csv"}},
};

QList<ImportSource> makeBuiltInSources() {
    QList<ImporterPtr> readers = builtReaders();
    for (const ReaderIdentity& identity : kReaderIdentities) {
        const QString id = QString::fromUtf16(identity.id);
        const bool built = std::any_of(readers.cbegin(), readers.cend(),
                                       [&](const ImporterPtr& reader) { return reader->id() == id; });
        if (!built)
            readers.append(std::make_shared<PendingImporter>(identity));
    }
    auto readerById = [&](const QString& id) -> ImporterPtr {
        for (const ImporterPtr& reader : readers)
            if (reader->id() == id)
                return reader;
        return nullptr;
    };

    QList<ImportSource> sources;
    for (const SourceDefinition& definition : kBuiltInSources) {
        ImportSource source;
        source.id = QString::fromUtf16(definition.id);
        source.label = QString::fromUtf16(definition.label);
        source.instructions = QString::fromUtf16(definition.instructions);
        for (const char16_t* readerId : definition.readers) {
            ImporterPtr reader = readerById(QString::fromUtf16(readerId));
            // Holds because the loop above has supplied a reader for every identity. A misspelt id
            // in a source definition is caught here, but only in builds with assertions enabled.
            Q_ASSERT(reader);
            source.importers.append(std::move(reader));
        }
        sources.append(std::move(source));
    }
    return sources;
}

} // namespace

// The union of the readers' extensions in order of first appearance: readers with {zip, csv} and
// {csv, json} give zip, csv, json.
QStringList ImportSource::extensions() const {
    QStringList out;
    for (const ImporterPtr& reader : importers)
        for (const QString& extension : reader->extensions())
            if (!out.contains(extension))
                out.append(extension);
    return out;
}

const ImporterRegistry& ImporterRegistry::instance() {
    // Built on the first call and kept until the program ends. The language guarantees that this
    // happens once, even when several threads call at the same time.
    static const ImporterRegistry registry;
    return registry;
}

// Further sources are placed before the built-in ones. Their readers therefore win in importers()
// when an id occurs twice, and stand first in detect when scores are equal.
ImporterRegistry::ImporterRegistry(QList<ImportSource> furtherSources)
    : _sources(std::move(furtherSources)) {
    _sources.append(makeBuiltInSources());
}

QList<ImportSource> ImporterRegistry::sources() const {
    return _sources;
}

// Flattens the sources into one list of readers, each id once and at its first position. Without
// the check, chromium_csv would appear for "chrome" and again for "edge", and a detection over all
// sources would report it twice.
QList<ImporterPtr> ImporterRegistry::importers() const {
    QList<ImporterPtr> out;
    QStringList ids;
    for (const ImportSource& source : _sources) {
        for (const ImporterPtr& reader : source.importers) {
            const QString id = reader->id();
            if (ids.contains(id))
                continue;
            ids.append(id);
            out.append(reader);
        }
    }
    return out;
}

QList<Detection> ImporterRegistry::detect(const ImportInput& input, const ImportSource* source) const {
    // A given source limits the search to its own readers, in its own order; null means every
    // reader of the registry.
    const QList<ImporterPtr> candidates = source ? source->importers : importers();
    // Every reader looks at the head of the file: decoded once, and overwritten when detection ends.
    const SniffCache heads;
    QList<Detection> detections;
    for (const ImporterPtr& reader : candidates) {
        int score = 0;
        // canRead may throw on a file it cannot make sense of. That counts as not recognised, so
        // one failing reader does not end the detection for the others.
        try {
            score = reader->canRead(input);
        } catch (...) {
            score = 0;
        }
        // Even the lowest score is kept, so the fallback CSV reader can still be offered when no
        // other reader recognises the table.
        if (score >= 1)
            detections.append({reader, score});
    }
    // Highest score first. The sort is stable, so equal scores keep the order of the candidates:
    // 10, 100, 107, 100 becomes 107, the first 100, the second 100, 10. With a plain sort, the
    // choice between equals could vary.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    // Empty when no reader recognised the file, so a caller must check before taking the first
    // entry.
    return detections;
}

bool ImporterRegistry::isReadable(const Importer& importer) {
    return dynamic_cast<const PendingImporter*>(&importer) == nullptr;
}

} // namespace zelvon
