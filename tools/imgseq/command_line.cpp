/*
 * Wraps a CLI11 parser so that each command is a subcommand paired with a callback, and turns
 * help, version and misuse into exit statuses. The caller registers its commands with Add and
 * calls Run last, since Run adds the help command itself before it parses. The parser is told to
 * accept words it does not know; Run then looks at what is left over and words the complaint,
 * together with the help of the command concerned. Help that was asked for goes to standard
 * output, help that follows a mistake to standard error.
 */
#include "command_line.h"

#include <cstdio>

namespace {

// The help of one command: its usage line, what it does, then its arguments and options, each
// with the value it takes (N, FILE ...) and nothing of the parser's own type names.
class CCommandFormatter : public CLI::Formatter {
public:
    CCommandFormatter()
    {
        label("Positionals", "arguments");
        column_width(22);
    }

    std::string make_help(const CLI::App* pApp, std::string, CLI::AppFormatMode) const override
    {
        std::string help = make_usage(pApp, "");
        if (!pApp->get_description().empty())
            help += "\n" + pApp->get_description() + "\n";
        return help + make_positionals(pApp) + make_groups(pApp, CLI::AppFormatMode::Normal) + make_footer(pApp);
    }

    std::string make_usage(const CLI::App* pApp, std::string) const override
    {
        std::string usage = "usage: imgseq " + pApp->get_name();
        // Brackets mark an optional argument: a command x with a required A and an optional B
        // gives "usage: imgseq x A [B] [OPTIONS]".
        for (const CLI::Option* pOption : pApp->get_options([](const CLI::Option* p) { return p->get_positional(); }))
            usage += " " + (pOption->get_required() ? pOption->get_name() : "[" + pOption->get_name() + "]");
        return usage + " [OPTIONS]\n";
    }

    std::string make_option_opts(const CLI::Option* pOption) const override
    {
        // Only a text set on the option itself is shown, so an option that takes a value needs its
        // option_text for that value to appear in the help. Arguments are left bare.
        if (pOption->get_positional() || pOption->get_option_text().empty())
            return "";
        return " " + pOption->get_option_text();
    }
};

}  // namespace

int Misuse(const CLI::App* pCommand, const std::string& message)
{
    fprintf(stderr, "imgseq: %s\n\n%s", message.c_str(), pCommand->help().c_str());
    return kExitMisuse;
}

CCommandLine::CCommandLine(const std::string& description, const std::string& version)
    : m_app(description, "imgseq"), m_version(version)
{
    // Subcommands take over the formatter and the option defaults of their parent when they are
    // created, so both have to be set before the first Add.
    m_app.formatter(std::make_shared<CCommandFormatter>());
    m_app.option_defaults()->group("options");
    // Words the parser does not know are reported by Run, in the command's own terms.
    m_app.allow_extras();
    // A minimum of 0 lets a bare imgseq and imgseq --version through to Run. The maximum of 1
    // makes the command name after "help" an argument of help instead of a second command.
    m_app.require_subcommand(0, 1);
    m_app.set_help_flag("-h,--help", "show this help")->group("options");
    m_app.add_flag("--version", m_fVersion, "show the version")->group("options");
}

CLI::App* CCommandLine::Add(const std::string& name, const std::string& summary, const std::string& description,
                            std::function<int()> run)
{
    CLI::App* pCommand = m_app.add_subcommand(name, description);
    pCommand->allow_extras();
    // The help flag a subcommand gets from its parent does not bring the parent's group along, so
    // it is set again to stay under the same heading.
    pCommand->get_help_ptr()->group("options");
    // Both lists grow together because Help pairs them by index. The pointer stays owned by m_app.
    m_commands.push_back({pCommand, std::move(run)});
    m_summaries.push_back(summary);
    return pCommand;
}

std::string CCommandLine::Help() const
{
    std::string help = "usage: imgseq COMMAND [OPTIONS]\n\n" + m_app.get_description() + "\n";
    std::string group;
    for (size_t i = 0; i < m_commands.size(); i++) {
        const CLI::App* pCommand = m_commands[i].first;
        if (pCommand->get_name() == "help")
            continue;  // the last line tells of it
        // A heading is printed when the group differs from that of the line before, so commands of
        // one group have to be added in a row or their heading comes twice.
        if (i == 0 || pCommand->get_group() != group) {
            group = pCommand->get_group();
            help += "\n" + std::string(group == "Subcommands" ? "commands" : group) + ":\n";
        }
        // The whole line, newline included, has to fit in 255 characters, so summaries must stay
        // short.
        char szLine[256];
        snprintf(szLine, sizeof szLine, "  %-12s %s\n", pCommand->get_name().c_str(), m_summaries[i].c_str());
        help += szLine;
    }
    return help + "\nRun 'imgseq help COMMAND' for the details of one command.\n";
}

int CCommandLine::RunHelp(const std::string& name)
{
    // The comma operator prints first and then yields kExitOk, so printf's count does not become
    // the exit status.
    if (name.empty())
        return printf("%s", Help().c_str()), kExitOk;
    for (const auto& command : m_commands)
        if (command.first->get_name() == name)
            return printf("%s", command.first->help().c_str()), kExitOk;
    fprintf(stderr, "imgseq: unknown command %s\n\n%s", name.c_str(), Help().c_str());
    return kExitMisuse;
}

int CCommandLine::Run(int argc, char** argv)
{
    // Run is for one call per object: CLI11 throws when a second subcommand of the same name is
    // added, and this happens outside the try below.
    CLI::App* pHelp = Add("help", "the details of one command", "Shows the details of COMMAND, or the list of commands.",
                          [this] { return RunHelp(m_helpTopic); });
    pHelp->add_option("COMMAND", m_helpTopic, "the command to describe");
    // The command being parsed when the parser stops: the one whose help goes with the message.
    auto current = [this]() -> const CLI::App* {
        std::vector<CLI::App*> parsed = m_app.get_subcommands();
        return parsed.empty() ? nullptr : parsed.back();
    };
    auto misuse = [&](const std::string& message) {
        const CLI::App* pCommand = current();
        if (pCommand != nullptr)
            return Misuse(pCommand, message);
        fprintf(stderr, "imgseq: %s\n\n%s", message.c_str(), Help().c_str());
        return kExitMisuse;
    };
    // CallForHelp is itself a ParseError, so it has to be caught first; otherwise -h would end as
    // misuse.
    try {
        m_app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* pCommand = current();
        return printf("%s", pCommand != nullptr ? pCommand->help().c_str() : Help().c_str()), kExitOk;
    } catch (const CLI::ParseError& e) {
        return misuse(e.what());
    }
    const CLI::App* pCommand = current();
    // The flag counts only when no command was named; next to a command it has no effect.
    if (pCommand == nullptr && m_fVersion)
        return printf("%s\n", m_version.c_str()), kExitOk;
    if (pCommand == nullptr) {
        std::vector<std::string> words = m_app.remaining();
        return misuse(words.empty() ? "no command given" : "unknown command " + words[0]);
    }
    for (const std::string& word : pCommand->remaining()) {
        if (word == "--")
            continue;
        // The first leftover word ends the run before the command starts. A lone "-" is called an
        // argument, hence the size test.
        return misuse(word.size() > 1 && word[0] == '-' ? "unknown option " + word : "unexpected argument " + word);
    }
    for (const auto& command : m_commands)
        if (command.first == pCommand)
            return command.second();
    return misuse("unknown command " + pCommand->get_name());
}
