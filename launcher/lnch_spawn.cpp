/*
 * Splits a command line into words, starts the program directly from them, and keeps a table of
 * the children by pid. StartProgram adds an entry after a successful spawn; the status functions
 * and ReapPrograms poll that entry with a waitpid that does not block. Once a child is seen to
 * have ended, its status stays in the table, so later questions need no further wait.
 */
#include "launcher/lnch_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace {

// Children started and not yet seen ending: pid -> running; ended: exit status.
struct child_state {
    bool running = true;
    int status = -1;
};
std::map<pid_t, child_state> g_children;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void poll_child(pid_t pid, child_state& c) {
    if (!c.running) return;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        c.running = false;
        // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
        // gives 137.
        c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    } else if (r < 0 && errno == ECHILD) {
        c.running = false;
    }
}

}  // namespace

int SplitCommandLine(std::string_view line, std::vector<std::string>& argv) {
    argv.clear();
    std::string word;
    // Kept apart from `word` being empty, so that '' or "" still yields an empty argument.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (blank(c)) {
            if (in_word) argv.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == line.size()) return LNCH_SPLIT_UNCLOSED;
            if (line[i] != '\n') word += line[i];   // backslash-newline joins lines
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return LNCH_SPLIT_UNCLOSED;
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return LNCH_SPLIT_UNCLOSED;
                char d = line[i];
                if (d == '"') break;
                // Inside double quotes a backslash escapes just these characters; before others it
                // stays, so "a\b" keeps its backslash.
                if (d == '\\' && i + 1 < line.size() && std::strchr("\"\\$`\n", line[i + 1])) {
                    if (line[++i] != '\n') word += line[i];
                    continue;
                }
                word += d;
            }
        } else {
            word += c;
        }
    }
    if (in_word) argv.push_back(std::move(word));
    return argv.empty() ? LNCH_SPLIT_EMPTY : LNCH_SPLIT_OK;
}

std::string QuoteWord(std::string_view word) {
    if (!word.empty() && word.find_first_of(" \t\n'\"\\$`#&|;<>()*?[]{}~!") == std::string_view::npos) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

pid_t StartProgram(std::string_view command_line, std::string* error) {
    std::vector<std::string> words;
    if (int rc = SplitCommandLine(command_line, words); rc != LNCH_SPLIT_OK) {
        if (error) *error = rc == LNCH_SPLIT_EMPTY ? "empty command line" : "unclosed quote in command line";
        return 0;
    }
    std::vector<char*> argv;
    // These pointers refer into `words`, which must stay unchanged until the spawn returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Blocked and ignored signals would otherwise be inherited by the program; the new session
    // detaches it from the launcher's terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
        if (error) *error = words[0] + ": " + std::strerror(rc);
        return 0;
    }
    g_children[pid] = child_state{};
    return pid;
}

bool ProgramRunning(pid_t pid) {
    auto it = g_children.find(pid);
    if (it == g_children.end()) return false;
    poll_child(pid, it->second);
    return it->second.running;
}

int ProgramExitStatus(pid_t pid) {
    auto it = g_children.find(pid);
    if (it == g_children.end()) return -1;
    poll_child(pid, it->second);
    return it->second.running ? -1 : it->second.status;
}

void ReapPrograms() {
    for (auto& [pid, c] : g_children) poll_child(pid, c);
}
