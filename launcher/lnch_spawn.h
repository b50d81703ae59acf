// Starting programs from command lines, without a shell.
//
// A command line is split into words as a POSIX shell splits them (blanks,
// '...' and "..." quotes, backslash escapes), and nothing else: no variables,
// no globbing, no pipes or redirections, so text that comes from the registry
// or from the user is never run by a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

enum lnch_split_status : int {
    LNCH_SPLIT_OK = 0,
    LNCH_SPLIT_EMPTY = -1,      // no word at all
    LNCH_SPLIT_UNCLOSED = -2,   // a quote is not closed, or a backslash ends the line
};

int SplitCommandLine(std::string_view line, std::vector<std::string>& argv);

// Quotes one word so that SplitCommandLine (and a POSIX shell) gives it back unchanged.
std::string QuoteWord(std::string_view word);

// Starts the command in its own session with default signal handling and the
// launcher's environment. Returns the child's pid, or 0 when it could not be
// started (bad command line, program missing or not executable), with the
// reason in `error`.
pid_t StartProgram(std::string_view command_line, std::string* error = nullptr);

// True while a child started by StartProgram runs; reaps it once it ended.
bool ProgramRunning(pid_t pid);

// Exit status of an ended child (as ProgramRunning saw it), -1 if unknown.
int ProgramExitStatus(pid_t pid);

// Reaps every ended child the launcher started, so none stays a zombie.
void ReapPrograms();
