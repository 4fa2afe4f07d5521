/*
 * Makes icons that take their colour when they are drawn, so that they follow the palette. An
 * IconSource holds a drawing, either an SVG of the catalogue or a function of the caller, and a
 * TintedIconEngine renders it at the wanted size in the colour for the icon's mode. Finished
 * pixmaps are shared through QPixmapCache under source key, size and colour. A label holds a fixed
 * pixmap instead of an icon, so setIconPixmap attaches a helper that draws it again when the
 * palette or style changes.
 */
#include "widgets/icons.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QIconEngine>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QSvgRenderer>
#include <QWidget>

namespace zelvon {

namespace {

// The drawings' canvas: 24 x 24 units, strokes 2 units wide.
constexpr int kIconCanvas = 24;
// A colour of its own is drawn at 38 % when disabled, as the theme fades disabled text.
constexpr qreal kDisabledOpacity = 0.38;

// A drawing with the side of its square canvas in its own units. The key stands for the drawing in
// the pixmap cache, so two different drawings must not share one.
struct IconSource {
    QString key;
    int canvas;
    IconDrawing draw;
};

// The engine behind each icon made here. Copies share the immutable source and look up the colour
// anew on each request, so no colour is stored unless the caller fixed one.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(std::shared_ptr<const IconSource> source, const QWidget* view, QPalette::ColorRole role,
                     const QColor& colour)
        : _source(std::move(source))
        , _view(view)
        , _role(role)
        , _colour(colour) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // The icon is the largest centred square in the rectangle: in 30 x 20 the side is 20 and
        // the left margin 5.
        const int side = std::min(rect.width(), rect.height());
        if (side <= 0)
            return;
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : qreal(1);
        // Rendered in device pixels, then marked with the ratio: at ratio 2 a side of 20 is drawn
        // as 40 pixels and still covers 20 units. Without the mark, high-resolution screens would
        // get a blurred icon.
        QPixmap drawn = pixmap(QSize(side, side) * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        const QRect target(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        painter->drawPixmap(target, drawn);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        if (side <= 0)
            return {};
        const QColor colour = _colourFor(mode);
        // The colour is part of the key as eight hex digits with alpha, opaque red being ffff0000.
        // A palette change therefore leads to a new entry and never to a pixmap in the old colour.
        const QString cacheKey = QStringLiteral("zelvon-icon/%1/%2/%3")
                                     .arg(_source->key)
                                     .arg(side)
                                     .arg(colour.rgba(), 8, 16, QLatin1Char('0'));
        QPixmap cached;
        if (QPixmapCache::find(cacheKey, &cached))
            return cached;
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined content, and the tint below relies on untouched pixels being
        // transparent.
        image.fill(Qt::transparent);
        {
            // The painter lives in its own block because it must be finished before the image is
            // moved into the pixmap.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // Maps canvas units to pixels: a side of 48 on a canvas of 24 gives a scale of 2, so
            // drawings needn't know the target size.
            const qreal scale = qreal(side) / _source->canvas;
            painter.scale(scale, scale);
            _source->draw(painter, colour);
        }
        QPixmap drawn = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(cacheKey, drawn);
        return drawn;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        // Only suggestions for callers that ask; pixmap renders any positive size.
        return {QSize(16, 16), QSize(20, 20), QSize(24, 24), QSize(32, 32), QSize(48, 48)};
    }

    QString key() const override { return QStringLiteral("zelvon-tinted"); }
    QString iconName() override { return _source->key; }
    bool isNull() override { return false; }
    QIconEngine* clone() const override { return new TintedIconEngine(*this); }

private:
    QColor _colourFor(QIcon::Mode mode) const {
        // A valid fixed colour goes before the palette, also for selected icons.
        if (_colour.isValid()) {
            if (mode != QIcon::Disabled)
                return _colour;
            QColor faded = _colour;
            // Multiplies the alpha that is there, so a colour at 0.5 fades to 0.19 rather than
            // rising to 0.38.
            faded.setAlphaF(faded.alphaF() * kDisabledOpacity);
            return faded;
        }
        // Read on each request, so a changed palette counts at once. The application's palette
        // serves icons made without a view and those that outlive it.
        const QPalette palette = _view ? _view->palette() : QApplication::palette();
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, _role);
        case QIcon::Selected:
            // Ignores the icon's role, so that the icon stands out against the highlight like
            // selected text.
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        return palette.color(QPalette::Active, _role);
    }

