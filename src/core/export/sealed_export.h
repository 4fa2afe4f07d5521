// The password-encrypted export: the complete plain JSON export sealed into one password envelope and written as a
// single JSON line, {"format":"zelvon-encrypted-export","version":1,"envelope":"znv1..."} and a line feed. The file
// password is not kept anywhere; a forgotten one makes the backup unreadable.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace zelvon {

// The whole file for the plain export text: the sealed line and its line feed. The key comes from Argon2id over
// the password (NFKC, UTF-8) with 3 passes, 64 MiB and a fresh salt. Fails only when the cryptography library
// fails. The password bytes, the copy of the text and the key are wiped.
std::string sealExport(std::string_view text, const QString& filePassword);

// The plain export text inside the file. Fails with ImportFormatException kNotAnExportSentence for a text that is
// not such a file or whose envelope is of another purpose or key id (before any key is derived); every other
// refusal (a malformed envelope, parameters out of range, an empty password, a wrong password, a changed file,
// text that is not UTF-8) is a CryptoError. The caller wipes the answer.
std::string openSealedExport(std::string_view text, const QString& filePassword);

// True when the text is a JSON object whose "format" is "zelvon-encrypted-export"; never fails.
bool isEncryptedExport(std::string_view text);

} // namespace zelvon
