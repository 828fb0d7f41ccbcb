#include "base/io.h"
#include "renewguard/guard.h"
#include "renewguard/usage.h"

// The command line asks at most for help or the version: config.dat in the
// current folder is the only setting, as batch files written for this tool
// expect.
int main(int argc, char **argv)
{
    if (!fillclosedstandard())
        return 1;
    int status = commandline(argc, argv);
    if (status >= 0)
        return status;
    return runguard();
}