    std::shared_ptr<const IconSource> _source;
    QPointer<const QWidget> _view;
    QPalette::ColorRole _role;
    QColor _colour;
};

// Builds the source of an icon on first use and keeps it until the program ends. The returned
// reference stays valid, since a std::map doesn't move its entries when others are added. The map
// has no lock, so calls must come from one thread.
const std::shared_ptr<const IconSource>& catalogueSource(Icon name) {
    static std::map<Icon, std::shared_ptr<const IconSource>> sources;
    auto& source = sources[name];
    if (!source) {
        const QString file = QStringLiteral(":/icons/%1.svg").arg(iconFileName(name));
        source = std::make_shared<const IconSource>(IconSource{
            file,
            kIconCanvas,
            [file](QPainter& painter, const QColor& colour) {
                // The file is read again for each rendering, but only when the pixmap cache has no
                // match.
                QSvgRenderer renderer(file);
                renderer.render(&painter, QRectF(0, 0, kIconCanvas, kIconCanvas));
                // The drawing gives the shape; the colour is the tint's.
                painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
                // SourceIn keeps the alpha already drawn and replaces the colour: an edge pixel at
                // half alpha becomes the tint at half alpha, and empty pixels stay empty.
                painter.fillRect(QRectF(0, 0, kIconCanvas, kIconCanvas), colour);
            },
        });
    }
    return source;
}

// Draws a label's icon again whenever the label's palette changes: a tinted icon takes its colour when drawn.
class IconLabelTint final : public QObject {
public:
    static constexpr const char* objectNameOfTint = "zelvonIconTint";

    // A child of the label, so it lives exactly as long as the label it filters and its plain
    // pointer stays valid.
    explicit IconLabelTint(QLabel* label)
        : QObject(label)
        , _label(label) {
        setObjectName(QString::fromLatin1(objectNameOfTint));
        label->installEventFilter(this);
    }

    void show(const QIcon& icon, int size) {
        _icon = icon;
        _size = size;
        _draw();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _label && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange))
            _draw();
        // Never consumes the event, so the label still handles the change itself.
        return false;
    }

private:
    void _draw() {
        if (_icon.isNull())
            _label->clear();
        else
            _label->setPixmap(_icon.pixmap(_size, _size));
    }

    QLabel* _label;
    QIcon _icon;
    int _size = 0;
};

} // namespace

const std::vector<Icon>& allIcons() {
    static const std::vector<Icon> icons = [] {
        std::vector<Icon> all;
        // Relies on the enumerators being consecutive, with none first and warning last. An icon
        // added after warning would be left out of the list.
        for (int value = int(Icon::none) + 1; value <= int(Icon::warning); ++value)
            all.push_back(Icon(value));
        return all;
    }();
    return icons;
}

