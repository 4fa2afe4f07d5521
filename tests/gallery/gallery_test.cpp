// The screen gallery: every page of the program drawn in the light and the dark theme, at the window's size
// and at the narrow size, into PNG files under the build folder (build/gallery/), fed from the demo server.
// A page that cannot be reached fails the test.
//
// A new screen adds itself with one row in galleryPages(): a name for the files, how to reach the page from a
// booted state on the demo server, and the object name of the widget that must then be shown.
#include <functional>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/linux_security_key_state.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/sign_in.h"
#include "core/app_state/trash.h"
#include "core/app_state/windows_passkey_state.h"
#include "core/bridge/fill_consents.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/passkeys/mobile_vault_fixture.h"
#include "core/sftp/sftp_session.h"
#include "core/ssh/ssh_keys.h"
#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "features/export/export_screen.h"
#include "features/files/files_screen.h"
#include "features/health/health_views.h"
#include "features/health/vault_health_screen.h"
#include "features/import/import_screen.h"
#include "features/passkeys/entry/android_fill_app.h"
#include "features/passkeys/entry/android_passkey_app.h"
#include "features/passkeys/entry/ios_fill_app.h"
#include "features/passkeys/passkey_provider.h"
#include "features/passkeys/windows/windows_passkey_card.h"
#include "features/passkeys/windows/windows_passkeys.h"
#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_search_panel.h"
#include "features/servers/server_editor.h"
#include "features/servers/servers_screen.h"
#include "features/settings/email_screen.h"
#include "features/settings/master_password.h"
#include "features/settings/settings_screen.h"
#include "features/settings/two_factor_screen.h"
#include "features/teams/activity_screen.h"
#include "features/teams/approval_rules_screen.h"
#include "features/teams/key_maintenance_section.h"
#include "features/teams/org_card.h"
#include "features/teams/recovery_screen.h"
#include "features/teams/request_tiles.h"
#include "features/teams/teams_screen.h"
#include "features/terminal/terminal_screen.h"
#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "features/updates/update_views.h"
#include "features/vault/item_editor.h"
#include "features/vault/requests_screen.h"
#include "features/vault/secret_history_section.h"
#include "features/vault/trash_screen.h"
#include "features/vault/vault_key_grant.h"
#include "features/vault/vault_screen.h"
#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "platform/mobile_services.h"
#include "platform/security_key_device.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "widgets/page_parts.h"
#include "widgets/quick_access_platform.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

// What a row may use to reach its page.
struct GalleryContext {
    // The test loop makes the state, the root view and the clock anew for each page and destroys
    // them at the end of its round. A helper object that holds a reference to one of them must
    // therefore go with the drawing too, which is why rows hang such objects on the root view or
    // on the state.
    AppState& state;
    ZelvonApp& root;
    // Time moves only when a row advances this clock. A wait without an advance leaves whatever
    // waits on the clock standing still, and some rows rely on that to catch a page in
    // mid-progress.
    ManualClock& clock;
    // A window of its own to draw instead of the root view (the mobile entry apps), or none.
    QWidget* window;
};

// A row runs once for each theme on a fresh state, and the same views are then resized for both
// pictures, so reach must leave the page in a shape that survives a resize. The name has to be
// unique because it is the only part of the file name that tells pages apart: "vault" gives
// vault_light_wide.png, vault_dark_narrow.png and so on.
struct GalleryPage {
    // The file name's stem.
    const char* name;
    // Brings the state (and the views) to the page.
    std::function<void(GalleryContext&)> reach;
    // The object name of the widget that shows the page.
    const char* objectName;
};

// Sets the stage and nothing else: no account, keys or server come with it. Rows that need those
// call the set-up helpers first and use this to land on the stage they want.
void enterStage(GalleryContext& context, AppStage stage) {
    context.state.setStage(stage);
}

// The demo server's account, as the demo entry leaves the state once it is signed in.
void useDemoServer(GalleryContext& context) {
    // A new server object for each call, so an account made on an earlier one is not on it. Call
    // this before the sign-in and not between two devices that must share an account.
    context.state.api = std::make_shared<MockZelvonApi>(context.clock, Microseconds::zero());
    context.state.baseUrl = QStringLiteral("demo");
}

// ---- Device set-up rows: reached through the set-up operations on the demo server ----

const QString kGallerySetupMaster = QStringLiteral("tulip anchor lantern");

// The state as a sign-in on the demo server leaves it: stage setupDevice.
void setupSignInOnDemo(AppState& state, const std::shared_ptr<ZelvonApi>& server, const QString& deviceName) {
    // The public halves go into the registration while the whole set goes into the state below.
    // Both must come from this one set, or the server would know the device by keys that the state
    // does not hold.
    KeySet keys = KeySet::generate();
    DeviceRegistration registration{deviceName, QStringLiteral("linux"), QString::fromStdString(keys.box.encoded()),
                                    QString::fromStdString(keys.sign.encoded())};
    // Signs in with the demo account's address and password and runs to its end, because the user,
    // the device and the pending sign-in below are read from the answer.
    AuthResult result = test::runTask(server->login(registration, demoUserEmail, QStringLiteral("demo"), {}));
    state.api = server;
    state.baseUrl = QStringLiteral("demo");
    state.deviceKeys = keys;
    state.user = result.user;
    state.device = result.device;
    state.pendingSignIn = result;
    // The stage changes last, so that a view reacting to it finds the server, keys, user and
    // device already in place.
    state.setStage(AppStage::setupDevice);
}

// The account's first device on the demo server, set up by another state; answers its keyring data.
KeyringData setupFirstDeviceOnDemo(GalleryContext& context) {
    // A second state with stores of its own in memory, so the first device's secrets do not mix
    // with those of the state being drawn. It shares only the clock and, through the next call,
    // the server, and it is gone when this function returns.
    AppState first(AppStateOptions{.clock = &context.clock,
                                   .secretStore = std::make_shared<MemorySecretStore>(),
                                   .biometricStore = std::make_shared<MemoryBiometricStore>(),
                                   .keyringMasterKeyMemory = 8192});
    // The server is taken from the context's state, which must have one by now. Sharing it is what
    // makes "Desk" and the later device belong to the same account.
    setupSignInOnDemo(first, context.state.api, QStringLiteral("Desk"));
    // The master password is passed here and left out for the waiting device: this call is the one
    // that makes the account's keys, which are read from the keyring data below.
    test::runTask(first.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                        kGallerySetupMaster));
    // The keys are copied out: the first device's state wipes its own when it goes.
    KeyringData data = *first.keyringData;
    // Copies a key set by way of its serialized bytes, so the result does not depend on the source
    // set staying alive. The buffer in between holds private keys and is wiped before the copy is
    // returned.
    const auto copyKeys = [](const KeySet& keys) {
        Bytes bytes = keys.serialize();
        KeySet copy = KeySet::deserialize(bytes);
        wipe(bytes);
        return copy;
    };
    // These two replace the members that came with the plain copy above. The account's keys are
    // dereferenced without a check, which relies on the set-up having just created them.
    data.device = copyKeys(first.keyringData->device);
    data.account = copyKeys(*first.keyringData->account);
    return data;
}

// A further device set up and waiting for approval, after the first device made the account.
KeyringData setupWaitingDeviceOnDemo(GalleryContext& context) {
    // The order decides the outcome: server, first device, then this one. Were the travel laptop
    // set up first, it would make the account itself and have nobody to wait for.
    useDemoServer(context);
    KeyringData first = setupFirstDeviceOnDemo(context);
    setupSignInOnDemo(context.state, context.state.api, QStringLiteral("Travel laptop"));
    // No master password is given, so this device ends up waiting for approval. Its local password
    // protects this device only and has nothing to do with the first device's PIN.
    test::runTask(context.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("a local password"),
                                                                LocalSecretKind::password));
    // The first device's keys go back to the caller because approving needs them: the
    // confirm_account_key row wraps the account key and signs with them. The pending_approval row
    // ignores the result.
    return first;
}

// The demo server answering as an account's own server would, for the rows that the demo hides.
class GalleryAccountApi final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // The one answer that differs from the demo server. A row puts this server in place after the
    // set-up is done; it is a new object, so what the earlier server was told is not passed on to
    // it.
    bool isDemo() const override { return false; }
};

// ---- Settings rows: the demo account's first device, set up with a PIN, in the vault's Settings destination ----

const QString kGallerySettingsPin = QStringLiteral("402917");

// Takes the state through a real first-device set-up and then jumps to the open shell by setting
// the stage, without acknowledging the recovery code. No items are saved here, so the rows built
// on this show an empty vault, which vault_health_empty depends on.
void settingsOnDemo(GalleryContext& context) {
    useDemoServer(context);
    setupSignInOnDemo(context.state, context.state.api, QStringLiteral("Desk"));
    test::runTask(context.state.part<DeviceSetup>().setupDevice(false, kGallerySettingsPin, LocalSecretKind::pin,
                                                                kGallerySetupMaster));
    // No refresh runs in this helper, so the device list is asked for directly and put into the
    // state for the settings to show.
    context.state.devices = test::runTask(context.state.api->devices());
    // Index 3 is the Settings destination; other rows use 1 for Servers and 2 for Teams. It is set
    // before the stage turns ready, so the shell comes up on the right page.
    context.state.setNavIndex(3);
    enterStage(context, AppStage::ready);
    // The events run once before the root view is shown, so the views can follow the new stage,
    // and once after, so the layout has real sizes by the time a row scrolls to a card.
    test::processEvents();
    context.root.show();
    test::processEvents();
}

