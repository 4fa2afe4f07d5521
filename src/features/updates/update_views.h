// The two views of self-update: the settings card (version, state, release notes, "Check now", install and the
// automatic-check switch) and the banner above the home shell's pages (too-old build, failed verification,
// security update, installer ready).
#pragma once

#include <cstdint>
#include <optional>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/clock.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;

namespace zelvon {

class AppState;
class UpdateController;
class SettingsRow;
class SettingsSwitchRow;
class LiveRegion;

// "Zelvon 2.1.0 (build 345)" when the running version is known, else "Zelvon".
QString updateVersionTitle(const UpdateController& updates);
// "Your Zelvon server needs build <n> or later. Update Zelvon the way you installed it to keep syncing."
QString updateServerRequiredText(const UpdateController& updates);
// The card's line under the version title for the controller's present state.
QString updateStatusText(const UpdateController& updates, TimePoint now);

// Hands the downloaded installer over (after the user confirms, when it opens an installer) or shows it.
void runUpdateInstall(QWidget* context, UpdateController& updates);

class UpdatesSettingsCard final : public QFrame {
    Q_OBJECT
public:
    explicit UpdatesSettingsCard(AppState& state, QWidget* parent = nullptr);

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    AppState& _state;
    bool _loadedOnce = false;
    SettingsRow* _head;
    QPushButton* _checkNow;
    QProgressBar* _spinner;
    QProgressBar* _progress;
    QWidget* _notes;
    QLabel* _notesTitle;
    QLabel* _notesText;
    QWidget* _installRow;
    QPushButton* _install;
    QWidget* _autoDivider;
    SettingsSwitchRow* _auto;
};

class UpdateBanner final : public QWidget {
    Q_OBJECT
public:
    // Takes the page view over; the strip, when there is one, lies above it.
    UpdateBanner(AppState& state, QWidget* page, QWidget* parent = nullptr);

    QWidget* page() const { return _page; }
    void refresh();

private:
    enum class Tone { error, primary };
    void _showBar(const QString& iconName, Tone tone, const QString& message);

    AppState& _state;
    // The build of the release the user put off with "Later".
    std::optional<std::int64_t> _laterBuild;
    QWidget* _page;
    QFrame* _bar;
    QLabel* _icon;
    QLabel* _message;
    LiveRegion* _region;
    QPushButton* _later;
    QPushButton* _details;
    QPushButton* _install;
    QPushButton* _ok;
};

} // namespace zelvon
