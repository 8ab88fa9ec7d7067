// The command line of imgseq: one subcommand per command, parsed by CLI11, each run once its
// arguments are in. Misuse prints the reason and the command's help and exits with status 2.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitMisuse = 2;

class CCommandLine {
public:
    // version: what --version prints.
    CCommandLine(const std::string& description, const std::string& version);
    // A new command, listed with its summary: run is called with the command's options filled in and
    // returns the exit status.
    CLI::App* Add(const std::string& name, const std::string& summary, const std::string& description,
                  std::function<int()> run);
    // Parses argv, runs the command it names and returns the exit status.
    int Run(int argc, char** argv);

private:
    // The list of commands, each with its summary, under the heading of its group.
    std::string Help() const;
    int RunHelp(const std::string& name);

    CLI::App m_app;
    std::string m_version;
    bool m_fVersion = false;
    std::string m_helpTopic;
    std::vector<std::pair<CLI::App*, std::function<int()>>> m_commands;
    std::vector<std::string> m_summaries;
};

// Misuse of one command: the message, then that command's help, on standard error; returns 2.
int Misuse(const CLI::App* pCommand, const std::string& message);
