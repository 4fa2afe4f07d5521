// Texts that hold secrets (passwords, tokens, keys as text, JSON with secrets in it) without leaving copies behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <QString>
#include <QStringView>

#include "base/bytes.h"

namespace zelvon {

// UTF-8 text in one buffer of its own, never shared. The characters are overwritten whenever the text is cleared,
// replaced or destroyed; growing past the reserved room moves them to a larger buffer and wipes the old one, so a
// writer that reserves the right size up front makes exactly one buffer. Copies are independent and wipe
// themselves.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    // The UTF-8 of the text, converted straight into the buffer (a lone surrogate becomes "?", as in QString::toUtf8).
    explicit SecretText(QStringView text);
    // An empty text with room for `capacity` bytes.
    static SecretText withCapacity(std::size_t capacity);

    SecretText(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    // Inline, so the many empty texts of a large list of records cost no call to go.
    ~SecretText() {
        if (_capacity > 0)
            wipeAll();
    }

    const char* data() const { return _data.get(); }
    char* data() { return _data.get(); }
    std::size_t size() const { return _size; }
    std::size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    std::string_view view() const { return {_data.get(), _size}; }
    ByteView bytes() const { return asBytes(view()); }

    void append(std::string_view text);
    void push_back(char c);
    // Makes room for `capacity` bytes in all (a larger buffer; the old one is wiped).
    void reserve(std::size_t capacity);
    // Wipes the characters and empties the text; the buffer stays for reuse.
    void clear();

    // For a widget that must show or edit the text: a fresh QString the caller clears with wipeText when done.
    QString toQString() const;

    // Constant time over equal lengths.
    bool operator==(const SecretText& other) const;
    bool operator==(std::string_view other) const;
    // Against a widget's text, compared as UTF-8 (a lone surrogate reads as "?") without leaving a copy behind.
    bool operator==(QStringView other) const;

private:
    void wipeAll();

    std::unique_ptr<char[]> _data;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
};

// The UTF-8 of a text in a string of exactly that size: no temporary byte array is left behind (a lone surrogate
// becomes U+FFFD). The caller wipes the result.
std::string utf8Exact(QStringView text);

// Overwrites the characters of a text that held a secret and empties it, when this is the text's only holder.
// A text whose characters are shared with another copy (or that refers to static or foreign data) is refused:
// writing to it would detach a fresh copy, wipe that, and leave the shared original whole. Such a text is left
// untouched and the answer is false; whoever holds the last copy wipes it.
bool wipeText(QString& text);

// Wipes a text (see wipeText) when the scope ends, on every exit path.
class WipeQStringOnExit {
public:
    explicit WipeQStringOnExit(QString& text)
        : _text(text) {}
    ~WipeQStringOnExit() { wipeText(_text); }
    WipeQStringOnExit(const WipeQStringOnExit&) = delete;
    WipeQStringOnExit& operator=(const WipeQStringOnExit&) = delete;

private:
    QString& _text;
};

} // namespace zelvon