// Opens the page over the settings and waits until the condition holds.
template <typename Page> Page* settingsOpen(GalleryContext& context, Page* page, const std::function<bool()>& ready) {
    // The settings screen must already be there, that is, navigation index 3 in the ready stage,
    // since its navigator is what takes the page.
    auto* settings = context.root.findChild<SettingsScreen*>(QStringLiteral("settingsScreen"));
    // Started rather than run to its end: the row goes on working with the page while it stays
    // open on the navigator.
    test::startTask(settings->navigator()->push(page));
    // Each turn moves the clock by 10 ms before asking, so page loads that wait on the clock can
    // finish. Do not use this helper for a page that has to be caught half-way, because those
    // ticks would carry it on.
    test::processEventsUntil([&] {
        context.clock.advance(std::chrono::milliseconds(10));
        return ready();
    });
    return page;
}

// ---- Vault rows: a set-up demo account with a few items saved through the state ----

// Opens the vault of a fresh demo account and saves sample items into it; answers the id of the first.
QString galleryVaultWithItems(GalleryContext& context) {
    // A complete first-device set-up, unlike the rows that only set a stage: saving needs a
    // signed-in user, a keyring and the personal vault's key.
    useDemoServer(context);
    setupSignInOnDemo(context.state, context.state.api, QStringLiteral("Desk"));
    test::runTask(context.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                                kGallerySetupMaster));
    // Moves the state past the recovery code page. Without it the set-up stops there, as the
    // recovery_code row shows, and the vault screen would not be reached.
    test::runTask(context.state.part<DeviceSetup>().acknowledgeRecoveryCode());
    // The saves below all go into the personal vault, so its key has to be granted before the
    // first of them.
    test::vaultGrantPersonalKey(context.state, context.clock);
    // Saves one item and returns it as saved, with its id. Items go in one after another, each
    // save finished before the next begins.
    const auto save = [&](VaultItemType type, const char* name, const char* username, const char* url) {
        VaultItem item;
        item.type = type;
        item.name = QString::fromUtf8(name);
        item.username = QString::fromUtf8(username);
        item.url = QString::fromUtf8(url);
        item.password = SecretText(QStringLiteral("correct-horse-battery"));
        // Only an SSH item gets a key pair, made afresh for each drawing. Both halves come from
        // the same generated key, so the public line shown belongs to the private key stored.
        if (type == VaultItemType::sshKey) {
            const GeneratedSshKey key = generateEd25519Key(item.name);
            item.privateKey = SecretText(key.privateKey);
            item.publicKey = key.publicLine;
        }
        // Runs the task while moving the manual clock; with the clock standing still, a step of
        // the save that waits for time would not come to an end.
        return test::vaultRunTicking(
            context.clock, context.state.part<ItemSave>().saveItem(item, context.state.keyringData->personalVaultId));
    };
    // Other rows look for these items by type or name: vault_item_page opens the single SSH key,
    // vault_history changes "Bank", and vault_trash deletes what is not a note, four of the five.
    // Check those rows before changing this list.
    save(VaultItemType::note, "Office wifi", "", "");
    save(VaultItemType::apiKey, "Payments API (live)", "pk_live_51H8", "https://dashboard.payments.example");
    save(VaultItemType::sshKey, "web-01", "", "");
    save(VaultItemType::login, "Bank", "ada.lovelace@example.com", "https://bank.example");
    // The id answered belongs to this item, which is saved fifth and last. The vault_selected row
    // opens it, so the long name is seen in the detail as well as in the list.
    const VaultItem first = save(VaultItemType::login, "Company mail with a rather long name that needs cutting",
                                 "ada@example.com", "https://mail.example.com");
    test::processEvents();
    return first.id;
}

// ---- Quick access rows: the controller over a host that offers the tray, the shortcut and starting at login ----

// Answers the quick-access channel as the runner's host does on a desktop with a tray and an X server, or, with
// `shortcutTaken` false, on one where neither X nor the desktop portal takes the shortcut.
class GalleryQuickAccess final : public QObject {
public:
    // Joins two messengers back to back, so the controller talks over a real channel to a host
    // inside the same program. The object is a child of the given parent and keeps the controller
    // alive as long as itself.
    GalleryQuickAccess(AppState& state, QObject* parent, bool shortcutTaken = true)
        : QObject(parent) {
        _runnerEnd.connectPeer(_moduleEnd.port());
        _moduleEnd.connectPeer(_runnerEnd.port());
        // The handler must be in place before the controller starts, since start is run to its end
        // below and its calls are answered here. The flag is captured by value; when it is false
        // the host still claims the hotKey capability but answers "failed" to the registration.
        _host.setMethodCallHandler([shortcutTaken](const MethodCall& call, MethodResult result) {
            if (call.method == "capabilities")
                result.success(ChannelValue(ChannelMap{{"tray", true}, {"hotKey", true}, {"loginItem", true}}));
            else if (call.method == "showTray")
                result.success(true);
            else if (call.method == "registerHotKey")
                result.success(ChannelValue(shortcutTaken ? "ok" : "failed"));
            else if (call.method == "loginItemStatus" || call.method == "setLoginItem")
                result.success(ChannelValue("enabled"));
            else
                result.success();
        });
        // Made in the constructor's body rather than in the initializer list, so both messenger
        // ends are joined and the host answers before the controller sends its first call.
        controller = std::make_unique<QuickAccessController>(state, _moduleEnd);
        test::runTask(controller->start());
    }

private:
    // Members are destroyed in reverse order of declaration: the controller goes first, then the
    // host's channel, then these two messengers that both of them refer to. Keep the messengers at
    // the top.
    ChannelMessenger _runnerEnd;
    ChannelMessenger _moduleEnd;
    MethodChannel _host{_runnerEnd, MethodChannelQuickAccess::channelName};

public:
    // Declared after the messengers on purpose, although it is the public part: it holds a
    // reference to the module's end and must be gone before that end is.
    std::unique_ptr<QuickAccessController> controller;
};

// Keeps a view over the whole root view, as the quick-search window shows it in place of the main window's page.
class GalleryCover final : public QObject {
public:
    // The filter is a child of the cover, so it disappears with the cover and needs no owner of
    // its own. The cover itself must be a child of the root view, or the geometry set here would
    // be in the wrong coordinates.
    GalleryCover(QWidget* root, QWidget* cover)
        : QObject(cover)
        , _cover(cover) {
        // Needed because the test resizes the root view after the row has run. When the root goes
        // from 1280x720 to 600x800, the filter gives the cover the rectangle 0, 0, 600, 800;
        // without it the cover would keep its first size.
        root->installEventFilter(this);
        // A child widget does not paint its background by itself, so without this the main page
        // beneath would show through the cover.
        cover->setAutoFillBackground(true);
        cover->setGeometry(root->rect());
        cover->show();
        // Raised after it is shown, so it lies over the sibling widgets that the root view already
        // has.
        cover->raise();
    }
    // Returns false for every event, so the root view still handles its own resize; the filter
    // only listens. The cover is set from the watched widget's rectangle, which already has the
    // new size when the event arrives.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            _cover->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }

private:
    QWidget* _cover;
};

// The host is handed to the root view as a child, so the returned reference is good for as long as
// the root lives. Each call makes another host and controller, so a row calls it once.
QuickAccessController& galleryQuickAccess(GalleryContext& context, bool shortcutTaken = true) {
    return *(new GalleryQuickAccess(context.state, &context.root, shortcutTaken))->controller;
}

// The settings screen scrolled to the quick-access section.
void galleryQuickAccessSettings(GalleryContext& context) {
    // The rows create the quick-access controller before calling this, so the settings page is
    // built when the controller is already there.
    settingsOnDemo(context);
    auto* section = context.root.findChild<QWidget*>(QStringLiteral("quickAccessSection"));
    // Climbs from the section to the nearest scroll area around it. If the section is missing the
    // loop does not start, and the test's own look-up for "quickAccessSection" reports it.
    for (QWidget* up = section ? section->parentWidget() : nullptr; up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            // The margins are 0 across and 200 pixels down, so the view scrolls far enough to
            // leave room around the section rather than just touching its edge.
            area->ensureWidgetVisible(section, 0, 200);
            break;
        }
    }
    test::processEvents();
}

// Enters the vault of a fresh demo server the way the demo does, so the seed fills it with the sample team.
void galleryVaultWithSampleData(GalleryContext& context) {
    // Same set-up as galleryVaultWithItems up to the recovery code, but the content comes from the
    // demo's seed instead of hand-made items. Use this one for rows that need a team, servers or
    // requests.
    useDemoServer(context);
    setupSignInOnDemo(context.state, context.state.api, QStringLiteral("Desk"));
    test::runTask(context.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                                kGallerySetupMaster));
    // The clock is ticked during this step and the ones after it, so their waits on the manual
    // clock can finish. The vault must be open before the seed below writes into it.
    test::vaultRunTicking(context.clock, context.state.part<DeviceSetup>().acknowledgeRecoveryCode());
    // The rows' states leave the demo empty; this one fills it as the first unlock of the demo does.
    test::vaultRunTicking(context.clock,
                          seedDemo(context.state, std::dynamic_pointer_cast<MockZelvonApi>(context.state.api)));
    // The seed has changed the server's data, so a refresh follows to bring the state level with
    // it. The rows then read organizations, servers and items from the state.
    test::vaultRunTicking(context.clock, context.state.part<RefreshCycle>().refresh());
    test::processEvents();
}

// Runs the events first, because the vault screen is built in answer to a stage change and may not
// exist yet. The result is null when the vault is not the page on show, so call it only after the
// vault has been opened.
VaultScreen* galleryVaultScreen(GalleryContext& context) {
    test::processEvents();
    return context.root.findChild<VaultScreen*>(QStringLiteral("vaultScreen"));
}

