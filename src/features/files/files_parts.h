// The parts of the file browser's page: a row of the listing, a row of the transfer panel, the drop area with its
// overlay, and the texts they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStringList>

#include "core/sftp/sftp_session.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

class QCheckBox;
class QLabel;
class QMimeData;
class QProgressBar;
class QToolButton;

namespace zelvon {

class LiveRegion;

// The size text of the listing and the transfer panel: "512 B", "1.5 KB", "120 MB", ... up to "TB".
QString formatBytes(std::int64_t count);

// An icon button named and told by `name` (tooltip and screen readers), reachable by Tab.
QToolButton* filesIconButton(Icon icon, const QString& name, const char* objectName, QWidget* parent);
// A colour of the theme in use.
QColor filesRoleColour(ColorRole role);
// The details under an entry's name: size, modified time and "link", the parts there are, joined by " · ".
QString filesSubtitle(const RemoteEntry& entry);

// A one-line text cut with an ellipsis at the width it is given; screen readers read the whole text.
class FilesElidedLabel final : public QLabel {
public:
    explicit FilesElidedLabel(QWidget* parent);
    void setFullText(const QString& text);
    const QString& fullText() const { return _full; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _elide();

    QString _full;
};

enum class FilesEntryAction { download, rename, remove };

// One entry of the listing: check box, kind icon, name and details, and a menu of actions. Tapping the row (a click,
// or Enter or Space while it has the focus) runs onTap; the check box runs onCheck.
class FilesEntryRow final : public QFrame {
public:
    FilesEntryRow(const RemoteEntry& entry, std::function<void()> onTap, std::function<void(bool)> onCheck,
                  std::function<void(FilesEntryAction)> onAction, QWidget* parent);

    const RemoteEntry& entry() const { return _entry; }
    QCheckBox* check() const { return _check; }
    QToolButton* more() const { return _more; }
    // Ticks the check box (without running onCheck) and highlights the row.
    void setSelected(bool selected);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    RemoteEntry _entry;
    std::function<void()> _onTap;
    QCheckBox* _check;
    QToolButton* _more;
    std::optional<bool> _shown;
};

// One row of the transfer panel: state icon, kind and name, progress while running, the status line (a live region
// once finished) and Cancel while active.
class FilesTransferRow final : public QFrame {
public:
    FilesTransferRow(SftpSession& session, std::shared_ptr<Transfer> transfer, QWidget* parent);

    const std::shared_ptr<Transfer>& transfer() const { return _transfer; }
    QToolButton* cancelButton() const { return _cancel; }
    // Shows the transfer as it is now.
    void showState();

private:
    std::shared_ptr<Transfer> _transfer;
    QLabel* _icon;
    FilesElidedLabel* _title;
    QProgressBar* _bar;
    QLabel* _status;
    LiveRegion* _live;
    QToolButton* _cancel;
    std::optional<TransferState> _shownState;
};

// The listing's frame: takes drops of local files and folders. onDragging follows a drag of local files over it;
// onDropped gets the local paths of a drop.
class FilesDropArea final : public QWidget {
public:
    FilesDropArea(std::function<void(bool)> onDragging, std::function<void(const QStringList&)> onDropped,
                  QWidget* parent);
    // The overlay kept over the whole area.
    void setOverlay(QWidget* overlay) { _overlay = overlay; }
    // The local paths among the dragged data's addresses.
    static QStringList localPaths(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::function<void(bool)> _onDragging;
    std::function<void(const QStringList&)> _onDropped;
    QWidget* _overlay = nullptr;
};

// Over the listing while files are dragged over it: a lightly tinted panel with a border in the primary colour, a
// large upload icon and where the files will go. It takes no pointer input.
class FilesDropOverlay final : public QWidget {
public:
    explicit FilesDropOverlay(QWidget* parent);
    QLabel* text() const { return _text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _text;
};

} // namespace zelvon
