#include "base/io.h"
#include "guardtool/commandline.h"
#include "guardtool/output.h"

#include <csignal>

int main(int argc, char **argv)
{
    if (!fillclosedstandard())
        return statusfailed; // a closed standard descriptor we cannot fill
    // a closed output or a file size limit must be reported, not end us
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return runguardtool(argc, argv);
}
