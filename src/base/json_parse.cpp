/*
 * Feeds the library's parser events into BoundedJsonBuilder, for the ordered and the sorted type
 * alike. A syntax error or a refusal by the builder stops the parse and gives a discarded value,
 * never a partial tree.
 */
#include "base/json_parse.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <locale.h>

#include "base/json_builder.h"
#include "base/json_scan.h"

namespace zelvon {
namespace {

template <typename J, typename Input> J parseBounded(Input&& input) {
    BoundedJsonBuilder<J> builder;
    if (!J::sax_parse(std::forward<Input>(input), &builder))
        return J(J::value_t::discarded);
    return builder.take();
}

} // namespace

Json parseJson(std::string_view text) {
    return parseBounded<Json>(text);
}

Json parseJson(std::span<const std::uint8_t> bytes) {
    return parseBounded<Json>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<double> jsonFloatOf(std::string_view text) {
    // In the C locale whatever the process's, as the general reader reads numbers.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // strtod_l needs a terminating NUL, which a view into larger text may lack.
    const std::string terminated(text);
    const double value = strtod_l(terminated.c_str(), nullptr, cLocale);
    // Overflow such as 1e400 gives infinity and so none, while 1e-400 underflows to a finite value
    // and passes.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

nlohmann::json parseSortedJson(std::string_view text) {
    return parseBounded<nlohmann::json>(text);
}

} // namespace zelvon
