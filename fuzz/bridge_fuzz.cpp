// Request lines of the browser bridge: line splitting with its bound, JSON requests, caller ids, tokens, page
// addresses and the matching of logins and autofill rules against them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/bridge_protocol.h"
#include "core/bridge/url_matching.h"

namespace {

QString fuzzText(const zelvon::Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

const zelvon::Json& fuzzField(const zelvon::Json& request, const char* key) {
    static const zelvon::Json none;
    const auto it = request.find(key);
    return it == request.end() ? none : *it;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte chooses where the bytes are cut in two reads, so lines and CR LF pairs straddle reads.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    zelvon::BridgeLineReader reader;
    std::vector<zelvon::BridgeLine> lines;
    reader.feed(input.substr(0, cut), lines);
    reader.feed(input.substr(cut), lines);
    if (reader.pendingBytes() > zelvon::kBridgeMaxLineLength * 4)
        __builtin_trap();

    const zelvon::SecretText token(std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    for (const zelvon::BridgeLine& line : lines) {
        const auto parsed = zelvon::parseBridgeRequest(line.text.view());
        if (!parsed)
            continue;
        const zelvon::Json* request = &parsed->value();
        (void)zelvon::bridgeTokenMatches(fuzzField(*request, "token"), token);
        if (const auto caller = zelvon::bridgeCallerId(fuzzField(*request, "caller")))
            (void)zelvon::bridgeAnswerLine(zelvon::bridge_answer::unpaired(*caller));
        const auto page = zelvon::fillablePage(fuzzField(*request, "url"));
        if (!page)
            continue;
        (void)zelvon::consentOrigin(*page);
        (void)zelvon::matchesPage(fuzzText(fuzzField(*request, "top")), *page);
        (void)zelvon::matchesPage(fuzzText(fuzzField(*request, "username")), *page);
        (void)zelvon::matchesTarget(fuzzField(*request, "item"), *page);
        (void)zelvon::bridgeAnswerLine(*request);
    }
    return 0;
}