// ---- Import and export rows: the pages over the vault screen of a demo account with a few items ----

// The import page with a small browser export read in, at its preview.
ImportScreen* galleryImportPreview(GalleryContext& context) {
    // The account already holds saved items, so the preview has something to compare the file
    // with.
    galleryVaultWithItems(context);
    test::startTask(openImport(galleryVaultScreen(context)));
    test::processEvents();
    auto* page = context.root.findChild<ImportScreen*>(QStringLiteral("importScreen"));
    if (!page)
        return nullptr;
    // Four records with one trait each. Bank repeats the login saved by galleryVaultWithItems
    // field for field, Forum has a very weak password, the travel agency has a long name with a
    // strong password, and the last has an address but no name, username or password.
    const std::string csv = "name,url,username,password,note\n"
                            "Bank,https://bank.example,ada.lovelace@example.com,correct-horse-battery,\n"
                            "Forum,https://forum.example,ada,password,\n"
                            "Travel agency with a rather long name,https://travel.example,ada,Zq8#mR2!vL9$wX4^,\n"
                            ",https://nameless.example,,,\n";
    // The text is passed to the page's controller as bytes with a file name, which skips the file
    // dialog. Loading is only started here; the wait below ends when the page itself says it shows
    // the preview.
    test::startTask(page->controller().load(Bytes(csv.begin(), csv.end()), QStringLiteral("chrome-passwords.csv")));
    test::processEventsUntil([&] {
        context.clock.advance(std::chrono::milliseconds(10));
        return page->shownStep() == QLatin1String("preview");
    });
    return page;
}

// Lets the manual clock move until the condition holds (and a few paint ticks after).
template <typename Pred> void gallerySettle(GalleryContext& context, Pred&& condition) {
    // The clock moves before each check, so even a condition that is true from the start costs a
    // tick. Rows use that with a condition that simply returns true: one tick in the wait and four
    // after it make at least 250 ms of program time.
    test::processEventsUntil([&] {
        context.clock.advance(std::chrono::milliseconds(50));
        // The cast lets a row pass a condition that returns a pointer, such as a findChild call:
        // the wait then ends when the widget exists.
        return static_cast<bool>(condition());
    });
    for (int i = 0; i < 4; ++i) {
        context.clock.advance(std::chrono::milliseconds(50));
        test::processEvents();
    }
}

// ---- Teams rows: the demo's sample team, in the Teams destination ----

TeamsScreen* galleryTeams(GalleryContext& context) {
    galleryVaultWithSampleData(context);
    // Index 2 is the Teams destination. The index changes after the sample data is in, so the team
    // page is built with the organization already in the state.
    context.state.setNavIndex(2);
    context.root.show();
    test::processEvents();
    return context.root.findChild<TeamsScreen*>(QStringLiteral("teamsScreen"));
}

// Answers a reference into the state's own list, which a refresh can replace. Rows that go on to
// run operations copy the organization first; only a single immediate use may take the reference
// as it is. With no organization of the sample's name the first one is answered, so the list must
// not be empty.
const Organization& gallerySampleOrg(GalleryContext& context) {
    for (const Organization& organization : context.state.organizations)
        if (organization.name == demo_sample::organizationName)
            return organization;
    return context.state.organizations.front();
}

// Opens the page over the Teams destination and waits until the condition holds.
void galleryTeamsOpen(GalleryContext& context, TeamsScreen* teams, SettingsSubPage* page,
                      const std::function<bool()>& ready) {
    // Works like settingsOpen, with the Teams navigator in place of the Settings one: the push is
    // started and left open while the clock ticks in 10 ms steps.
    test::startTask(teams->navigator()->push(page));
    test::processEventsUntil([&] {
        context.clock.advance(std::chrono::milliseconds(10));
        return ready();
    });
}

// ---- Files: a browser on the test sshd, over a folder of sample files ----

// The test sshd, started once for the whole gallery (none when it cannot run here), with its user key.
struct GalleryFilesServer {
    // Null when the server could not be started. The two folders exist either way, and callers
    // must check this pointer before they use the key or the host.
    std::unique_ptr<test::SshdFixture> sshd;
    QString key;
    // What the browser shows as the remote side. The sshd runs on this same machine, so a path in
    // this folder is also the path that the session opens.
    QTemporaryDir folder;
    // The source of the upload, kept apart from the remote folder so that the copy really passes
    // through the session.
    QTemporaryDir local;
};

