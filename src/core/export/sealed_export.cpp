/*
 * Turns the plain export text into one JSON line around a password-sealed envelope, and turns such
 * a line back into the text. Both directions use the same context, key id and purpose, so a change
 * to one of them must be made for sealing and opening alike, and files written before it no longer
 * open. Opening goes from cheap to costly: first the outer JSON, then the envelope header, then
 * the key derivation, and last the decryption.
 */
#include "core/export/sealed_export.h"

#include "base/bytes.h"
#include "base/json_parse.h"
#include "base/utf8.h"
#include "core/export/export_plan.h"
#include "core/importers/import_record.h"
#include "crypto/account_keys.h"
#include "crypto/envelope.h"
#include "crypto/kdf.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

constexpr std::string_view kSealedExportFormat = "zelvon-encrypted-export";
constexpr std::string_view kSealedExportKeyId = "export";

EnvelopeContext sealedExportContext() {
    return EnvelopeContext{{"export", std::string("zelvon-export-1")}};
}

ImportFormatException sealedNotAnExport() {
    return ImportFormatException(QString::fromLatin1(kNotAnExportSentence));
}

} // namespace

std::string sealExport(std::string_view text, const QString& filePassword) {
    Bytes password = passwordBytes(filePassword);
    Bytes plain(text.begin(), text.end());
    Bytes key;
    // Set up while key is still empty: it holds pointers, so the key assigned below is covered
    // too, also when deriving or sealing throws.
    WipeOnExit wiping{&password, &plain, &key};
    KdfParams kdf = newKdf();
    key = deriveKey(password, kdf);
    // The key derivation parameters travel inside the envelope, where opening reads them back with
    // kdfOf. They are moved only after deriveKey has used them.
    const std::string envelope = aeadSeal(sealedExportContext(), key, kSealedExportKeyId, plain, purposes::vaultExport,
                                          AeadSealOptions{.kdf = std::move(kdf)});
    Json file = Json::object();
    file["format"] = kSealedExportFormat;
    file["version"] = 1;
    file["envelope"] = envelope;
    return file.dump() + "\n";
}

std::string openSealedExport(std::string_view text, const QString& filePassword) {
    const Json document = parseJson(text);
    if (document.is_discarded() || !document.is_object())
        throw sealedNotAnExport();
    const auto format = document.find("format");
    const auto version = document.find("version");
    const auto envelope = document.find("envelope");
    // Each end() test stands before the dereference it guards. A version of 1 or 1.0 passes, the
    // string "1" does not.
    if (format == document.end() || *format != kSealedExportFormat || version == document.end() ||
        !version->is_number() || *version != 1 || envelope == document.end() || !envelope->is_string())
        throw sealedNotAnExport();

    const ParsedEnvelope parsed = parseEnvelope(envelope->get_ref<const std::string&>());
    if (parsed.header().purpose() != purposes::vaultExport || parsed.header().keyId() != kSealedExportKeyId)
        throw sealedNotAnExport();
    const KdfParams kdf = kdfOf(parsed);

    Bytes password = passwordBytes(filePassword);
    Bytes key;
    Bytes opened;
    WipeOnExit wiping{&password, &key, &opened};
    key = deriveKey(password, kdf);
    // Algorithm, key id and purpose are given by this code and not copied from the file's header.
    opened = aeadOpen(parsed, sealedExportContext(), key, kSealedExportKeyId, purposes::vaultExport,
                      AeadOpenOptions{.alg = kAlgArgon2idXc20p});
    if (!isValidUtf8(opened))
        throw CryptoError(CryptoErrorCode::malformed, QStringLiteral("The export is not valid UTF-8"));
    return std::string(opened.begin(), opened.end());
}

bool isEncryptedExport(std::string_view text) {
    const Json document = parseJson(text);
    if (document.is_discarded() || !document.is_object())
        return false;
    const auto format = document.find("format");
    // The version is not looked at, so a file with this format and version 2 gives true here and
    // is refused by openSealedExport.
    return format != document.end() && *format == kSealedExportFormat;
}

} // namespace zelvon
