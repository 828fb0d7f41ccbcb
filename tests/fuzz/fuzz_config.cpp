// loadconfig on any config.dat: the record holds the file's first 180 bytes
// and zeros after a short file.
#include "fuzz/scratch.h"
#include "records/inform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!inscratch("fuzzconfig"))
        abort();
    putfile("config.dat", data, size);
    inform n, want; // what a short file does not give stays as it was
    memset(&n, 0x5A, sizeof n);
    memset(&want, 0x5A, sizeof want);
    memcpy(&want, data, size < sizeof want ? size : sizeof want);
    if (!loadconfig(n) || memcmp(&n, &want, sizeof n) != 0)
        abort();
    if (fieldtext(n.path).size() > sizeof n.path ||
        fieldtext(n.edate).size() > sizeof n.edate)
        abort();
    return 0;
}
