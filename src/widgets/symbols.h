// The drawn symbols of the approval, request, trash and history views. Drawn in the given colour (the palette's
// text colour when none is given), so one drawing serves the light and the dark theme and any tone.
#pragma once

#include <QColor>
#include <QIcon>

class QWidget;

namespace zelvon {

enum class VaultSymbol {
    lock,
    lockOpen,
    lockClock,
    rule,
    shield,
    hourglass,
    block,
    restore,
    sweep,
    history,
    refresh,
    bin,
    cloudOff,
    approval,
    question,
    send,
    cross,
    check,
    more,
};

QIcon vaultSymbolIcon(VaultSymbol symbol, const QWidget* view = nullptr, QColor colour = {});

} // namespace zelvon
