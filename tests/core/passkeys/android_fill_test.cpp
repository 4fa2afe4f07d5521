/*
 * Tests how an Android autofill caller is read from JSON, matched against saved logins and handed
 * a password. A map becomes a FillParty, check() decides whether one vault record may be filled
 * for that party, and password() adds the user's answer, the reveal and the forgetting of the
 * record. FillFixture supplies an in-memory vault and a scripted user, and a fresh one is built
 * for each scenario, so a flag set in one does not reach the next. Refusals arrive as
 * PasskeyError, and the tests compare its code, its message or both.
 */
#include "core/passkeys/android/android_fill.h"

#include <gtest/gtest.h>

#include "mobile_vault_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using mobile_test::loginItem;
using mobile_test::MemoryMobileVault;
using test::runTask;

// The optional is dereferenced unchecked, so pass only maps that fromMap() accepts; an empty
// packageName, for example, yields no value and would be undefined behaviour here.
FillParty partyOf(const Json& map) {
    return *FillParty::fromMap(map);
}

const Json appParty{{"packageName", "com.example.mail"}, {"browser", false}};
// The capital in the domain matters: the label and page expected further down are in lower case,
// so this value also tests normalisation.
const Json verifiedAppParty{{"packageName", "com.example.mail"}, {"verifiedDomain", "Example.com"}};
const Json browserParty{{"packageName", "com.browser"}, {"browser", true}, {"webDomain", "example.com"}};

// Declaration order counts: fill is built from vault and its callback reads userAnswers and
// reasons, so they must exist first. The callback captures this, so a fixture must not be copied
// or moved. It reads userAnswers when the prompt runs, which lets a test change the answer after
// construction.
struct FillFixture {
    MemoryMobileVault vault;
    bool userAnswers = true;
    std::vector<QString> reasons;
    AndroidFill fill{vault, [this](QString reason) {
                         reasons.push_back(reason);
                         return answer(userAnswers);
                     }};

    // The parameter is copied into the coroutine frame, so the task stays valid without the
    // callback's closure and keeps the answer given at the time of the prompt.
    static QCoro::Task<bool> answer(bool yes) { co_return yes; }

    FillFixture() {
        // "web" and "gated" both belong to example.com, so a refusal of "gated" can only come from
        // the approval rule and not from the site. "app" has nothing but an app link, and the note
        // added below shares the vault without being a login.
        vault.items = {loginItem("web", "Example", "ada", "https://example.com/login"),
                       loginItem("app", "Mail app", "", "androidapp://com.example.mail/"),
                       loginItem("gated", "Payroll", "ada", "https://example.com")};
        VaultItem note;
        note.id = QStringLiteral("note");
        note.type = VaultItemType::note;
        vault.items.push_back(note);
        vault.gated.insert(QStringLiteral("gated"));
    }
};

TEST(AndroidFillRequestMap, ReadsThePartyOfAppsAndBrowsers) {
    // A party needs a JSON object with a non-empty package name. A request needs that party and a
    // non-empty recordId, so each line removes one of these.
    EXPECT_FALSE(FillParty::fromMap(Json{{"packageName", ""}}));
    EXPECT_FALSE(FillParty::fromMap(Json::array()));
    EXPECT_FALSE(AndroidFillRequest::fromMap(Json{{"recordId", ""}, {"packageName", "a.b"}}));
    EXPECT_FALSE(AndroidFillRequest::fromMap(Json{{"recordId", "x"}}));
    EXPECT_EQ(AndroidFillRequest::fromMap(Json{{"recordId", "x"}, {"packageName", "a.b"}})->recordId,
              QStringLiteral("x"));

    // An empty page means the party can be matched by its package only. Whenever a page is
    // expected, label and destination name the domain too; without one they fall back to the
    // package.
    const struct {
        Json map;
        QString label;
        QString destination;
        std::optional<QString> page;
    } cases[] = {
        {appParty, QStringLiteral("com.example.mail"), QStringLiteral("the app com.example.mail"), std::nullopt},
        {verifiedAppParty, QStringLiteral("com.example.mail (example.com)"),
         QStringLiteral("the app com.example.mail, which example.com lists as its own"),
         QStringLiteral("https://example.com/")},
        {browserParty, QStringLiteral("example.com"), QStringLiteral("the page example.com"),
         QStringLiteral("https://example.com/")},
        // Hosts with "_", a port or a byte-order mark in front are no hosts: the browser has no page.
        {Json{{"packageName", "com.browser"}, {"browser", true}, {"webDomain", "my_site.com"}},
         QStringLiteral("com.browser"), QStringLiteral("the app com.browser"), std::nullopt},
        {Json{{"packageName", "com.browser"}, {"browser", true}, {"webDomain", "example.com:8443"}},
         QStringLiteral("com.browser"), QStringLiteral("the app com.browser"), std::nullopt},
        {Json{{"packageName", "com.browser"},
              {"browser", true},
              {"webDomain", "\xEF\xBB\xBF"
                            "example.com"}},
         QStringLiteral("com.browser"), QStringLiteral("the app com.browser"), std::nullopt},
        // A browser's verified domain and an app's web domain are not read.
        {Json{{"packageName", "com.browser"}, {"browser", true}, {"verifiedDomain", "example.com"}},
         QStringLiteral("com.browser"), QStringLiteral("the app com.browser"), std::nullopt},
        {Json{{"packageName", "com.example.mail"}, {"webDomain", "example.com"}}, QStringLiteral("com.example.mail"),
         QStringLiteral("the app com.example.mail"), std::nullopt},
    };
    for (const auto& c : cases) {
        const FillParty party = partyOf(c.map);
        EXPECT_EQ(party.label(), c.label) << c.map.dump();
        EXPECT_EQ(party.destination(), c.destination) << c.map.dump();
        const std::optional<QUrl> page = party.page();
        EXPECT_EQ(page ? std::optional<QString>(page->toString()) : std::nullopt, c.page) << c.map.dump();
    }
}

