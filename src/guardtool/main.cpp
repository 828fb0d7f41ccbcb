#include "guardtool/guardtool.h"

#include <csignal>
#include <string>

static const char usage[] =
    "usage: guardtool COMMAND [ARGUMENTS]\n"
    "The operator's companion to renewguard, run beside it on the BBS.\n"
    "\n"
    "  preview [DIR] [--date YYYY-MM-DD] [--json]\n"
    "                  who the next run would renew, and with what; writes\n"
    "                  nothing\n"
    "  backup [DIR]    copy the user base next to itself, named by the time\n"
    "  restore [DIR] [BACKUP] [--force]\n"
    "                  put the newest (or the named) backup back\n"
    "  diff OLD NEW [--json]\n"
    "                  the records and fields in which two user bases differ\n"
    "  config show [DIR]\n"
    "  config set [DIR] FIELD=VALUE ...\n"
    "                  read or write config.dat\n"
    "  sample DIR [--users N] [--seed S] [--date YYYY-MM-DD]\n"
    "                  write a sample BBS folder\n"
    "\n"
    "DIR is the folder that holds config.dat, the current one by default.\n"
    "guardtool COMMAND --help tells more. Exit status: 0 done, 2 an error;\n"
    "diff gives 1 when the two differ.\n";

int main(int argc, char **argv)
{
    if (!openstandard())
        return failed;
    // a closed output or a file size limit must be reported, not end us
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "--help" || cmd == "help")
        return emit(usage) ? 0 : failed;
    if (cmd == "--version")
        return emit("guardtool " GUARDTOOL_VERSION "\n") ? 0 : failed;
    if (cmd == "preview")
        return preview(argc, argv);
    if (cmd == "backup")
        return backup(argc, argv);
    if (cmd == "restore")
        return restore(argc, argv);
    if (cmd == "diff")
        return diff(argc, argv);
    if (cmd == "config")
        return configtool(argc, argv);
    if (cmd == "sample")
        return sample(argc, argv);
    if (cmd.empty())
        return fail("give a command; see guardtool --help");
    return fail("unknown command " + utf8(cmd) + "; see guardtool --help");
}
