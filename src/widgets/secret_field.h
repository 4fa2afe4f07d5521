// The one entry field for secrets: password echo, no undo history, nothing copied or dragged out, no context
// menu, and emptied when it is hidden. A checkable trailing action reveals the text; it goes back to hidden when
// the field is hidden. Code that reads the text wipes its own copy after use (takeSecret helps).
#pragma once

#include <string>

#include <QLineEdit>

class QAction;

namespace zelvon {

class SecretField : public QLineEdit {
    Q_OBJECT
public:
    explicit SecretField(QWidget* parent = nullptr);
    ~SecretField() override;

    // The reveal action ("Show" / "Hide"); checked while the text is shown.
    QAction* revealAction() const { return _reveal; }
    bool isRevealed() const;
    void setRevealed(bool revealed);

    // The text as UTF-8 for code that wipes it after use (see WipeTextOnExit).
    std::string secretUtf8() const;
    // Overwrites and empties the field.
    void wipe();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;

private:
    void _applyReveal(bool revealed);
    void _dropHistory();

    QAction* _reveal;
};

} // namespace zelvon
