// The system clipboard as the program uses it: plain text for everyone, or a secret marked so that clipboard
// managers, clipboard histories and clipboard sync leave it alone.
#pragma once

#include <optional>
#include <vector>

#include <QString>

namespace zelvon {

// The MIME type that clipboard managers read as "do not keep this entry", and its value for a secret.
inline constexpr const char* passwordManagerHintFormat = "x-kde-passwordManagerHint";
inline constexpr const char* passwordManagerHintSecret = "secret";

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // Puts plain text on the clipboard. Answers whether the clipboard now holds it.
    virtual bool writeText(const QString& text) = 0;
    // Puts text on the clipboard with the marks that keep it out of clipboard histories and sync. Answers true
    // only when the clipboard now holds the text with its marks; false when it could not take it (the caller
    // then decides what to do instead).
    virtual bool writeSecret(const QString& text) = 0;
    // The clipboard's plain text; none when it holds no text or cannot be read.
    virtual std::optional<QString> readText() = 0;

    // The clipboard of this program: the system's, unless the start-up code or a test installed another.
    static Clipboard& defaultClipboard();
    // Installs the clipboard that defaultClipboard answers (null goes back to the system's). Not owned.
    static void setDefault(Clipboard* clipboard);
};

// The toolkit's clipboard (X11 or Wayland): a secret carries the password-manager hint beside its text.
class LinuxClipboard final : public Clipboard {
public:
    bool writeText(const QString& text) override;
    bool writeSecret(const QString& text) override;
    std::optional<QString> readText() override;
};

// A clipboard in memory, for tests and for platforms without one. Remembers every write in order.
class MemoryClipboard final : public Clipboard {
public:
    struct Write {
        QString text;
        bool secret = false;
    };

    bool writeText(const QString& text) override;
    bool writeSecret(const QString& text) override;
    std::optional<QString> readText() override;

    // Another program puts text on the clipboard.
    void setTextFromOutside(const QString& text);

    // What the clipboard holds now (none when empty or cleared by another program).
    std::optional<QString> text;
    // Whether the current content carries the secret marks.
    bool markedSecret = false;
    std::vector<Write> writes;
    // Switches for the failures of a real clipboard.
    bool refuseSecrets = false;
    bool refuseWrites = false;
    bool failReads = false;
};

} // namespace zelvon
