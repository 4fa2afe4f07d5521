/*
 * Builds completions for a partly typed command line from three sources in turn: matching history,
 * command names while the first word is being typed, and fixed options after it. suggest passes
 * them through one SuggestionList, which drops repeats and stops at the limit, so earlier sources
 * take the places first and a text found twice keeps its first kind. A leading sudo is set aside
 * while names and options are matched, then put back in front of the proposed text.
 */
#include "core/terminal/autocomplete.h"

#include <array>
#include <set>

namespace zelvon {

namespace {

constexpr std::size_t kSuggestionLimit = 8;

std::vector<QString> suggestionWords(std::initializer_list<const char*> words) {
    std::vector<QString> out;
    out.reserve(words.size());
    for (const char* word : words)
        out.push_back(QString::fromLatin1(word));
    return out;
}

// Holds the line by reference, so it must not outlive the string given to suggest. seen mirrors
// the texts in result, which itself keeps the order of arrival.
struct SuggestionList {
    const QString& line;
    std::vector<Suggestion> result;
    std::set<QString> seen;

    void add(const QString& text, SuggestionKind kind) {
        if (result.size() >= kSuggestionLimit || text == line || seen.count(text))
            return;
        seen.insert(text);
        result.push_back({text, kind});
    }
};

// Null for a command without listed options. The table is built on first use and lives until the
// program ends, so the returned pointer stays valid.
const std::vector<QString>* optionsFor(const QString& command) {
    static const std::vector<std::pair<QString, std::vector<QString>>> table = {
        {QStringLiteral("git"),
         suggestionWords({"status", "pull", "push", "fetch", "log --oneline", "diff", "checkout", "branch",
                          "commit -m \"\"", "stash", "add .", "reset", "rebase", "merge"})},
        {QStringLiteral("docker"),
         suggestionWords({"ps", "ps -a", "images", "logs -f", "exec -it", "compose up -d", "compose down",
                          "compose logs -f", "restart", "stop", "pull", "system df"})},
        {QStringLiteral("systemctl"), suggestionWords({"status", "restart", "start", "stop", "reload", "enable",
                                                       "disable", "daemon-reload", "list-units --failed"})},
        {QStringLiteral("kubectl"),
         suggestionWords({"get pods", "get nodes", "get svc", "describe pod", "logs -f", "apply -f", "rollout status",
                          "rollout restart", "config get-contexts"})},
        {QStringLiteral("apt"),
         suggestionWords({"update", "upgrade", "install", "remove", "autoremove", "list --upgradable"})},
        {QStringLiteral("npm"), suggestionWords({"install", "run build", "run dev", "test", "ci", "outdated"})},
        {QStringLiteral("journalctl"), suggestionWords({"-u", "-f", "-xe", "--since \"1 hour ago\"", "-p err"})},
        {QStringLiteral("tail"), suggestionWords({"-f", "-n 100"})},
        {QStringLiteral("service"), suggestionWords({"nginx status", "nginx reload"})},
    };
    for (const auto& [name, options] : table)
        if (name == command)
            return &options;
    return nullptr;
}

} // namespace

const char* enumName(SuggestionKind kind) {
    switch (kind) {
    case SuggestionKind::history:
        return "history";
    case SuggestionKind::command:
        return "command";
    case SuggestionKind::argument:
        return "argument";
    }
    // Reached only by a value outside the enumerators.
    return "history";
}

QString Suggestion::toString() const {
    return QString::fromLatin1(enumName(kind)) + QLatin1Char(':') + text;
}

const std::vector<QString>& suggestedCommandNames() {
    static const std::vector<QString> names = suggestionWords(
        {"apt",  "awk",     "cat",     "cd",    "chmod",   "chown",    "clear",     "cp",     "crontab", "curl",
         "date", "df",      "dig",     "dmesg", "docker",  "du",       "echo",      "env",    "exit",    "find",
         "free", "git",     "grep",    "head",  "history", "hostname", "htop",      "id",     "ip",      "journalctl",
         "kill", "killall", "kubectl", "less",  "ln",      "ls",       "lsblk",     "mkdir",  "mount",   "mv",
         "nano", "netstat", "nginx",   "npm",   "ping",    "ps",       "pwd",       "reboot", "rm",      "rsync",
         "scp",  "sed",     "service", "ss",    "ssh",     "sudo",     "systemctl", "tail",   "tar",     "tmux",
         "top",  "touch",   "uname",   "unzip", "uptime",  "vim",      "wget",      "whoami", "zip"});
    return names;
}

std::vector<Suggestion> suggest(const QString& line, const std::vector<QString>& history) {
    SuggestionList list{line, {}, {}};
    if (line.isEmpty()) {
        // With nothing typed, the first six history entries are offered and no command names.
        for (std::size_t i = 0; i < history.size() && i < 6; ++i)
            list.add(history[i], SuggestionKind::history);
        // A member of a local is not moved implicitly, so without std::move the vector would be
        // copied.
        return std::move(list.result);
    }

    int matched = 0;
    for (const QString& entry : history) {
        // At most four entries come from history, which leaves at least four of the eight places
        // for names or options.
        if (matched >= 4)
            break;
        if (entry.startsWith(line)) {
            ++matched;
            list.add(entry, SuggestionKind::history);
        }
    }

    // Empty parts are kept: "git " splits into "git" and "", so the trailing space already moves
    // on from names to options.
    const QStringList words = line.split(QLatin1Char(' '));
    // sudo counts as a prefix only once a space follows it; before that it is completed like
    // another command name.
    const bool sudo = words.size() >= 2 && words.front() == QLatin1String("sudo");
    const QStringList rest = sudo ? words.mid(1) : words;

    if (rest.size() == 1) {
        const QString prefix = sudo ? QStringLiteral("sudo ") : QString();
        for (const QString& name : suggestedCommandNames())
            if (name.startsWith(rest.front()))
                list.add(prefix + name, SuggestionKind::command);
        return std::move(list.result);
    }

    const std::vector<QString>* options = optionsFor(rest.front());
    if (!options)
        return std::move(list.result);
    // For "sudo apt i" head is "sudo apt " and partial is "i", giving "sudo apt install". partial
    // runs to the end of the line, spaces included, so "git log --o" still finds "log --oneline".
    const QString head = words.mid(0, sudo ? 2 : 1).join(QLatin1Char(' ')) + QLatin1Char(' ');
    const QString partial = line.mid(head.size());
    for (const QString& option : *options)
        if (option.startsWith(partial))
            list.add(head + option, SuggestionKind::argument);
    return std::move(list.result);
}

} // namespace zelvon
