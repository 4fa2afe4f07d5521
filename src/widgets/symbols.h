// The program's drawn symbols: the item kinds, the shell's destinations and the small marks of the vault, servers,
// terminal, approval, request, trash and history views. Each is drawn on a 48 x 48 canvas with round strokes, when
// painted, in the colour it is given or else in the text colour of a palette, so one drawing serves the light and
// the dark theme and any tone.
#pragma once

#include <QColor>
#include <QIcon>

#include "core/records/item_kinds.h"

class QWidget;

namespace zelvon {

enum class Symbol {
    apiKey,
    approval,
    back,
    bin,
    block,
    check,
    close,
    cloudOff,
    digits,
    error,
    extension,
    fingerprint,
    folder,
    group,
    history,
    hourglass,
    key,
    lock,
    lockArrows,
    lockClock,
    lockOpen,
    more,
    notes,
    // An office building: an organization.
    organization,
    passkey,
    password,
    paste,
    person,
    pinPad,
    plus,
    question,
    refresh,
    restore,
    rule,
    save,
    search,
    send,
    server,
    servers,
    settings,
    shield,
    sparkle,
    sweep,
    teams,
    terminal,
    turnRight,
    vault,
    warning,
};

// The symbol in `colour`, or, when none is given, in the text colour of the palette of `view` (the application's
// when there is no view) at the time it is painted.
QIcon symbolIcon(Symbol symbol, const QWidget* view = nullptr, const QColor& colour = {});

// The kind's symbol: a lock for a login, a key for an SSH key or a passkey, braces for an API key, lines for a
// secure note, digits for an authenticator code.
QIcon itemKindIcon(VaultItemType type, const QWidget* view = nullptr);

// A symbol that shows a choice, drawn with a lighter stroke: outlined in `colour` when off, filled in
// `selectedColour` when on. A badge above 0 is drawn as a small count in the top right corner.
QIcon toggleSymbolIcon(Symbol symbol, const QColor& colour, const QColor& selectedColour, int badge = 0,
                       const QColor& badgeColour = QColor(), const QColor& badgeText = QColor());

} // namespace zelvon
