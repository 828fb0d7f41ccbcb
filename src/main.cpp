#include "run.h"

// The command line is ignored: config.dat in the current folder is the only
// setting, as batch files written for this tool expect.
int main()
{
    return runguard();
}
