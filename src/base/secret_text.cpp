#include "base/secret_text.h"

#include <algorithm>
#include <cstring>

#include <string.h> // explicit_bzero: a wipe the compiler may not leave out

namespace zelvon {

namespace {

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Calls `put` with each code point of the text; a lone surrogate reads as "?", as Qt writes it.
template <typename Put> void forEachCodePoint(QStringView text, Put put) {
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(text[i + 1].unicode())) {
            const char16_t low = text[i + 1].unicode();
            put(0x10000u + ((static_cast<char32_t>(c) - 0xD800u) << 10) + (low - 0xDC00u));
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            put(static_cast<char32_t>(u'?'));
        } else {
            put(static_cast<char32_t>(c));
        }
    }
}

std::size_t utf8Length(QStringView text) {
    std::size_t length = 0;
    forEachCodePoint(text, [&](char32_t cp) { length += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; });
    return length;
}

// Writes the UTF-8 of the text to `out`, which has room for utf8Length(text) bytes.
void writeUtf8(QStringView text, char* out) {
    forEachCodePoint(text, [&](char32_t cp) {
        if (cp < 0x80) {
            *out++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out++ = static_cast<char>(0xC0 | (cp >> 6));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (cp >> 18));
            *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    });
}

} // namespace

SecretText::SecretText(std::string_view text) {
    reserve(text.size());
    append(text);
}

SecretText::SecretText(QStringView text) {
    const std::size_t length = utf8Length(text);
    reserve(length);
    writeUtf8(text, _data.get());
    _size = length;
}

SecretText SecretText::withCapacity(std::size_t capacity) {
    SecretText text;
    text.reserve(capacity);
    return text;
}

SecretText::SecretText(const SecretText& other)
    : SecretText(other.view()) {}

SecretText::SecretText(SecretText&& other) noexcept
    : _data(std::move(other._data))
    , _size(std::exchange(other._size, 0))
    , _capacity(std::exchange(other._capacity, 0)) {}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        clear();
        reserve(other._size);
        append(other.view());
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipeAll();
        _data = std::move(other._data);
        _size = std::exchange(other._size, 0);
        _capacity = std::exchange(other._capacity, 0);
    }
    return *this;
}

void SecretText::wipeAll() {
    if (_data && _capacity > 0)
        explicit_bzero(_data.get(), _capacity);
    _size = 0;
}

void SecretText::reserve(std::size_t capacity) {
    if (capacity <= _capacity)
        return;
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (_size > 0)
        std::memcpy(bigger.get(), _data.get(), _size);
    const std::size_t size = _size;
    wipeAll();
    _data = std::move(bigger);
    _capacity = capacity;
    _size = size;
}

void SecretText::append(std::string_view text) {
    if (text.empty())
        return;
    if (_size + text.size() > _capacity)
        reserve(std::max(_size + text.size(), _capacity * 2));
    std::memcpy(_data.get() + _size, text.data(), text.size());
    _size += text.size();
}

void SecretText::push_back(char c) {
    append(std::string_view(&c, 1));
}

void SecretText::clear() {
    wipeAll();
}

QString SecretText::toQString() const {
    return QString::fromUtf8(data(), static_cast<qsizetype>(_size));
}

bool SecretText::operator==(const SecretText& other) const {
    return equalBytes(bytes(), other.bytes());
}

bool SecretText::operator==(std::string_view other) const {
    return equalBytes(bytes(), asBytes(other));
}

bool SecretText::operator==(QStringView other) const {
    return *this == SecretText(other);
}

std::string utf8Exact(QStringView text) {
    std::string out(utf8Length(text), '\0');
    writeUtf8(text, out.data());
    return out;
}

bool wipeText(QString& text) {
    if (text.isEmpty()) {
        text = QString();
        return true;
    }
    // data() would detach a shared (or static) text and wipe only the fresh copy.
    if (!text.isDetached())
        return false;
    // The whole buffer, from its start to its end: characters cut off earlier at either end may linger there.
    // capacity() counts the room before the first character too (left by removing from the front), so the wipe
    // starts at the buffer's start, not at data().
    QChar* characters = text.data();
    const auto& buffer = text.data_ptr();
    explicit_bzero(characters - buffer.freeSpaceAtBegin(),
                   static_cast<std::size_t>(buffer.constAllocatedCapacity()) * sizeof(QChar));
    text = QString();
    return true;
}

} // namespace zelvon
