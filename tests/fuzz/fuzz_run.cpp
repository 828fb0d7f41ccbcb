// A whole run over any configuration and any user base. The configuration's
// first 80 bytes come from the input and its path is the scratch folder;
// the rest of the input is users.bbs. After the run only the renewal fields
// of records that were expired may differ, each such record is renewed
// exactly once, and nothing after the last full record changes.
#include "expiry/expiry.h"
#include "fuzz/scratch.h"
#include "renewguard/guard.h"
#include "support/renewalfields.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The scratch folder, with standard output to /dev/null.
static bool quietscratch()
{
    static bool done = false;
    if (!done) {
        int null = open("/dev/null", O_WRONLY);
        done =
            inscratch("fuzzrun") && null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
    }
    return done;
}

static std::string get(const char *name)
{
    std::string s;
    FILE *f = fopen(name, "rb");
    if (f == nullptr)
        abort();
    char chunk[4096];
    size_t r;
    while ((r = fread(chunk, 1, sizeof chunk, f)) > 0)
        s.append(chunk, r);
    fclose(f);
    return s;
}

static date today()
{
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    return date{static_cast<int16_t>(lt.tm_year),
                static_cast<int8_t>(lt.tm_mday),
                static_cast<int8_t>(lt.tm_mon + 1)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!quietscratch())
        abort();
    inform n;
    memset(&n, 0, sizeof n);
    size_t head = size < 80 ? size : 80;
    memcpy(&n, data, head);
    strcpy(n.path, ".");
    putfile("config.dat", &n, sizeof n);
    std::string before(reinterpret_cast<const char *>(data + head),
                       size - head);
    putfile("users.bbs", before.data(), before.size());
    runstate s;
    if (runguard(s) != 0)
        abort();
    std::string after = get("users.bbs");
    if (after.size() != before.size())
        abort();
    size_t full = before.size() / sizeof(USERS);
    if (after.compare(full * sizeof(USERS), std::string::npos, before,
                      full * sizeof(USERS), std::string::npos) != 0)
        abort();
    date d = today();
    int32_t expired = 0;
    for (size_t k = 0; k < full; k++) {
        USERS was, got;
        memcpy(&was, before.data() + k * sizeof was, sizeof was);
        memcpy(&got, after.data() + k * sizeof got, sizeof got);
        char text[9];
        ptext(was.subdate, text);
        bool exp = isexpired(text, d);
        expired += exp;
        USERS back = withrenewalfieldsof(got, was);
        if (memcmp(&back, &was, sizeof was) != 0)
            abort(); // a byte outside the renewal fields changed
        if (!exp && memcmp(&got, &was, sizeof was) != 0)
            abort(); // a current or unusable record changed
        USERS want = was;
        setrenewal(want, n);
        if (exp && memcmp(&got, &want, sizeof got) != 0)
            abort(); // an expired record not renewed as configured
    }
    if (s.ch != expired || s.dated != expired)
        abort(); // a record renewed twice, or not at all
    return 0;
}
