// The drawn symbols of the servers and terminal screens. Drawn in the given colour (the palette's text colour when
// none is given), so one drawing serves the light and the dark theme.
#pragma once

#include <QColor>
#include <QIcon>

class QWidget;

namespace zelvon {

enum class ServerSymbol {
    server,
    terminal,
    folder,
    key,
    password,
    notes,
    plus,
    fingerprint,
    warning,
    error,
    paste,
    history,
    turnRight,
    back,
    close,
    lock,
};

QIcon serverSymbolIcon(ServerSymbol symbol, const QWidget* view = nullptr, QColor colour = {});

} // namespace zelvon
