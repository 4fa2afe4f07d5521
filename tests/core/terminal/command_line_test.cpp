// The local view of the command line: the input tracker, the per-server command history and the suggestions.
#include <gtest/gtest.h>

#include "core/terminal/autocomplete.h"
#include "core/terminal/command_history.h"
#include "core/terminal/input_tracker.h"

namespace zelvon {
namespace {

// Feeds literal keystrokes and command lists to three independent parts and compares the results
// with tables of expected values. The tracker cases check the lines entered, the text left over
// and whether tracking still holds. The history tests tell the stored order, oldest first, from
// the displayed order, newest first. The suggestion tests pass history newest first and check
// order, duplicates and limits.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

// Drops the kind, so tables built on it check text and order only; KindsAndLimit looks at the
// kinds.
std::vector<QString> texts(const std::vector<Suggestion>& suggestions) {
    std::vector<QString> out;
    for (const Suggestion& s : suggestions)
        out.push_back(s.text);
    return out;
}

std::vector<QString> list(std::initializer_list<const char*> items) {
    std::vector<QString> out;
    for (const char* item : items)
        out.push_back(q(item));
    return out;
}

TEST(InputLineTracker, FollowsTypingAndReportsEnteredLines) {
    struct Case {
        const char* name;
        std::vector<const char*> keystrokes;
        std::vector<const char*> entered;
        const char* line;
        bool tracking;
    };
    // Keystrokes go in one string per feed call, and the state carries over between them. After
    // Tab the next Enter reports nothing but restarts tracking, so only "pwd" comes out. The arrow
    // key discards "ls", and the rest of its sequence, "[A", is left as the untracked line. In the
    // last case the emoji takes two UTF-16 units, yet one DEL must remove both to leave "x".
    const std::vector<Case> cases = {
        {"typed then enter", {"l", "s", " -la", "\r"}, {"ls -la"}, "", true},
        {"trailing space dropped, leading kept", {"  ls   \n"}, {"  ls"}, "", true},
        {"blank line reports nothing", {"   \r"}, {}, "", true},
        {"backspace and DEL", {"lsx\x7f", "\b", "s\r"}, {"ls"}, "", true},
        {"Ctrl+W keeps the space before the word", {"ls -la\x17"}, {}, "ls ", true},
        {"Ctrl+C resets", {"rm -rf /\x03", "ls\r"}, {"ls"}, "", true},
        {"Ctrl+U resets", {"abc\x15"}, {}, "", true},
        {"Ctrl+D on an empty line resets, otherwise nothing", {"ab\x04"}, {}, "ab", true},
        {"Ctrl+L and friends change nothing", {"ab\x0c\x05\x0b\x11\x13"}, {}, "ab", true},
        {"Tab stops tracking until the next line", {"cd /tmp", "\t", "\r", "pwd\r"}, {"pwd"}, "", true},
        {"an arrow key stops tracking", {"ls", "\033[A"}, {}, "[A", false},
        {"bracketed paste markers are ignored", {"\033[200~echo hi\n\033[201~"}, {"echo hi"}, "", true},
        {"several lines in one text", {"a\rb\r"}, {"a", "b"}, "", true},
        {"a surrogate pair is one code point", {"x\xF0\x9F\x98\x80\x7f\r"}, {"x"}, "", true},
    };
    for (const Case& c : cases) {
        // A new tracker for each case, so a case that ends untracked can't affect the next.
        InputLineTracker tracker;
        std::vector<QString> entered;
        for (const char* keys : c.keystrokes)
            for (const QString& line : tracker.feed(q(keys)))
                entered.push_back(line);
        std::vector<QString> expected;
        for (const char* e : c.entered)
            expected.push_back(q(e));
        EXPECT_EQ(entered, expected) << c.name;
        EXPECT_EQ(tracker.line(), q(c.line)) << c.name;
        EXPECT_EQ(tracker.tracking(), c.tracking) << c.name;
    }
}

TEST(CommandHistory, RecordsTrimmedCommandsNewestFirstWithoutDuplicates) {
    std::vector<std::vector<QString>> reported;
    // The callback writes to reported by reference, so reported is declared first and outlives the
    // history.
    CommandHistory history(list({"ls"}), [&](std::vector<QString> entries) { reported.push_back(entries); });
    history.add(q("df -h  "));
    // "ls" is already stored, so it moves to the newest place: {"ls", "df -h"} becomes {"df -h",
    // "ls"}. That is the second of the two reports.
    history.add(q("ls"));
    history.add(q(" secret-command"));
    history.add(q("   "));
    EXPECT_EQ(history.entries(), list({"ls", "df -h"}));
    EXPECT_EQ(history.stored(), list({"df -h", "ls"}));
    ASSERT_EQ(reported.size(), 2u) << "a leading space or a blank line changes nothing";
    EXPECT_EQ(reported.back(), list({"df -h", "ls"}));
}

TEST(CommandHistory, KeepsTheNewest200) {
    CommandHistory history;
    // Commands 0 to 200 make 201 entries, one over the limit, so "cmd 0" is dropped and "cmd 1"
    // becomes the oldest.
    for (int i = 0; i < 201; ++i)
        history.add(QStringLiteral("cmd %1").arg(i));
    ASSERT_EQ(history.stored().size(), 200u);
    EXPECT_EQ(history.stored().front(), q("cmd 1"));
    EXPECT_EQ(history.entries().front(), q("cmd 200"));
    history.add(q("cmd 5"));
    EXPECT_EQ(history.stored().size(), 200u) << "a repeated command moves instead of pushing one out";
    EXPECT_EQ(history.stored().front(), q("cmd 1"));
    EXPECT_EQ(history.entries().front(), q("cmd 5"));
}

TEST(Suggest, ProposesHistoryCommandsAndOptions) {
    struct Case {
        const char* line;
        std::vector<QString> history;
        std::vector<QString> expected;
    };
    // With an empty line, history alone answers, six entries at most. Otherwise history matches
    // come first, then known commands or arguments, eight in all for "sudo ". A "sudo " prefix is
    // kept in the result while the rest is completed. A text equal to the line is left out, as
    // with "ls", and "git status" appears once although both history and the arguments offer it.
    const std::vector<Case> cases = {
        {"", list({"top", "df -h", "ls"}), list({"top", "df -h", "ls"})},
        {"", list({"8", "7", "6", "5", "4", "3", "2", "1"}), list({"8", "7", "6", "5", "4", "3"})},
        {"gi", {}, list({"git"})},
        {"sudo sys", {}, list({"sudo systemctl"})},
        {"sudo ",
         {},
         list({"sudo apt", "sudo awk", "sudo cat", "sudo cd", "sudo chmod", "sudo chown", "sudo clear", "sudo cp"})},
        {"git st", {}, list({"git status", "git stash"})},
        {"git c", {}, list({"git checkout", "git commit -m \"\""})},
        {"docker compose ", {}, list({"docker compose up -d", "docker compose down", "docker compose logs -f"})},
        {"sudo systemctl re", {}, list({"sudo systemctl restart", "sudo systemctl reload"})},
        {"journalctl --", {}, list({"journalctl --since \"1 hour ago\""})},
        {"ls", list({"ls", "lsof"}), list({"lsof", "lsblk"})},
        {"git s", list({"git switch main", "git status"}), list({"git switch main", "git status", "git stash"})},
        {"unknown arg", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(suggest(q(c.line), c.history)), c.expected) << c.line;
}

TEST(Suggest, KindsAndLimit) {
    const std::vector<Suggestion> found = suggest(q("git st"), list({"git stash pop"}));
    // An assertion rather than an expectation, because the next lines index into the result.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (Suggestion{q("git stash pop"), SuggestionKind::history}));
    EXPECT_EQ(found[1].toString(), q("argument:git status"));
    EXPECT_EQ(suggest(q("c"), {}).size(), 8u);
    // History matches count to four even when one equals the line.
    const std::vector<Suggestion> capped = suggest(q("a"), list({"a", "ab", "ac", "ad", "ae"}));
    EXPECT_EQ(texts(capped).front(), q("ab"));
    // The first four matches are "a", "ab", "ac" and "ad". Dropping "a", which equals the line,
    // leaves three, and "ae" is not taken in its place.
    EXPECT_EQ(std::count_if(capped.begin(), capped.end(),
                            [](const Suggestion& s) { return s.kind == SuggestionKind::history; }),
              3);
}

} // namespace
} // namespace zelvon