QString iconFileName(Icon name) {
    // There is no default branch, so a compiler can warn when a new icon lacks its case. The names
    // must match the SVG files in the resources, where words are joined by underscores: cloudOff
    // is cloud_off.
    switch (name) {
    case Icon::none:
        return {};
    case Icon::add:
        return QStringLiteral("add");
    case Icon::back:
        return QStringLiteral("back");
    case Icon::block:
        return QStringLiteral("block");
    case Icon::building:
        return QStringLiteral("building");
    case Icon::check:
        return QStringLiteral("check");
    case Icon::close:
        return QStringLiteral("close");
    case Icon::cloudOff:
        return QStringLiteral("cloud_off");
    case Icon::compass:
        return QStringLiteral("compass");
    case Icon::copy:
        return QStringLiteral("copy");
    case Icon::dialpad:
        return QStringLiteral("dialpad");
    case Icon::download:
        return QStringLiteral("download");
    case Icon::edit:
        return QStringLiteral("edit");
    case Icon::error:
        return QStringLiteral("error");
    case Icon::eye:
        return QStringLiteral("eye");
    case Icon::eyeOff:
        return QStringLiteral("eye_off");
    case Icon::file:
        return QStringLiteral("file");
    case Icon::fingerprint:
        return QStringLiteral("fingerprint");
    case Icon::folder:
        return QStringLiteral("folder");
    case Icon::folderOpen:
        return QStringLiteral("folder_open");
    case Icon::globe:
        return QStringLiteral("globe");
    case Icon::help:
        return QStringLiteral("help");
    case Icon::history:
        return QStringLiteral("history");
    case Icon::info:
        return QStringLiteral("info");
    case Icon::key:
        return QStringLiteral("key");
    case Icon::keyOff:
        return QStringLiteral("key_off");
    case Icon::laptop:
        return QStringLiteral("laptop");
    case Icon::list:
        return QStringLiteral("list");
    case Icon::lock:
        return QStringLiteral("lock");
    case Icon::mail:
        return QStringLiteral("mail");
    case Icon::menu:
        return QStringLiteral("menu");
    case Icon::password:
        return QStringLiteral("password");
    case Icon::people:
        return QStringLiteral("people");
    case Icon::person:
        return QStringLiteral("person");
    case Icon::personAdd:
        return QStringLiteral("person_add");
    case Icon::phone:
        return QStringLiteral("phone");
    case Icon::play:
        return QStringLiteral("play");
    case Icon::refresh:
        return QStringLiteral("refresh");
    case Icon::save:
        return QStringLiteral("save");
    case Icon::search:
        return QStringLiteral("search");
    case Icon::securityKey:
        return QStringLiteral("security_key");
    case Icon::send:
        return QStringLiteral("send");
    case Icon::server:
        return QStringLiteral("server");
    case Icon::settings:
        return QStringLiteral("settings");
    case Icon::shield:
        return QStringLiteral("shield");
    case Icon::shieldAlert:
        return QStringLiteral("shield_alert");
    case Icon::shieldCheck:
        return QStringLiteral("shield_check");
    case Icon::signOut:
        return QStringLiteral("sign_out");
    case Icon::terminal:
        return QStringLiteral("terminal");
    case Icon::timer:
        return QStringLiteral("timer");
    case Icon::trash:
        return QStringLiteral("trash");
    case Icon::update:
        return QStringLiteral("update");
    case Icon::upload:
        return QStringLiteral("upload");
    case Icon::warning:
        return QStringLiteral("warning");
    }
    // Reached only by a value outside the enumeration, such as a cast number.
    return {};
}

QIcon tintedIcon(Icon name, const QWidget* view, QPalette::ColorRole role) {
    if (name == Icon::none)
        return {};
    // QIcon takes ownership of the engine.
    return QIcon(new TintedIconEngine(catalogueSource(name), view, role, QColor()));
}

QIcon tintedIcon(Icon name, const QColor& colour) {
    if (name == Icon::none)
        return {};
    // With an invalid colour the engine falls back to the ButtonText role of the application's
    // palette.
    return QIcon(new TintedIconEngine(catalogueSource(name), nullptr, QPalette::ButtonText, colour));
}

void setIconPixmap(QLabel* label, Icon name, int size) {
    // Uses the label's own foreground role, so the icon matches the colour of its text.
    setIconPixmap(label, tintedIcon(name, label, label->foregroundRole()), size);
}

void setIconPixmap(QLabel* label, const QIcon& icon, int size) {
    // Looked up by object name, because the helper has no Q_OBJECT and findChild couldn't tell its
    // type. The cast holds as long as no other direct child of the label bears that name. Reusing
    // the helper keeps repeated calls from piling up event filters.
    auto* tint = static_cast<IconLabelTint*>(
        label->findChild<QObject*>(QString::fromLatin1(IconLabelTint::objectNameOfTint), Qt::FindDirectChildrenOnly));
    if (!tint)
        tint = new IconLabelTint(label);
    tint->show(icon, size);
}

QIcon drawnIcon(const QString& key, int canvas, IconDrawing draw, const QWidget* view, QPalette::ColorRole role,
                const QColor& colour) {
    // Each call makes a new source, yet pixmaps are shared by key. The canvas isn't part of the
    // cache key, so a drawing that changes, or the same drawing on another canvas, needs a key of
    // its own.
    auto source = std::make_shared<const IconSource>(IconSource{key, canvas, std::move(draw)});
    return QIcon(new TintedIconEngine(std::move(source), view, role, colour));
}

} // namespace zelvon