TEST(AndroidFillRequestMap, AppLinksNameAPackage) {
    // The scheme matches in any case while the package keeps its own, and outer spaces and one
    // closing slash are dropped. A package needs at least two parts, none starting with a digit,
    // so "mail" and "com.1example" give nothing.
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"androidapp://com.example.mail", QStringLiteral("com.example.mail")},
        {"  AndroidApp://Com.Example.Mail/ ", QStringLiteral("Com.Example.Mail")},
        {"androidapp://mail", std::nullopt},
        {"androidapp://com.example.mail//", std::nullopt},
        {"androidapp://com.1example", std::nullopt},
        {"https://com.example.mail", std::nullopt},
    };
    for (const auto& [url, package] : cases)
        EXPECT_EQ(androidAppOf(QString::fromUtf8(url)), package) << url;
}

TEST(AndroidFillCheck, AdmitsOnlyTheLoginsOfTheAskingAppOrPage) {
    // An empty code marks a row that must be admitted; the others name the refusal. The row with
    // the mail app's package and browser set to true shows that a browser is judged by its page,
    // even when its package equals the one in the app link.
    const struct {
        const char* name;
        const char* recordId;
        Json party;
        bool unlocked;
        const char* code;
        const char* message;
    } cases[] = {
        {"app link", "app", appParty, true, "", ""},
        {"verified website", "web", verifiedAppParty, true, "", ""},
        {"browser page", "web", browserParty, true, "", ""},
        {"app link refused to a browser", "app",
         Json{{"packageName", "com.example.mail"}, {"browser", true}, {"webDomain", "example.com"}}, true,
         "not_allowed", "This login is not saved for example.com."},
        {"website login for an unverified app", "web", appParty, true, "not_allowed",
         "This login is not saved for com.example.mail."},
        {"browser without a valid host", "web",
         Json{{"packageName", "com.browser"}, {"browser", true}, {"webDomain", "my_site.com"}}, true, "not_allowed",
         "This login is not saved for com.browser."},
        {"locked", "web", browserParty, false, "locked", "Zelvon is locked."},
        {"gone", "missing", browserParty, true, "not_allowed", "This login is no longer in your vault."},
        {"not a login", "note", browserParty, true, "not_allowed", "This login is no longer in your vault."},
        {"needs approval", "gated", browserParty, true, "not_allowed",
         "This login needs approval. Open it in Zelvon to ask for access."},
    };
    for (const auto& c : cases) {
        FillFixture f;
        f.vault.unlocked = c.unlocked;
        try {
            const VaultItem item = f.fill.check(QString::fromUtf8(c.recordId), partyOf(c.party));
            // Reached only when check() returned, so a row that expects a refusal fails here on
            // its non-empty code. A row that expects admission but throws fails in the handler
            // instead.
            EXPECT_STREQ(c.code, "") << c.name;
            EXPECT_EQ(item.id, QString::fromUtf8(c.recordId)) << c.name;
        } catch (const PasskeyError& e) {
            EXPECT_EQ(e.error(), c.code) << c.name;
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message)) << c.name;
        }
    }
}

TEST(AndroidFillPassword, ReleasesAfterTheUserAndForgetsInEveryCase) {
    FillFixture f;
    const FilledLogin filled = runTask(f.fill.password(QStringLiteral("web"), partyOf(browserParty)));
    EXPECT_EQ(filled.password, std::string_view("hunter2"));
    EXPECT_EQ(filled.user, QStringLiteral("ada"));
    // The prompt text is built from the title of the record, "Example", and the user is asked
    // exactly once.
    EXPECT_EQ(f.reasons, std::vector<QString>{QStringLiteral("fill your Example password")});
    // Forgetting is expected after a successful fill as well, once for the one record released.
    EXPECT_EQ(f.vault.forgotten, std::vector<QString>{QStringLiteral("web")});

    // The user says no: nothing is revealed.
    FillFixture refused;
    refused.userAnswers = false;
    try {
        runTask(refused.fill.password(QStringLiteral("web"), partyOf(browserParty)));
        // Reached only if no exception was thrown; without it a fill that wrongly succeeds would
        // pass unnoticed.
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Cancelled."));
    }
    // This fixes the order of steps: the question comes before the reveal, so a refusal leaves the
    // vault's list of revealed records empty.
    EXPECT_TRUE(refused.vault.revealed.empty());

    // The vault locks during the reveal: the fill fails and the release is forgotten all the same.
    FillFixture locking;
    // The vault is still unlocked when the fill starts and the user agrees, so the checks made
    // before the reveal pass. The failure has to be noticed during or after it.
    locking.vault.lockDuringReveal = true;
    try {
        runTask(locking.fill.password(QStringLiteral("web"), partyOf(browserParty)));
        ADD_FAILURE();
    } catch (const PasskeyError& e) {
        EXPECT_EQ(e.error(), "locked");
        EXPECT_EQ(e.message(), QStringLiteral("Zelvon is locked."));
    }
    EXPECT_EQ(locking.vault.forgotten, std::vector<QString>{QStringLiteral("web")});
}

} // namespace
} // namespace zelvon
