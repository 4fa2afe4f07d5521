// Reads the screen dumps of xwd (X Window Dump, ZPixmap with true colour, as Xvfb writes them) into images.
#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QImage>

namespace zelvon::test {

// Gives no image for a dump that is cut short or has a layout not handled here.
inline std::optional<QImage> readXwd(const QByteArray& dump) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(dump.constData());
    const auto size = static_cast<std::size_t>(dump.size());
    // Header fields are 32-bit numbers with the highest byte first, whatever the byte order of the
    // pixels.
    auto field = [&](std::size_t index) -> std::uint32_t {
        const std::size_t at = index * 4;
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
               (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    };
    // 100 bytes hold fields 0 to 24, which covers the highest index read below, 19. No field may
    // be read before this check.
    if (size < 100)
        return std::nullopt;
    const std::uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5);
    const std::uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
    const std::uint32_t redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
    // A zero mask must be refused here, because the shift loop in channel ends only at a set bit.
    if (field(1) != 7 || format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32) || !redMask || !greenMask ||
        !blueMask || width == 0)
        return std::nullopt;
    // Pixels of 24 bits are packed in three bytes (lines may still be padded further).
    const std::uint32_t bytesPerPixel = bitsPerPixel / 8;
    // The colour table, 12 bytes an entry, lies between the header and the pixels.
    const std::size_t pixels = std::size_t{headerSize} + std::size_t{colours} * 12;
    if (size < pixels + std::size_t{bytesPerLine} * height || bytesPerLine < width * bytesPerPixel)
        return std::nullopt;
    // Moves the masked bits down and scales them to 0..255. With mask 0xf800 the shift is 11, and
    // a full value of 31 gives 31 * 255 / 31 = 255.
    auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    };
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* line = data + pixels + std::size_t{y} * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = line + x * bytesPerPixel;
            std::uint32_t pixel = 0;
            // Byte order 0 means lowest byte first. For three bytes the shifts are then 0, 8, 16,
            // otherwise 16, 8, 0.
            for (std::uint32_t i = 0; i < bytesPerPixel; ++i)
                pixel |= std::uint32_t{p[i]} << (8 * (byteOrder == 0 ? i : bytesPerPixel - 1 - i));
            image.setPixel(static_cast<int>(x), static_cast<int>(y),
                           qRgb(channel(pixel, redMask), channel(pixel, greenMask), channel(pixel, blueMask)));
        }
    }
    return image;
}

} // namespace zelvon::test
