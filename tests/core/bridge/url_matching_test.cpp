/*
 * Checks the address rules that decide whether a page may be filled and whether a stored login or
 * an autofill rule belongs to it. Tables feed fillablePage, matchesPage and matchesTarget, and a
 * loop compares each result with the expected one, printing the inputs on failure. The page helper
 * parses the page text for the two matchers and for consentOrigin. Across the tables, host case,
 * international names and default ports are brought to one form before comparing, while a
 * different port counts as a different site.
 */
#include <gtest/gtest.h>

#include "core/bridge/url_matching.h"

namespace zelvon {
namespace {

// Accepts more than fillablePage does: plain http pages of ordinary hosts parse here, so the
// matchers themselves must turn them down. A text that fails to parse is reported and becomes an
// empty QUrl, which lets the rest of the table run; ASSERT_TRUE cannot be used in a function that
// returns a value.
QUrl page(const char* text) {
    auto url = parsePageAddress(QString::fromUtf8(text));
    EXPECT_TRUE(url.has_value()) << text;
    return url.value_or(QUrl());
}

struct FillableCase {
    // Json rather than text, so that numbers, null and arrays can be passed in as well.
    Json value;
    std::optional<const char*> expected; // the normalised address, or none
};

TEST(UrlMatchingTest, FillablePagesAreHttpsOrLoopbackHttp) {
    const FillableCase cases[] = {
        {"https://example.com", "https://example.com"},
        {"https://Example.COM/Login?x=1", "https://example.com/Login?x=1"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"https://example.com:8443/a", "https://example.com:8443/a"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://192.168.1.10/", "https://192.168.1.10/"},
        {"http://localhost:3000/", "http://localhost:3000/"},
        {"http://127.0.0.1/x", "http://127.0.0.1/x"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://example.com/", std::nullopt},
        {"http://192.168.1.10/", std::nullopt},
        {"http://localhost.evil.com/", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"chrome://settings", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({"https://example.com"}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = fillablePage(c.value);
        if (c.expected) {
            // Stops the test here on an empty result, because the next line dereferences it.
            ASSERT_TRUE(got.has_value()) << c.value.dump();
            // FullyEncoded writes an international host in its xn-- form, which is what the table
            // expects.
            EXPECT_EQ(got->toString(QUrl::FullyEncoded).toStdString(), *c.expected) << c.value.dump();
        } else {
            EXPECT_FALSE(got.has_value()) << c.value.dump();
        }
    }
}

struct PageCase {
    const char* stored;
    const char* page;
    bool matches;
};

TEST(UrlMatchingTest, StoredLoginAddressAgainstPage) {
    const PageCase cases[] = {
        // A bare host name reads as https and ignores one "www." and the path.
        {"example.com", "https://www.example.com/login", true},
        {"example.com", "https://example.com/", true},
        {"  example.com  ", "https://example.com/", true},
        {"example.com", "http://example.com/", false},
        {"example.com", "https://example.com:8443/", false},
        {"https://example.com:443", "https://example.com/", true},
        {"https://example.com:8443/x", "https://example.com:8443/y", true},
        {"https://example.com:8443", "https://example.com/", false},
        {"https://www.example.com", "https://example.com/", true},
        {"https://WWW.Example.Com/Path", "https://example.com/", true},
        // Only one "www." comes off each side.
        {"https://www.www.example.com", "https://www.example.com/", false},
        // Subdomains are other sites.
        {"https://example.com", "https://login.example.com/", false},
        {"https://login.example.com", "https://example.com/", false},
        {"https://example.com", "https://notexample.com/", false},
        // Plain http of an ordinary host matches nothing, not even its own page.
        {"http://example.com", "http://example.com/", false},
        {"http://example.com", "https://example.com/", false},
        {"http://localhost:3000", "http://localhost:3000/app", true},
        {"http://localhost:3000", "http://localhost:3001/", false},
        {"http://127.0.0.1", "http://127.0.0.1/", true},
        {"http://[::1]:8080", "http://[::1]:8080/", true},
        // IP addresses compare as written in their normal form.
        {"https://10.0.0.1", "https://10.0.0.1/admin", true},
        {"https://10.0.0.1", "https://10.0.0.2/", false},
        // International names compare in their ASCII form, whichever way either side is written.
        {"bücher.example", "https://xn--bcher-kva.example/", true},
        {"https://xn--bcher-kva.example", "https://bücher.example/", true},
        {"https://BÜCHER.example", "https://bücher.example/", true},
        {"", "https://example.com/", false},
        {"   ", "https://example.com/", false},
        {"https://", "https://example.com/", false},
        {"ftp://example.com", "https://example.com/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesPage(QString::fromUtf8(c.stored), page(c.page)), c.matches) << c.stored << " vs " << c.page;
}

struct TargetCase {
    Json rule;
    const char* page;
    bool matches;
};

// Leaves "sensitive" out of the object unless it is given, so most rows also test what a rule
// without that key does.
Json rule(const char* type, const char* value, std::optional<bool> sensitive = std::nullopt) {
    Json out = {{"value", value}, {"match_type", type}};
    if (sensitive)
        out["sensitive"] = *sensitive;
    return out;
}

TEST(UrlMatchingTest, AutofillRulesAgainstPage) {
    // A domain rule covers the host and its subdomains, split at a dot, so notexample.com does not
    // count; "sensitive" set to true narrows it to the host itself. A host rule takes no
    // subdomains, and both kinds expect the default port. In exact_url and starts_with the case of
    // the host is ignored, but /A and /a differ, and exact_url also counts the query. A regex may
    // match anywhere in the address and respects case; a broken pattern matches nothing, even
    // where the page contains the same text. Unknown types and malformed rules give false.
    const TargetCase cases[] = {
        {rule("domain", "example.com"), "https://example.com/", true},
        {rule("domain", "Example.COM"), "https://login.example.com/x", true},
        {rule("domain", "example.com"), "https://a.b.example.com/", true},
        {rule("domain", "example.com"), "https://notexample.com/", false},
        {rule("domain", "example.com"), "https://example.com:8443/", false},
        {rule("domain", "example.com"), "https://example.com:443/", true},
        {rule("domain", "example.com", true), "https://example.com/", true},
        {rule("domain", "example.com", true), "https://login.example.com/", false},
        {rule("domain", "bücher.example"), "https://shop.xn--bcher-kva.example/", true},
        {rule("domain", "xn--bcher-kva.example"), "https://bücher.example/", true},
        {rule("domain", "10.0.0.1"), "https://10.0.0.1/", true},
        {rule("host", "login.example.com"), "https://login.example.com/", true},
        {rule("host", "example.com"), "https://login.example.com/", false},
        {rule("host", "example.com"), "https://example.com:8443/", false},
        {rule("exact_url", "https://EXAMPLE.com"), "https://example.com/", true},
        {rule("exact_url", "https://example.com/login"), "https://example.com/login?x=1", false},
        {rule("exact_url", "https://example.com:443/a"), "https://example.com/a", true},
        {rule("exact_url", "https://example.com/A"), "https://example.com/a", false},
        {rule("starts_with", "https://example.com/acc"), "https://example.com/account/login", true},
        {rule("starts_with", "https://Example.com"), "https://example.com/anything", true},
        {rule("starts_with", "https://example.com/account"), "https://example.com/other", false},
        {rule("regex", "^https://[a-z]+\\.example\\.com/"), "https://login.example.com/x", true},
        {rule("regex", "login"), "https://example.com/login", true},
        {rule("regex", "LOGIN"), "https://example.com/login", false},
        {rule("regex", "(unclosed"), "https://example.com/(unclosed", false},
        {rule("unknown", "example.com"), "https://example.com/", false},
        {{{"value", ""}, {"match_type", "domain"}}, "https://example.com/", false},
        {{{"value", 7}, {"match_type", "domain"}}, "https://example.com/", false},
        {{{"match_type", "domain"}}, "https://example.com/", false},
        {Json("example.com"), "https://example.com/", false},
        {nullptr, "https://example.com/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesTarget(c.rule, page(c.page)), c.matches) << c.rule.dump() << " vs " << c.page;
}

TEST(UrlMatchingTest, ConsentOriginNamesHostAndPort) {
    // The default port is written out, although the parsed address drops it. FillConsents keys its
    // permissions by text of this form, so different spellings of one site must give the same
    // string.
    EXPECT_EQ(consentOrigin(page("https://Example.com/x")), QStringLiteral("example.com:443"));
    EXPECT_EQ(consentOrigin(page("https://example.com:8443/x")), QStringLiteral("example.com:8443"));
    // The port follows from the scheme, so plain http gives 80.
    EXPECT_EQ(consentOrigin(page("http://localhost/")), QStringLiteral("localhost:80"));
    EXPECT_EQ(consentOrigin(page("https://bücher.example/")), QStringLiteral("xn--bcher-kva.example:443"));
    // Equal strings here would let a permission for one port cover a service on another port of
    // the same host.
    EXPECT_NE(consentOrigin(page("https://example.com/")), consentOrigin(page("https://example.com:8443/")));
}

} // namespace
} // namespace zelvon
