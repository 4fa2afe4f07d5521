// Streaming repair of UTF-8 text that arrives in chunks: valid text passes unchanged, every malformed sequence
// becomes U+FFFD, and a character split across chunks is kept whole.
#pragma once

#include <string>
#include <string_view>

namespace zelvon {

class Utf8Repair {
public:
    // The chunk as valid UTF-8, without a trailing incomplete sequence (held for the next chunk). The answer views
    // either the chunk itself or a buffer of this object, valid until the next call.
    std::string_view feed(std::string_view chunk);
    // The held incomplete sequence as U+FFFD (empty when none), at the end of the stream.
    std::string_view finish();

private:
    std::string _pending;
    std::string _buffer;
};

} // namespace zelvon
