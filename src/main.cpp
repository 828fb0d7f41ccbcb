#include "records/io.h"
#include "run.h"

// The command line is ignored: config.dat in the current folder is the only
// setting, as batch files written for this tool expect.
int main()
{
    if (!openstandard())
        return 1;
    return runguard();
}