GalleryFilesServer& galleryFilesServer() {
    // The static is filled on the first call and shared by the light and the dark run, so the sshd
    // starts once and the sample files are made once. What a drawing uploads into the folder
    // therefore still lies there at the next drawing.
    static GalleryFilesServer server = [] {
        GalleryFilesServer made;
        made.sshd = test::SshdFixture::start();
        if (made.sshd)
            made.key = made.sshd->addUserKey(QStringLiteral("id_gallery_files"));
        const QString root = made.folder.path();
        // mkpath creates the missing parents as well, so this one call makes both releases and the
        // folder inside it.
        QDir().mkpath(root + QStringLiteral("/releases/2026-12"));
        QDir().mkpath(root + QStringLiteral("/logs"));
        for (const auto& [name, size] : std::initializer_list<std::pair<const char*, int>>{
                 {"deploy.sh", 1843}, {"nginx.conf", 5120}, {"backup-2026-12-15.tar.gz", 48'000'000}}) {
            // Only the length of the file is set and no content is written. The 48'000'000 byte
            // archive is listed with its full size without the test having to produce that much
            // data.
            QFile file(root + QLatin1Char('/') + QString::fromLatin1(name));
            if (file.open(QIODevice::WriteOnly))
                file.resize(size);
        }
        // A folder holding one file of 20,000 bytes, so the upload has to create a directory on
        // the far side as well as send a file.
        QDir().mkpath(made.local.filePath(QStringLiteral("site")));
        QFile upload(made.local.filePath(QStringLiteral("site/index.html")));
        if (upload.open(QIODevice::WriteOnly))
            upload.write(QByteArray(20'000, 'x'));
        return made;
    }();
    return server;
}

// The item is taken by value and so lives in the coroutine's own frame. A reference could outlast
// the caller's temporary if the task were resumed later.
QCoro::Task<std::optional<VaultItem>> galleryFilesKey(std::optional<VaultItem> item) {
    co_return item;
}

// Finishes without storing the line. The server given to the session already carries the fixture's
// host key pin, so there is nothing to remember.
QCoro::Task<> galleryFilesPin(QString) {
    co_return;
}

void galleryFiles(GalleryContext& context) {
    galleryVaultWithSampleData(context);
    context.state.setNavIndex(1);
    // The code below takes the first server of the list, so it waits until the list has one.
    gallerySettle(context, [&] { return !context.state.part<ServerConnections>().servers().empty(); });
    auto* servers = context.root.findChild<ServersScreen*>(QStringLiteral("serversScreen"));
    GalleryFilesServer& files = galleryFilesServer();
    if (!files.sshd) {
        // Without a server here the page shows how a failed connection looks.
        openFilesScreen(servers, context.state.part<ServerConnections>().servers().front());
        gallerySettle(context, [] { return true; });
        return;
    }
    // A copy of the first sample server, pointed at the fixture. The entry in the state keeps its
    // own address, and the fields not overwritten here stay as the sample has them.
    Server server = context.state.part<ServerConnections>().servers().front();
    server.host = files.sshd->host();
    server.port = files.sshd->port();
    server.username = files.sshd->currentUser();
    // The pin is filled in before connecting, so the host key has a known value to match and no
    // question to the user comes up in the picture.
    server.hostKeyFingerprint = files.sshd->hostKeyPinLine();
    // This key item exists only here and is not saved to the vault. secretsLoaded is set because
    // the private key is already in it and need not be fetched.
    VaultItem key;
    key.id = QStringLiteral("gallery-key");
    key.type = VaultItemType::sshKey;
    key.privateKey = SecretText(files.key);
    key.secretsLoaded = true;
    // The session gets a factory and builds its connector when it connects. Server and key are
    // captured by value, since the session lives on in the screen after this function has
    // returned.
    auto session = std::make_unique<SftpSession>(
        [server, key](HostKeyVerifier verifier) {
            return SshConnector(
                server, [key] { return galleryFilesKey(key); }, std::move(verifier));
        },
        [](QString line) { return galleryFilesPin(std::move(line)); }, server);
    // The plain pointer is taken before the session is moved into the screen, because the local
    // owner is empty afterwards. It stays usable for as long as the screen keeps the session.
    SftpSession* raw = session.get();
    auto* screen = new FilesScreen(std::move(session));
    // The screen goes on the stack before the connection is made, so it is there to follow the
    // session's changes from the beginning.
    PageStack::of(servers)->pushPage(screen);
    test::runTask(raw->connect());
    test::processEventsUntil([&] { return raw->capabilities().has_value(); });
    // Each drawing uploads the folder afresh.
    QDir(files.folder.filePath(QStringLiteral("site"))).removeRecursively();
    // Opened after the old "site" folder has been removed, so the listing starts without it and
    // the folder comes in through the upload.
    test::runTask(raw->openFolder(files.folder.path()));
    // The handle is kept so that the end of the transfer can be seen. The wait below also asks
    // whether the session is busy, because the entries read afterwards should come from a listing
    // that has settled.
    auto upload = raw->upload({files.local.filePath(QStringLiteral("site"))});
    gallerySettle(context, [&] { return !upload->isActive() && !raw->busy(); });
    // One file is marked so the picture shows the look of a selection. Selection goes by the
    // entry's full path, not by its name.
    for (const RemoteEntry& entry : raw->entries())
        if (entry.name == QStringLiteral("nginx.conf"))
            screen->setSelected(entry.path, true);
    gallerySettle(context, [] { return true; });
}

// ---- Mobile entry-app rows: each app in a window of its own, over the simulated native services ----

// What an entry app meets in the gallery: the simulated services joined to the program's messenger, and the vault
// in memory with a login, its code and passkeys. Owned by the root view, so it goes with each drawing.
class GalleryEntryParts : public QObject {
public:
    explicit GalleryEntryParts(QObject* parent)
        : QObject(parent) {
        // The look-up in galleryEntryParts goes by this name, so no other direct child of the root
        // view may use it.
        setObjectName(QStringLiteral("galleryEntryParts"));
        // Both directions are joined before an entry app exists, so a request the app asks for on
        // opening reaches the simulated services.
        native.connectPeer(program.port());
        program.connectPeer(native.port());
        // The order matters: the line after the list changes the item at index 2, the third one,
        // into a code item. Put a new item at the end, or adjust that index.
        vault.items = {
            mobile_test::loginItem("gallery-login", "Example mail", "ada@example.com", "https://example.com/login"),
            mobile_test::loginItem("gallery-admin", "Example admin", "root", "https://example.com"),
            mobile_test::loginItem("gallery-code", "Example code", "", ""),
            mobile_test::storedPasskey("gallery-passkey", "example.com", Bytes(16, 1), "ada@example.com"),
            mobile_test::storedPasskey("gallery-passkey-2", "example.com", Bytes(16, 2), "grace")};
        vault.items[2].type = VaultItemType::totp;
        // Ties the login to its code. A request that names "gallery-login" but wants a one-time
        // code, as in entry_ios_code, finds "gallery-code" through this link.
        vault.totpLinks[QStringLiteral("gallery-login")] = QStringLiteral("gallery-code");
    }
    // The app goes first, while the messengers and the vault it was given are still standing.
    ~GalleryEntryParts() override { app.reset(); }

    // The simulated services below take this messenger by reference in their initializers, so it
    // has to be declared before them.
    ChannelMessenger native;
    ChannelMessenger program;
    SimulatedAndroidCredentialService credentials{native};
    SimulatedAndroidAutofillService autofill{native};
    SimulatedIosCredentialExtension extension{native};
    mobile_test::MemoryMobileVault vault;
    // The frame of the one entry app on show, owned here; the context holds only a plain pointer
    // to it for the test to draw.
    std::unique_ptr<QWidget> app;
};

// Answers the parts of the current drawing and creates them on the first call. A row sets its
// request on them and galleryEntryShow then gets the same object back, which is how the two work
// on the same services.
GalleryEntryParts* galleryEntryParts(GalleryContext& context) {
    // Found by name: the class has no meta-object of its own, so a cast by type would take any child.
    QObject* found = context.root.findChild<QObject*>(QStringLiteral("galleryEntryParts"), Qt::FindDirectChildrenOnly);
    return found ? static_cast<GalleryEntryParts*>(found) : new GalleryEntryParts(&context.root);
}

// The demo account set up on this device with a PIN, in the given stage; an open vault is read once.
void galleryEntryOnDemo(GalleryContext& context, AppStage stage) {
    useDemoServer(context);
    setupSignInOnDemo(context.state, context.state.api, QStringLiteral("Pixel"));
    test::runTask(context.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                                kGallerySetupMaster));
    // The stage is set after the set-up and before the app is made, since the app starts from the
    // stage it finds: with a fill request, locked leads to the unlock page and ready to the
    // confirmation.
    enterStage(context, stage);
    if (stage == AppStage::ready)
        test::vaultRunTicking(context.clock, context.state.part<RefreshCycle>().refresh());
}

// Builds the request an Android app would receive. Mode "create" gets the relying party and the
// user; any other mode gets only the relying party's id. Both name example.com, the id under which
// the two stored passkeys are kept.
ChannelValue galleryPasskeyRequest(const std::string& mode, const std::string& origin) {
    const Json options = mode == "create"
                             ? Json{{"challenge", "AQID"},
                                    {"rp", {{"id", "example.com"}, {"name", "Example"}}},
                                    {"user", {{"id", "BAU"}, {"name", "ada@example.com"}, {"displayName", "Ada"}}}}
                             : Json{{"challenge", "AQID"}, {"rpId", "example.com"}};
    // The options travel as JSON text in one string and not as a nested map. The origin is
    // separate from them, so a row can vary it against the same relying party: http, https or a
    // subdomain.
    return ChannelMap{{"mode", mode},
                      {"requestJson", options.dump()},
                      {"packageName", "com.browser"},
                      {"webOrigin", origin},
                      {"publicSuffixes", ChannelList{"com"}}};
}

// Shows the app in its window and waits until it has read its request.
void galleryEntryShow(GalleryContext& context, std::unique_ptr<EntryAppFrame> app) {
    // The same parts object the row filled with its request. It takes over the app, and the plain
    // pointer to the frame is saved before that move.
    GalleryEntryParts* parts = galleryEntryParts(context);
    EntryAppFrame* frame = app.get();
    parts->app = std::move(app);
    // Tells the test to search and draw this window in place of the root view, which stays unused
    // for the entry rows.
    context.window = frame;
    frame->resize(1280, 720);
    frame->show();
    // The app reads its request through the channel after it has opened, so the picture has to
    // wait until the "opening" screen has given way to another.
    gallerySettle(context, [frame] { return frame->screenKey() != QLatin1String("opening"); });
}

// Built on the first call and shared by both themes. The rows capture nothing and work only
// through the context they are handed, so one drawing leaves nothing behind in the table for the
// next.
const std::vector<GalleryPage>& galleryPages() {
    static const std::vector<GalleryPage> pages = {
        {"splash", [](GalleryContext& c) { enterStage(c, AppStage::loading); }, "splash"},
        {"sign_in", [](GalleryContext& c) { enterStage(c, AppStage::signedOut); }, "authScreen"},
        {"sign_in_problem",
         [](GalleryContext& c) {
             // The message and the kind of problem are both set before the stage, so the sign-in
             // page has them when it is built.
             c.state.error = QStringLiteral(
                 "The keys stored here were saved for a different device, or this computer's security chip no longer "
                 "has the key that protects them. They cannot be opened here.");
             c.state.sealProblem = SealProblem::otherDevice;
             enterStage(c, AppStage::signedOut);
         },
         "authScreen"},
        {"sign_in_no_secret_store",
         [](GalleryContext& c) {
             c.state.error = QString::fromUtf8(kSignInStorageUnreadableSentence);
             enterStage(c, AppStage::signedOut);
         },
         "authScreen"},
        {"create_account",
         [](GalleryContext& c) {
             // The sign-in page must exist before its button can be found, hence the events
             // between the stage change and the click. The click switches the same page to
             // creating an account, which is why the object name to look for is still authScreen.
             enterStage(c, AppStage::signedOut);
             test::processEvents();
             c.root.findChild<QPushButton*>(QStringLiteral("switchModeButton"))->click();
             c.root.findChild<QLineEdit*>(QStringLiteral("passwordField"))->setText(QStringLiteral("horse battery"));
         },
         "authScreen"},
        {"device_setup",
         [](GalleryContext& c) {
             // Stops straight after the sign-in. The set-up itself is not run, so the page waits
             // for the user to choose a PIN or a password.
             useDemoServer(c);
             setupSignInOnDemo(c.state, c.state.api, QStringLiteral("Travel laptop"));
         },
         "deviceSetupScreen"},
        {"pending_approval", [](GalleryContext& c) { setupWaitingDeviceOnDemo(c); }, "pendingApprovalScreen"},
        {"confirm_account_key",
         [](GalleryContext& c) {
             // Plays both devices: the waiting one is the state being drawn, and the first one
             // takes part only through the keys returned here.
             const KeyringData first = setupWaitingDeviceOnDemo(c);
             const KeyringData& mine = *c.state.keyringData;
             // What the first device does when it approves: the account key is wrapped for the
             // waiting device's box key, tied to that device's id, and signed with the first
             // device's own key under the user's id. Swapping the two devices' keys would give a
             // copy the waiting device cannot open.
             const std::string copy =
                 wrapAccountKeyForDevice(*first.account, mine.device.box, mine.deviceId.toStdString(),
                                         first.device.sign, first.user.id.toStdString());
             // The approval goes to the server first and the check then fetches it from there. Run
             // the other way round, the check would find nothing and the page would stay on
             // waiting.
             test::runTask(c.state.api->approveDevice(mine.deviceId, QString::fromStdString(copy)));
             test::runTask(c.state.part<DeviceSetup>().checkApproval());
         },
         "confirmAccountKeyScreen"},
        {"recovery_code",
         [](GalleryContext& c) {
             // The set-up of a first device ends on the recovery code by itself. This row just
             // leaves out the acknowledgement that the vault rows add.
             useDemoServer(c);
             setupSignInOnDemo(c.state, c.state.api, QStringLiteral("Desk"));
             test::runTask(c.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"),
                                                                   LocalSecretKind::pin, kGallerySetupMaster));
         },
         "recoveryCodeScreen"},
        {"lock", [](GalleryContext& c) { enterStage(c, AppStage::locked); }, "lockScreen"},
        {"home",
         [](GalleryContext& c) {
             // Ready without any sign-in, so the shell is drawn with no user, keyring or items:
             // its bare frame.
             useDemoServer(c);
             enterStage(c, AppStage::ready);
         },
         "homeShell"},
        {"home_requests",
         [](GalleryContext& c) {
             // The sample vault fills the list, so the picture shows what the card and the button leave of it.
             galleryVaultWithSampleData(c);
             // A browser extension asking to be paired, and a fill request waiting for an answer.
             c.state.part<BridgeState>().requestExtensionApproval(QStringLiteral("jmkcbofgkhbnbkdpnfiobpkodgnnbmaa"));
             // The question is started and left unanswered. Running it to its end would wait for a
             // reply that nobody gives here, and the open request is exactly what the picture is
             // to show.
             test::startTask(c.state.part<BridgeState>().fillConsents().ask(
                 [] { return false; }, QStringLiteral("jmkcbofgkhbnbkdpnfio"), QStringLiteral("i1"),
                 QStringLiteral("Company mail"), BridgeAsk::fill, QStringLiteral("mail.example.com:443"), std::nullopt,
                 QStringLiteral("ada@example.com")));
             c.state.notify();
         },
         "homeShell"},
        {"home_update_required",
         [](GalleryContext& c) {
             useDemoServer(c);
             enterStage(c, AppStage::ready);
             // The server refuses this build: the banner above the pages says so.
             UpdateController& updates = c.state.part<AppStateUpdates>().updates();
             // The version has to be loaded before it is read on the next line. Asking for 100
             // more than this build's own number keeps the requirement ahead of the build,
             // whatever that number is: build 40 would be told that 140 is needed.
             test::runTask(updates.loadVersion());
             updates.serverRequires(updates.version().build + 100);
         },
         "homeShell"},
        {"settings", [](GalleryContext& c) { settingsOnDemo(c); }, "settingsScreen"},
        {"settings_updates",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // Scrolled down to the updates card of a build that does not update itself.
             auto* card = c.root.findChild<UpdatesSettingsCard*>(QStringLiteral("updatesCard"));
             // The same climb to the nearest scroll area as for the quick-access section; with no
             // card found the loop is skipped.
             for (QWidget* up = card ? card->parentWidget() : nullptr; up; up = up->parentWidget()) {
                 if (auto* area = qobject_cast<QScrollArea*>(up)) {
                     area->ensureWidgetVisible(card, 0, 200);
                     break;
                 }
             }
             test::processEvents();
         },
         "settingsScreen"},
        {"settings_quick_access",
         [](GalleryContext& c) {
             galleryQuickAccess(c);
             galleryQuickAccessSettings(c);
         },
         "quickAccessSection"},
        {"settings_quick_access_unavailable",
         [](GalleryContext& c) {
             // The host refuses the shortcut in this row, so the section shows how it looks when
             // the tray works but the key does not.
             galleryQuickAccess(c, false);
             galleryQuickAccessSettings(c);
         },
         "quickAccessSection"},
        {"quick_search",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             QuickAccessController& quick = galleryQuickAccess(c);
             // The panel is a child of the root view and the cover stretches it over the whole of
             // it. The test finds the panel by name inside the root, since it is not the root's
             // current page.
             auto* panel = new QuickSearchPanel(quick, &c.root);
             new GalleryCover(&c.root, panel);
             // A single common letter, typed after the sample data is in, so the query has entries
             // to match.
             panel->findChild<QLineEdit*>(QStringLiteral("quickQuery"))->setText(QStringLiteral("o"));
             test::processEvents();
         },
         "quickSearchPanel"},
        {"settings_two_factor",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // The page first has to find out that the second factor is off, and the password
             // field is filled only after that. The password is the same one setupSignInOnDemo
             // signed in with.
             auto* page = new TwoFactorScreen(std::nullopt);
             settingsOpen(c, page, [page] { return page->pageName() == QStringLiteral("off"); });
             page->findChild<QLineEdit*>(QStringLiteral("loginPasswordField"))->setText(QStringLiteral("demo"));
             // Started and not awaited: the page stops at the enrolment step, which waits for a
             // code from the user.
             test::startTask(page->start());
             test::processEventsUntil([page] { return page->pageName() == QStringLiteral("enrolment"); });
         },
         "twoFactorScreen"},
        {"settings_email",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // The change is asked for on the server before the page is made, so what the page
             // loads already includes it.
             test::runTask(c.state.api->changeEmail(QStringLiteral("ada.new@example.com"), QStringLiteral("demo")));
             auto* page = new ProfileEmailScreen(std::nullopt);
             settingsOpen(c, page, [page] { return page->email().has_value(); });
         },
         "emailScreen"},
        {"settings_new_recovery_code",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // Takes the PIN that settingsOnDemo set this device up with; the two use one
             // constant, so they cannot drift apart.
             auto* page = new NewRecoveryCodePage(kGallerySettingsPin);
             // Waits for either outcome, a code or an error, so a refusal ends the wait and is
             // seen in the picture instead of using up the time limit.
             settingsOpen(c, page, [page] { return page->hasCode() || page->error().has_value(); });
         },
         "newRecoveryCodePage"},
        {"settings_passkeys",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // A signed-in account (the demo hides the section) on a computer without the security-key service.
             c.state.api = std::make_shared<GalleryAccountApi>(c.clock, Microseconds::zero());
             // The state is told by hand what the service would report: switched on by the user,
             // but not running, with the provider's own text for a service that is not installed.
             // No real device or service is touched.
             c.state.part<LinuxSecurityKeyState>().setEnabled(true);
             c.state.part<LinuxSecurityKeyState>().reportStatus(
                 false, PasskeyProvider::keyProblem({SecurityKeyFailure::notInstalled, {}}));
             test::processEvents();
             auto* card = c.root.findChild<QWidget*>(QStringLiteral("securityKeySettingsCard"));
             auto* body = c.root.findChild<PageBody*>(QStringLiteral("settingsBody"));
             if (card && body)
                 body->ensureWidgetVisible(card, 0, 200);
         },
         "securityKeySettingsCard"},
        {"windows_passkey_card",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // A signed-in account on a packaged Windows copy whose plug-in is not added yet: the runner's side of
             // the channel answers the status.
             c.state.api = std::make_shared<GalleryAccountApi>(c.clock, Microseconds::zero());
             // Both ends are children of the state and so outlive the page. They play the runner
             // and the program, joined as in GalleryQuickAccess.
             auto* runnerSide = new ChannelMessenger(&c.state);
             auto* moduleSide = new ChannelMessenger(&c.state);
             runnerSide->connectPeer(moduleSide->port());
             moduleSide->connectPeer(runnerSide->port());
             auto* runner = new MethodChannel(*runnerSide, "zelvon/windows_passkeys");
             // The channel is deleted when the state announces its destruction. Qt sends that
             // signal before it deletes the children, so the channel goes while the messenger it
             // refers to is still there.
             QObject::connect(&c.state, &QObject::destroyed, [runner] { delete runner; });
             // Set before the service is made, so its first question about the status gets an
             // answer. The reply says packaged but not registered, the combination in which the
             // card offers to add the plug-in.
             runner->setMethodCallHandler([](const MethodCall& call, MethodResult result) {
                 if (call.method == "status")
                     result.success(ChannelMap{
                         {"apiAvailable", true}, {"packaged", true}, {"registered", false}, {"enabled", false}});
                 else
                     result.success();
             });
             new WindowsPasskeyService(c.state, *moduleSide, [](QString) -> QCoro::Task<bool> { co_return false; });
             auto* page = new SettingsSubPage(QStringLiteral("Passkeys"));
             page->setObjectName(QStringLiteral("windowsPasskeyPage"));
             page->content()->addWidget(new WindowsPasskeyCard(c.state, page));
             // The stretch takes the spare height, so the card keeps its natural size at the top
             // of the page.
             page->content()->addStretch(1);
             // The status comes over the channel some events later. Waiting for "packaged" to turn
             // true makes sure the card is drawn from the answer and not from the initial values.
             settingsOpen(c, page,
                          [&c] { return c.state.part<WindowsPasskeyState>().windowsPasskeyStatus().packaged; });
         },
         "windowsPasskeyCard"},
        {"security_key_prompt",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // The passkey services as boot starts them, with nothing on the other side of their channels.
             auto* messenger = new ChannelMessenger(&c.state);
             // The socket path leads nowhere, so no security-key connection comes about, while the
             // prompts of the provider still work.
             auto* provider = new PasskeyProvider(c.state, *messenger, QStringLiteral("/nonexistent/uhid.sock"));
             c.state.notify();
             test::processEvents();
             SecurityKeyAsk ask;
             ask.kind = SecurityKeyAskKind::signIn;
             ask.rpId = QStringLiteral("github.example");
             ask.rpName = QStringLiteral("Code Host");
             ask.userName = QStringLiteral("ada");
             // The prompt stays open without an answer; the wait after it ends as soon as the card
             // appears over the page. The clock is not moved here.
             test::startTask(provider->securityKeyPrompts()->confirm(ask, Signal(), false));
             test::processEventsUntil([&c] { return c.root.findChild<QWidget*>(QStringLiteral("securityKeyCard")); });
         },
         "securityKeyCard"},
        {"windows_passkey_prompt",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // The plug-in's service as boot starts it, with nothing on the other side of its channel, asking for
             // the local password because Windows Hello is not available.
             auto* messenger = new ChannelMessenger(&c.state);
             auto* service =
                 new WindowsPasskeyService(c.state, *messenger, [](QString) -> QCoro::Task<bool> { co_return false; });
             c.state.notify();
             test::processEvents();
             SecurityKeyAsk ask;
             // The trailing underscore is part of the name because "register" is a reserved word
             // in C++.
             ask.kind = SecurityKeyAskKind::register_;
             ask.rpId = QStringLiteral("github.example");
             ask.rpName = QStringLiteral("Code Host");
             ask.userName = QStringLiteral("ada");
             test::startTask(service->prompts()->confirm(ask, Signal(), false));
             test::processEventsUntil(
                 [&c] { return c.root.findChild<QWidget*>(QStringLiteral("windowsPasskeyPromptCard")); });
         },
         "windowsPasskeyPromptCard"},
        {"settings_health_card",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             // The width decides where the card lies on the page, so the size is set and laid out
             // before scrolling to the card.
             c.root.resize(1280, 720);
             test::processEvents();
             auto* card = c.root.findChild<VaultHealthSettingsCard*>(QStringLiteral("vaultHealthCard"));
             auto* body = c.root.findChild<PageBody*>(QStringLiteral("settingsBody"));
             if (card && body)
                 body->ensureWidgetVisible(card, 0, 200);
         },
         "vaultHealthCard"},
        {"vault_health_empty",
         [](GalleryContext& c) {
             settingsOnDemo(c);
             auto* page = new VaultHealthScreen;
             settingsOpen(c, page, [page] { return page->shownBody() == QStringLiteral("empty"); });
         },
         "vaultHealthScreen"},
        {"vault_health_scanning",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             // The settings are opened without settingsOnDemo, because that helper would set up a
             // new server and account and lose the sample data.
             c.state.setNavIndex(3);
             c.root.show();
             test::processEvents();
             // The scan waits for the clock after its first opening, so the page stays on its progress.
             test::startTask(c.state.part<HealthScan>().startHealthScan(false));
             auto* page = new VaultHealthScreen;
             auto* settings = c.root.findChild<SettingsScreen*>(QStringLiteral("settingsScreen"));
             // Pushed by hand instead of through settingsOpen: that helper moves the clock, the
             // scan would go on, and the progress could be over before the picture is taken.
             test::startTask(settings->navigator()->push(page));
             test::processEventsUntil([page] { return page->shownBody() == QStringLiteral("progress"); });
         },
         "vaultHealthScreen"},
        {"vault_health",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             auto scan = test::startTask(c.state.part<HealthScan>().startHealthScan(true));
             // Half a second per turn carries the scan through its pauses. The page is opened only
             // after the scan is done, so it can go straight to the report.
             test::processEventsUntil([&] {
                 c.clock.advance(std::chrono::milliseconds(500));
                 return scan->done;
             });
             c.state.setNavIndex(3);
             c.root.show();
             test::processEvents();
             auto* page = new VaultHealthScreen;
             settingsOpen(c, page, [page] { return page->shownBody() == QStringLiteral("report"); });
         },
         "vaultHealthScreen"},
        {"vault", [](GalleryContext& c) { galleryVaultWithItems(c); }, "vaultScreen"},
        {"vault_empty",
         [](GalleryContext& c) {
             // Set up like the other vault rows, but nothing is saved and no seed runs, so the
             // list shows its empty state.
             useDemoServer(c);
             setupSignInOnDemo(c.state, c.state.api, QStringLiteral("Desk"));
             test::runTask(c.state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"),
                                                                   LocalSecretKind::pin, kGallerySetupMaster));
             test::runTask(c.state.part<DeviceSetup>().acknowledgeRecoveryCode());
         },
         "vaultScreen"},
        {"vault_selected",
         [](GalleryContext& c) {
             const QString id = galleryVaultWithItems(c);
             // At this width the detail opens beside the list, as itemDetail. At 600 pixels the
             // same call opens a page of its own, itemDetailPage, so the size has to be set before
             // open.
             c.root.resize(1280, 720);
             c.root.show();
             VaultScreen* screen = galleryVaultScreen(c);
             screen->open(id);
             // Set by hand because no real roll-back happens here. The notification makes the
             // views read the new number.
             c.state.rolledBackItems = 1;
             c.state.notify();
         },
         "itemDetail"},
        {"vault_item_page",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             // Narrow before the item is opened, which makes it a page on the stack. It stays one
             // when the test widens the window again, so both pictures show the page.
             c.root.resize(600, 800);
             c.root.show();
             VaultScreen* screen = galleryVaultScreen(c);
             for (const VaultItem& item : c.state.items)
                 if (item.type == VaultItemType::sshKey)
                     screen->open(item.id);
         },
         "itemDetailPage"},
        {"vault_item_approval",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             // A family organization of another owner whose alarm code opens only with the owner's approval.
             auto* demo = dynamic_cast<MockZelvonApi*>(c.state.api.get());
             // The organization is added behind the state's back, on the server. The first refresh
             // brings its invitation in, accepting it makes the user a member, and the second
             // refresh fetches the items that membership opens up.
             const QString familyId = demo->addForeignOrganization();
             test::vaultRunTicking(c.clock, c.state.part<RefreshCycle>().refresh());
             test::vaultRunTicking(c.clock, c.state.part<Organizations>().acceptOrganization(familyId));
             test::vaultRunTicking(c.clock, c.state.part<RefreshCycle>().refresh());
             c.root.resize(1280, 720);
             c.root.show();
             VaultScreen* screen = galleryVaultScreen(c);
             // Picks the item by its flag and not by name: the one that must be asked for before
             // it can be opened.
             for (const VaultItem& item : c.state.items)
                 if (item.onRequest)
                     screen->open(item.id);
         },
         "itemDetail"},
        {"item_editor",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             VaultScreen* screen = galleryVaultScreen(c);
             VaultItem item;
             item.type = VaultItemType::login;
             item.name = QStringLiteral("Router admin");
             test::startTask(showItemEditor(screen, item));
             test::processEvents();
             // The dialog is found as a child of the vault screen it was opened over. The events
             // before this let the started task get as far as creating it.
             screen->findChild<ItemEditorDialog*>()->generate();
         },
         "itemEditor"},
        {"item_editor_ssh",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             VaultScreen* screen = galleryVaultScreen(c);
             VaultItem item;
             item.type = VaultItemType::sshKey;
             item.name = QStringLiteral("deploy key");
             test::startTask(showItemEditor(screen, item));
             test::processEvents();
             auto* editor = screen->findChild<ItemEditorDialog*>();
             // The key pair is made by the editor itself, so the form shows the fields in the
             // state a user sees after pressing the button. The item is not saved.
             editor->generateKey();
             editor->addField(CustomField{QStringLiteral("Host"), SecretText("web-01.example.com"), false});
         },
         "itemEditor"},
        {"vault_demo", [](GalleryContext& c) { galleryVaultWithSampleData(c); }, "vaultScreen"},
        {"vault_trash",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             // A copy of the list, since each deletion changes the state's own items while the
             // loop is running.
             const std::vector<VaultItem> items = c.state.items.toVector();
             for (const VaultItem& item : items)
                 if (item.type != VaultItemType::note)
                     test::vaultRunTicking(c.clock, c.state.part<ItemSave>().deleteItem(item.id));
             // One of them is close to its purge, so its line turns to the error colour.
             auto* demo = dynamic_cast<MockZelvonApi*>(c.state.api.get());
             for (auto& [id, trashed] : demo->core().state().trash) {
                 // Two days and one hour, that is 49 hours: the extra hour keeps the rest above
                 // two full days although the clock moves on a little while the page loads. The
                 // break leaves the other entries as they are; which one is changed follows from
                 // the order of the container.
                 trashed.purgeAt = c.clock.now() + std::chrono::days(2) + std::chrono::hours(1);
                 break;
             }
             openTrash(galleryVaultScreen(c));
             // Opening the page only starts the loading of the entries. The trash on the server
             // was changed before that, so the list comes in with the new purge time.
             test::processEventsUntil([&] {
                 c.clock.advance(std::chrono::milliseconds(10));
                 return c.state.part<TrashState>().entries.has_value();
             });
         },
         "trashScreen"},
        {"vault_requests",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             openRequests(galleryVaultScreen(c));
         },
         "requestsScreen"},
        {"vault_history",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             // Saving changes the state's items, so the loop runs over a copy, and it takes each
             // item by value to edit it before saving.
             const std::vector<VaultItem> items = c.state.items.toVector();
             for (VaultItem item : items)
                 if (item.name == QLatin1String("Bank")) {
                     item.password = SecretText(QStringLiteral("a-newer-password"));
                     // Saved under its existing id with another password, so the earlier one
                     // becomes an entry in the item's history. No vault is passed, since the item
                     // already has one.
                     test::vaultRunTicking(c.clock, c.state.part<ItemSave>().saveItem(item));
                     // Opened on a narrow window, the item's page stays at every size.
                     c.root.resize(600, 800);
                     c.root.show();
                     galleryVaultScreen(c)->open(item.id);
                 }
             test::processEvents();
             auto* section = c.root.findChild<PasswordHistorySection*>(QStringLiteral("passwordHistorySection"));
             // The section starts closed and fetches its entries when opened. The handle is kept
             // so the wait can tell when they have been read.
             auto opening = test::startTask(section->open());
             test::processEventsUntil([&] {
                 c.clock.advance(std::chrono::milliseconds(10));
                 return opening->done;
             });
         },
         "passwordHistorySection"},
        {"import",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             test::startTask(openImport(galleryVaultScreen(c)));
         },
         "importScreen"},
        {"import_preview", [](GalleryContext& c) { galleryImportPreview(c); }, "importPreview"},
        {"import_progress",
         [](GalleryContext& c) {
             ImportScreen* page = galleryImportPreview(c);
             // Without the page there is nothing to start. The row returns and the test then fails
             // on the missing widget, with the page's name in the message.
             if (!page)
                 return;
             // The clock stands still: the first item waits for its pace and the progress stays on show.
             test::startTask(page->controller().start());
             test::processEventsUntil([&] { return page->shownStep() == QLatin1String("running"); });
         },
         "importProgress"},
        {"import_summary",
         [](GalleryContext& c) {
             ImportScreen* page = galleryImportPreview(c);
             if (!page)
                 return;
             test::startTask(page->controller().start());
             // The same start as in import_progress, but here the clock runs at 100 ms a turn, so
             // the import gets through its pauses and reaches the summary.
             test::processEventsUntil([&] {
                 c.clock.advance(std::chrono::milliseconds(100));
                 return page->shownStep() == QLatin1String("summary");
             });
         },
         "importSummary"},
        {"export",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             test::startTask(openExport(galleryVaultScreen(c)));
         },
         "exportScreen"},
        {"export_plain",
         [](GalleryContext& c) {
             galleryVaultWithItems(c);
             test::startTask(openExport(galleryVaultScreen(c)));
             // The page is made by the started task, so the events must run before it can be
             // found. Choosing CSV then switches it to the form for an unencrypted file.
             test::processEvents();
             if (auto* page = c.root.findChild<ExportScreen*>(QStringLiteral("exportScreen")))
                 page->setFormat(ExportFormat::csv);
         },
         "exportScreen"},
        // ---- Servers: the demo's sample servers, the editor and a terminal with some output ----
        {"servers",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             c.state.setNavIndex(1);
             gallerySettle(c, [&] { return !c.state.part<ServerConnections>().servers().empty(); });
         },
         "serversScreen"},
        {"server_editor",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             c.state.setNavIndex(1);
             gallerySettle(c, [&] { return !c.state.part<ServerConnections>().servers().empty(); });
             auto* screen = c.root.findChild<ServersScreen*>(QStringLiteral("serversScreen"));
             // Opens the editor on the last sample server, while the terminal and files rows use
             // the first.
             test::startTask(showServerEditor(screen, c.state.part<ServerConnections>().servers().back()));
             gallerySettle(c, [&] { return c.root.findChild<ServerEditor*>(QStringLiteral("serverEditor")); });
         },
         "serverEditor"},
        {"terminal",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             c.state.setNavIndex(1);
             gallerySettle(c, [&] { return !c.state.part<ServerConnections>().servers().empty(); });
             // Shown first, so the terminal takes its full width before the demo shell prints.
             c.root.resize(1280, 720);
             c.root.show();
             gallerySettle(c, [] { return true; });
             auto* screen = c.root.findChild<ServersScreen*>(QStringLiteral("serversScreen"));
             openTerminalScreen(screen, c.state.part<ServerConnections>().servers().front());
             // Opening the terminal adds its session to the list, which was empty before, so the
             // first entry is the one just opened. The loop below types only once it is connected.
             TerminalSession& session = *c.state.part<ServerConnections>().sessions().front();
             gallerySettle(c, [&] { return session.status() == SessionStatus::connected; });
             auto* terminal = c.root.findChild<TerminalScreen*>(QStringLiteral("terminalScreen"));
             // The keys go through the view one by one as a user's would, and the ticks after each
             // Return let the demo shell print its answer before the next command is typed.
             for (const char* command : {"uptime", "ls -la"}) {
                 QTest::keyClicks(terminal->currentPane()->view(), QString::fromLatin1(command));
                 QTest::keyClick(terminal->currentPane()->view(), Qt::Key_Return);
                 gallerySettle(c, [] { return true; });
             }
             // Typed without Return, so the picture ends on a prompt with an unfinished command.
             QTest::keyClicks(terminal->currentPane()->view(), QStringLiteral("df"));
             gallerySettle(c, [] { return true; });
         },
         "terminalScreen"},
        {"files", galleryFiles, "filesScreen"},
        {"files_demo",
         [](GalleryContext& c) {
             galleryVaultWithSampleData(c);
             c.state.setNavIndex(1);
             gallerySettle(c, [&] { return !c.state.part<ServerConnections>().servers().empty(); });
             auto* servers = c.root.findChild<ServersScreen*>(QStringLiteral("serversScreen"));
             openFilesScreen(servers, c.state.part<ServerConnections>().servers().front());
             // The heading belongs to the status view and not to a listing, so this is the page of
             // a server that cannot be browsed. The wait ends once the attempt has come to that
             // result.
             gallerySettle(c, [&] { return c.root.findChild<QWidget*>(QStringLiteral("filesStatusHeading")); });
         },
         "filesScreen"},
        {"teams", [](GalleryContext& c) { galleryTeams(c); }, "teamsScreen"},
        {"teams_org_card",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             auto* card = qobject_cast<OrgCard*>(teams->cardFor(gallerySampleOrg(c).id));
             auto* body = teams->findChild<PageBody*>(QStringLiteral("teamsBody"));
             // Resized before scrolling, because the position of the member list depends on the
             // width. The card was found before that and is kept through the resize.
             c.root.resize(1280, 720);
             test::processEvents();
             if (card && body)
                 body->ensureWidgetVisible(card->memberList(), 0, 120);
         },
         "orgCard"},
        {"teams_recovery",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             // A copy, because the two recovery operations that follow can replace the
             // organizations in the state. Set-up comes first: a recovery can be opened only where
             // one has been arranged, here with the user as sole approver and one approval needed.
             const Organization org = gallerySampleOrg(c);
             OrganizationRecovery& recovery = c.state.part<OrganizationRecovery>();
             test::vaultRunTicking(c.clock, recovery.setUpRecovery(org.id, {c.state.user->id}, 1));
             test::vaultRunTicking(c.clock,
                                   recovery.openRecovery(org.id, org.groups.back().id,
                                                         QStringLiteral("Riley's laptop was stolen."), std::nullopt));
             // The page is made after the recovery has been opened, so its first load already
             // finds the request.
             auto* page = new RecoveryScreen(org);
             galleryTeamsOpen(c, teams, page, [page] { return page->shownBody() == QStringLiteral("loaded"); });
         },
         "recoveryScreen"},
        {"teams_pending_invitation",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             // The demo keeps no invitations: one is listed as a server lists it.
             for (Organization& organization : c.state.organizations)
                 if (organization.name == demo_sample::organizationName)
                     organization.pendingInvitations.push_back(PendingInvitation{
                         QStringLiteral("inv-1"), QStringLiteral("jo.bell@example.com"), OrgRole::admin});
             c.state.notify();
             // The row widget appears only after the views have followed the notification, so the
             // look-up is repeated until it succeeds.
             gallerySettle(c, [teams] { return teams->findChild<PendingInvitationRow*>() != nullptr; });
             auto* body = teams->findChild<PageBody*>(QStringLiteral("teamsBody"));
             if (auto* row = teams->findChild<PendingInvitationRow*>(); row && body)
                 body->ensureWidgetVisible(row, 0, 200);
         },
         "pendingInvitationRow"},
        {"teams_key_maintenance",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             // Copied for the loop below: removing a member changes the state's organization while
             // its members are being walked through. The PIN passed with the removal is the one
             // the device was set up with.
             const Organization org = gallerySampleOrg(c);
             // Riley removed: the group keys are replaced, the member list waits until Tom is admitted.
             for (const Member& member : org.members)
                 if (member.name == demo_sample::thirdColleague)
                     test::vaultRunTicking(c.clock, c.state.part<MemberRemovalActions>().removeOrganizationMember(
                                                        org, member, QStringLiteral("402917")));
             // Runs after the removal, for this organization only, and does the replacing that the
             // removal made necessary. What it cannot finish yet is what the section reports.
             test::vaultRunTicking(c.clock, c.state.part<KeyMaintenance>().runKeyMaintenance({org.id}));
             gallerySettle(c, [teams] {
                 auto* section = teams->findChild<KeyMaintenanceSection*>();
                 return section && section->isVisible();
             });
             auto* body = teams->findChild<PageBody*>(QStringLiteral("teamsBody"));
             // There can be more than one section on the page, so only a visible one is scrolled
             // to; a hidden one would move the view to the wrong card.
             for (auto* section : teams->findChildren<KeyMaintenanceSection*>())
                 if (section->isVisible() && body)
                     body->ensureWidgetVisible(section, 0, 200);
         },
         "keyMaintenanceSection"},
        {"teams_activity",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             auto* page = new ActivityScreen;
             // Ends on any state but "loading", so an empty log or a failed load is drawn as well
             // and does not hold up the run.
             galleryTeamsOpen(c, teams, page, [page] { return page->logState() != QLatin1String("loading"); });
         },
         "activityScreen"},
        {"teams_approval_rules",
         [](GalleryContext& c) {
             TeamsScreen* teams = galleryTeams(c);
             const Organization org = gallerySampleOrg(c);
             auto* page = new ApprovalRulesScreen(org.id, org.groups.front().id);
             galleryTeamsOpen(c, teams, page, [page] { return page->isVisible(); });
             // Changes made in the page after it is open and not saved, so it is drawn as an
             // edited form. The minimum is raised from what is shown, for example from 1 to 2, and
             // so differs from the stored one whatever that was.
             page->setTypeFlag(VaultItemType::sshKey, true);
             page->setMinimum(page->shownMinimum() + 1);
         },
         "approvalRulesScreen"},
        {"entry_message",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::locked);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The request comes from an http origin, for which passkeys are not allowed. The app
             // therefore answers with a message, even though the vault is locked and a valid
             // request would first ask to unlock.
             parts->credentials.request = galleryPasskeyRequest("get", "http://example.com");
             galleryEntryShow(c, std::make_unique<AndroidPasskeyApp>(c.state, parts->program, parts->vault));
         },
         "fillMessage"},
        {"entry_unlock",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::locked);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // An ordinary app asks here: it is matched by the domain verified for its package,
             // with no web page involved. Since the state is locked, the unlock page comes before
             // any confirmation.
             parts->autofill.request = ChannelMap{
                 {"recordId", "gallery-login"}, {"packageName", "com.example.mail"}, {"verifiedDomain", "example.com"}};
             galleryEntryShow(c, std::make_unique<AndroidFillApp>(c.state, parts->program, parts->vault));
         },
         "fillUnlock"},
        {"entry_android_passkey",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The https origin fits the relying party example.com, for which the vault holds two
             // passkeys, ada's and grace's, so the confirmation has both to offer.
             parts->credentials.request = galleryPasskeyRequest("get", "https://example.com");
             galleryEntryShow(c, std::make_unique<AndroidPasskeyApp>(c.state, parts->program, parts->vault));
         },
         "androidPasskeyConfirm"},
        {"entry_android_passkey_save",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The page is on a subdomain, login.example.com, and asks for a passkey for
             // example.com. WebAuthn permits a parent domain as relying party as long as it is not
             // a public suffix, and the request lists only "com" as one.
             parts->credentials.request = galleryPasskeyRequest("create", "https://login.example.com");
             galleryEntryShow(c, std::make_unique<AndroidPasskeyApp>(c.state, parts->program, parts->vault));
         },
         "androidPasskeyConfirm"},
        {"entry_android_fill",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The browser case: the package is marked as a browser and the site comes from
             // webDomain. In entry_unlock the app speaks for itself through verifiedDomain
             // instead.
             parts->autofill.request = ChannelMap{{"recordId", "gallery-login"},
                                                  {"packageName", "com.browser"},
                                                  {"browser", true},
                                                  {"webDomain", "example.com"}};
             galleryEntryShow(c, std::make_unique<AndroidFillApp>(c.state, parts->program, parts->vault));
         },
         "androidFillConfirm"},
        {"entry_ios_list",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // Asks for a choice and names no record: the app has to find the entries for the
             // given services in the vault on its own.
             parts->extension.request = ChannelMap{
                 {"kind", "list"},
                 {"services", ChannelList{ChannelMap{{"serviceType", "domain"}, {"service", "example.com"}}}}};
             // The memory vault is passed twice because it fills both of the app's vault
             // parameters.
             galleryEntryShow(c, std::make_unique<IosFillApp>(c.state, parts->program, parts->vault, parts->vault));
         },
         "iosFillConfirm"},
        {"entry_ios_passkeys",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The iOS side hands over the hash of the client data instead of the request's JSON.
             // It is 32 bytes long, as a SHA-256 hash must be.
             parts->extension.request =
                 ChannelMap{{"kind", "get"}, {"rpId", "example.com"}, {"clientDataHash", toBase64Url(Bytes(32, 1))}};
             galleryEntryShow(c, std::make_unique<IosFillApp>(c.state, parts->program, parts->vault, parts->vault));
         },
         "iosFillConfirm"},
        {"entry_ios_code",
         [](GalleryContext& c) {
             galleryEntryOnDemo(c, AppStage::ready);
             GalleryEntryParts* parts = galleryEntryParts(c);
             // The record named is the login, not the code item; the code is found through the
             // link set in GalleryEntryParts.
             parts->extension.request = ChannelMap{{"kind", "oneTimeCode"},
                                                   {"recordId", "gallery-login"},
                                                   {"serviceType", "domain"},
                                                   {"service", "example.com"}};
             galleryEntryShow(c, std::make_unique<IosFillApp>(c.state, parts->program, parts->vault, parts->vault));
         },
         "iosFillConfirm"},
    };
    return pages;
}

