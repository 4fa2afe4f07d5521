// What the tests of the trash, history, request and approval views share: an opened account on the demo server
// with a manual clock, a scope that shows one view as the shell holds it (ScopedViewTest), and small finders for what
// the user sees.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/app_state/requests_fixture.h"
#include "widgets/page_parts.h"
#include "widgets/scoped_view_fixture.h"
#include "widgets/theme.h"

namespace zelvon::test {

class VaultPagesTest : public ScopedViewTest<RequestsFixture> {
protected:
    // The shown dialog with the object name, waiting for it to open.
    QDialog* dialog(const char* name) {
        QDialog* shown = nullptr;
        settle([&] {
            shown = nullptr;
            for (QDialog* found : scope->findChildren<QDialog*>(QString::fromLatin1(name)))
                if (found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        return shown;
    }

    template <typename T = QWidget> static T* named(QWidget* parent, const char* name) {
        for (T* found : parent->findChildren<T*>(QString::fromLatin1(name)))
            if (found->isVisible())
                return found;
        return nullptr;
    }

    // The visible buttons or labels with the text.
    template <typename T> static std::vector<T*> withText(QWidget* parent, const QString& text) {
        std::vector<T*> out;
        for (T* found : parent->findChildren<T*>())
            if (found->isVisible() && found->text() == text)
                out.push_back(found);
        return out;
    }
    static bool shows(QWidget* parent, const QString& text) { return !withText<QLabel>(parent, text).empty(); }

    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Answers the confirmation with the button; answers its title and message, one per line.
    QString confirmWith(const char* button = "confirmButton") {
        QDialog* asked = dialog("confirmDialog");
        EXPECT_NE(asked, nullptr);
        if (!asked)
            return QString();
        const QString text = asked->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text() + QLatin1Char('\n') +
                             asked->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text();
        QTest::mouseClick(asked->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
        return text;
    }
};

} // namespace zelvon::test
