/*
 * Fetches a text from the keyring, parses it and passes on nothing but a JSON object, so callers
 * handle a single kind of empty answer.
 */
#include "core/app_state/side_data.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/json_parse.h"
#include "core/app_state/app_state.h"

namespace zelvon {

QCoro::Task<std::optional<Json>> readSideDataObject(AppState& state, std::string name,
                                                    QMessageLogger::CategoryFunction log, const char* what) {
    if (!state.keyringData || !state.keyringUnlocked())
        co_return std::nullopt;
    try {
        // This shared pointer lives in the coroutine's frame and keeps the keyring alive through
        // the wait, even if the state swaps its own.
        std::shared_ptr<Keyring> ring = state.keyringRef();
        auto read = ring->readSideData(std::move(name), state.keyringData->user.id);
        const std::optional<std::string> text = co_await read;
        if (!text)
            co_return std::nullopt;
        Json value = parseJson(*text);
        if (!value.is_object())
            co_return std::nullopt;
        co_return value;
    } catch (const std::exception& failure) {
        qCDebug(log, "The %s could not be read: %s", what, failure.what());
    }
    co_return std::nullopt;
}

} // namespace zelvon
