/*
 * Handles the arguments that ask for a text instead of a run. The scan goes through the arguments
 * before anything is printed, so an unknown option after --help is still refused. A result of 0 or
 * more is an exit status, and -1 lets the run go ahead.
 */
#include "renewguard/usage.h"

#include "base/io.h"

#include <cstring>
#include <string>
#include <unistd.h>

static const char usage[] =
    "usage: renewguard\n"
    "Renews every user of the BBS whose subscription has expired. Run it in\n"
    "the folder that holds config.dat, which names the folder of users.bbs:\n"
    "each expired user gets the security level, credit, counters, group and\n"
    "new subscription date that config.dat sets, and every other byte of the\n"
    "user base stays as it is. A status screen shows the progress.\n"
    "\n"
    "guardtool preview shows what a run would do, and changes nothing.\n"
    "\n"
    "  -h, -?, /?, --help  this text, and nothing is run\n"
    "  --version           the version, and nothing is run\n"
    "Any other argument that starts with -- is refused; other arguments are\n"
    "ignored.\n"
    "\n"
    "Exit status: 0 the run completed; 1 config.dat or the user base could\n"
    "not be opened, or a read, write or flush of the user base failed (the\n"
    "message says which); 2 an unknown option.\n";

// The pieces join at compile time, so RENEWGUARD_VERSION must be a string literal.
static const char version[] = "renewguard " RENEWGUARD_VERSION "\n";

static bool ishelp(const char *a)
{
    return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 ||
           strcmp(a, "-?") == 0 || strcmp(a, "/?") == 0;
}

// An argument as a message shows it: bytes outside printable ASCII as "?".
static std::string printable(const char *a)
{
    std::string s;
    // Bytes from 0x80 up fail one of the two tests whether char is signed or not.
    for (; *a != '\0'; a++)
        s += *a >= 0x20 && *a < 0x7f ? *a : '?';
    return s;
}

// A text that could not be written gives 1, even in place of the 2 for a refused option.
static int say(int fd, const std::string &text, int status)
{
    return writeall(fd, text.data(), text.size()) ? status : 1;
}

int commandline(int argc, char **argv)
{
    const char *asked = nullptr;
    for (int i = 1; i < argc; i++) {
        bool known = ishelp(argv[i]) || strcmp(argv[i], "--version") == 0;
        // A bare "--" is refused too, while "-x" passes and is ignored.
        if (strncmp(argv[i], "--", 2) == 0 && !known)
            return say(STDERR_FILENO,
                       "renewguard: unknown option " + printable(argv[i]) +
                           "; see renewguard --help\n",
                       2);
        // The first request wins: "--version -h" prints the version.
        if (known && asked == nullptr)
            asked = argv[i];
    }
    if (asked == nullptr)
        return -1;
    return say(STDOUT_FILENO, ishelp(asked) ? usage : version, 0);
}
