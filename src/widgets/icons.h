// The program's own icons: monochrome drawings shipped in its resources (widgets/icons/*.svg), tinted when they are
// painted from the colour roles of a palette, so one drawing serves the light and the dark theme, the disabled and
// the selected state, and follows a change of theme. The desktop's icon theme is not asked: its icons are missing
// on some desktops and drawn for one brightness only.
#pragma once

#include <functional>
#include <vector>

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

class QLabel;
class QPainter;
class QWidget;

namespace zelvon {

enum class Icon {
    none, // no icon: a null QIcon
    add,
    back,
    block,
    building,
    check,
    close,
    cloudOff,
    compass,
    copy,
    dialpad,
    download,
    edit,
    error,
    eye,
    eyeOff,
    file,
    fingerprint,
    folder,
    folderOpen,
    globe,
    help,
    history,
    info,
    key,
    keyOff,
    laptop,
    list,
    lock,
    mail,
    menu,
    password,
    people,
    person,
    personAdd,
    phone,
    play,
    refresh,
    save,
    search,
    securityKey,
    send,
    server,
    settings,
    shield,
    shieldAlert,
    shieldCheck,
    signOut,
    terminal,
    timer,
    trash,
    update,
    upload,
    warning, // the last: allIcons() runs up to it
};

// Every icon of the catalogue (none left out).
const std::vector<Icon>& allIcons();
// The drawing's name in the resources (":/icons/<name>.svg").
QString iconFileName(Icon name);

// The icon, tinted when painted from the palette of `view` (the application's when none is given, or once the view
// is gone): `role` of the active group, of the disabled group when disabled, the highlighted text when selected.
QIcon tintedIcon(Icon name, const QWidget* view = nullptr, QPalette::ColorRole role = QPalette::ButtonText);
// The icon in a colour of its own (a state's colour), faded when disabled.
QIcon tintedIcon(Icon name, const QColor& colour);

// Sets the icon on the button, tinted from the button's own palette: the theme gives filled buttons a text colour of
// their own, and the icon takes it.
template <typename Button> Button* withIcon(Button* button, Icon name) {
    button->setIcon(tintedIcon(name, button));
    return button;
}

// Shows the icon on the label at `size` pixels, in the label's text colour, drawn again whenever the label's
// palette changes (a change of theme).
void setIconPixmap(QLabel* label, Icon name, int size);
// Shows a tinted icon on the label at `size` pixels, drawn again whenever the label's palette changes.
void setIconPixmap(QLabel* label, const QIcon& icon, int size);

// An icon drawn by a painter of our own and tinted like the catalogue's: `draw` paints on a square canvas of
// `canvas` units in the colour it is given. `key` names the drawing for the pixmap cache.
using IconDrawing = std::function<void(QPainter&, const QColor&)>;
QIcon drawnIcon(const QString& key, int canvas, IconDrawing draw, const QWidget* view, QPalette::ColorRole role,
                const QColor& colour = {});

} // namespace zelvon