struct GallerySize {
    const char* name;
    QSize size;
};

// One size on each side of the width at which the layout changes: at 1280 an item opens beside the
// list, at 600 on a page of its own. The wide one is drawn first, so the narrow picture also shows
// the view after a live resize.
constexpr GallerySize kSizes[] = {{"wide", QSize(1280, 720)}, {"narrow", QSize(600, 800)}};

// ZELVON_GALLERY_PAGES, when set, names the only pages to draw (comma-separated), in the gallery's order.
std::optional<QStringList> galleryChosenPages() {
    // Unset means every page. Set but empty gives an empty list instead, and then nothing is
    // drawn; "vault,,lock" gives two names, because empty parts are dropped.
    if (!qEnvironmentVariableIsSet("ZELVON_GALLERY_PAGES"))
        return std::nullopt;
    return qEnvironmentVariable("ZELVON_GALLERY_PAGES").split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString galleryFolder() {
    // Test programs live in build/tests; the gallery goes beside them in build/gallery, and a run over chosen
    // pages into a folder of its own, so that it never writes a picture another run is writing.
    QDir build(QCoreApplication::applicationDirPath());
    // One step up from the program's own folder, so build/tests becomes build. The working
    // directory plays no part, and the pictures land in the same place wherever the test is
    // started from.
    build.cdUp();
    return build.filePath(galleryChosenPages() ? QStringLiteral("gallery/chosen") : QStringLiteral("gallery"));
}

// The parameter is the theme, so each theme is a test of its own and can be run or fail
// separately.
class Gallery : public ::testing::TestWithParam<Brightness> {};

// Goes through the rows in order, each with a clock, profile, state and root view of its own, so
// no page depends on the one before. A failed ASSERT ends the whole run for this theme, and the
// pages after it are not drawn.
TEST_P(Gallery, DrawsEveryPage) {
    const Brightness brightness = GetParam();
    const char* themeName = brightness == Brightness::dark ? "dark" : "light";
    const QString folder = galleryFolder();
    // Succeeds as well when the folder is already there; pictures from an earlier run are
    // overwritten one by one and not cleared.
    ASSERT_TRUE(QDir().mkpath(folder));

    const std::optional<QStringList> chosen = galleryChosenPages();
    for (const GalleryPage& page : galleryPages()) {
        if (chosen && !chosen->contains(QString::fromLatin1(page.name)))
            continue;
        // Puts the row's name into each failure reported in this round, including those from
        // helpers that do not know which page they serve.
        SCOPED_TRACE(page.name);
        // Declared in order of dependence and destroyed in reverse: the root view goes before the
        // state it shows, and the state before the profile folder and the clock.
        ManualClock clock;
        QTemporaryDir profile;
        AppState state(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [path = profile.filePath(
                                 QStringLiteral("settings.ini"))] { return std::make_unique<FileSettingsStore>(path); },
            .keyringMasterKeyMemory = 8192,
            // The rows draw the data they make themselves; the sample data fills only the rows that ask for it.
            .seedDemoData = false,
        });
        // The splash belongs to the loading stage, which a boot would leave. The string_view makes
        // this a comparison of the text; comparing the two char pointers would not be reliable.
        if (std::string_view(page.name) != "splash")
            test::runTask(state.boot());
        // Set before the root view is made, so its widgets are built in the right theme from the
        // start. It comes after the boot, which reads the stored settings.
        state.setThemeMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
        ZelvonApp root(state);
        GalleryContext context{state, root, clock, nullptr};
        page.reach(context);
        // One more round of events for rows that end by changing the state, so the page they asked
        // for has been built before it is looked up.
        test::processEvents();

        QWidget& window = context.window ? *context.window : static_cast<QWidget&>(root);
        // Left null for an entry app, because the root view's page has nothing to do with the
        // window being drawn.
        QWidget* shown = context.window ? nullptr : root.currentPage();
        // The page on show is preferred when it has the right name. Otherwise the name may belong
        // to something inside it, such as a card, a dialog or a page pushed over it, and the
        // search goes through the whole window.
        QWidget* target = shown && shown->objectName() == QLatin1String(page.objectName)
                              ? shown
                              : window.findChild<QWidget*>(QString::fromLatin1(page.objectName));
        ASSERT_NE(target, nullptr) << "the page " << page.objectName << " could not be reached";
        // Asks whether the widget would be seen if the window were shown. Many rows have not shown
        // the root view yet, so isVisible would be false for them even on the right page.
        ASSERT_TRUE(target->isVisibleTo(&window)) << "the page " << page.objectName << " is not shown";
        // Compares addresses, not colours: the theme in use must be the very object that
        // buildTheme gives for this brightness, which also catches a row that changed the theme on
        // the way.
        EXPECT_EQ(&currentTheme(), &buildTheme(brightness));
        // Whatever hides what is typed into it is a secret field: a plain line edit in password mode tells
        // accessibility clients every character typed.
        for (QLineEdit* edit : window.findChildren<QLineEdit*>())
            EXPECT_TRUE(edit->echoMode() == QLineEdit::Normal || qobject_cast<SecretField*>(edit))
                << "a plain line edit hides a secret: " << edit->objectName().toStdString();

        for (const GallerySize& size : kSizes) {
            // The views are not rebuilt between the sizes. The resize and the round of events
            // after the show let the layout settle before the picture is taken.
            window.resize(size.size);
            window.show();
            test::processEvents();
            const QImage image = window.grab().toImage();
            // The picture is measured in device pixels: with a pixel ratio of 2, the 1280x720
            // window has to give 2560x1440. A different size means the window did not accept the
            // one asked for, for instance because of a larger minimum.
            ASSERT_EQ(image.size(), size.size * image.devicePixelRatio());
            // Page, theme and size make the name, as in vault_dark_narrow.png. The three values
            // are given in one arg call, so a value that happened to contain a placeholder would
            // not be filled in again.
            const QString file =
                QDir(folder).filePath(QStringLiteral("%1_%2_%3.png")
                                          .arg(QString::fromLatin1(page.name), QString::fromLatin1(themeName),
                                               QString::fromLatin1(size.name)));
            ASSERT_TRUE(image.save(file)) << qPrintable(file);
        }
    }
}

// Makes two tests out of the one above. The naming function gives them readable endings, so one
// theme can be chosen with a filter: Themes/Gallery.DrawsEveryPage/dark.
INSTANTIATE_TEST_SUITE_P(Themes, Gallery, ::testing::Values(Brightness::light, Brightness::dark),
                         [](const auto& info) { return info.param == Brightness::dark ? "dark" : "light"; });

} // namespace
} // namespace zelvon
