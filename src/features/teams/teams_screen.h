// The Teams destination: every organization the user belongs to or is invited to, one card per organization.
// Here a user creates an organization, answers an invitation, checks an organization's fingerprint before trusting
// it, and reads the safety number an admin compares before admitting them. Pages opened from the cards (recovery,
// approval rules) stack over it.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QString>
#include <QWidget>

#include "core/records/server_records.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvon {

class AppState;
class SettingsNavigator;

// Asks for the optional invite code before joining.
class JoinOrganizationDialog final : public QDialog {
    Q_OBJECT
public:
    JoinOrganizationDialog(QWidget* parent, const QString& organizationName);
    QLineEdit* codeField() const { return _code; }

private:
    QLineEdit* _code;
};

// An organization the user is only invited to: decline or join.
class InvitationCard final : public QFrame {
    Q_OBJECT
public:
    InvitationCard(const Organization& organization, QWidget* parent);
    QCoro::Task<> decline();
    QCoro::Task<> accept();

private:
    Organization _organization;
};

// An organization whose signed member list checks out but that this device has not accepted yet.
class VerifyOrgCard final : public QFrame {
    Q_OBJECT
public:
    VerifyOrgCard(const Organization& organization, const QString& fingerprint, QWidget* parent);
    QCoro::Task<> accept();

private:
    Organization _organization;
};

// An organization that cannot be used on this device, and why.
class ProblemOrgCard final : public QFrame {
    Q_OBJECT
public:
    ProblemOrgCard(const Organization& organization, const QString& problem, QWidget* parent);
};

class TeamsScreen final : public QWidget {
    Q_OBJECT
public:
    explicit TeamsScreen(AppState& state, QWidget* parent = nullptr);

    SettingsNavigator* navigator() const { return _navigator; }
    // "loading", "empty" or "list".
    QString shownBody() const;
    // The card shown for the organization, or null.
    QWidget* cardFor(const QString& organizationId) const;
    QPushButton* newOrganizationButton() const { return _fab; }

    QCoro::Task<> createOrganization();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void _placeFab();

    struct ShownCard {
        QString organizationId;
        QString key;
        QWidget* widget = nullptr;
    };

    AppState& _state;
    SettingsNavigator* _navigator;
    QWidget* _home;
    QStackedWidget* _body;
    QWidget* _loading;
    QWidget* _empty;
    QWidget* _list;
    QLabel* _safetyIntro;
    QLabel* _safetyNumber;
    QVBoxLayout* _cards;
    std::vector<ShownCard> _shown;
    QPushButton* _fab;
};

// Opens "Alerts and access log" over the page stack that holds the view (the settings' or the Teams') and waits
// until it is closed.
QCoro::Task<> openActivityScreen(QWidget* view);

} // namespace zelvon
