// textnumber against a plain model of its rule, on any text.
#include "records/inform.h"

#include <cstdlib>
#include <string>

// Skips leading white space, takes at most one sign, then reads digits up to the first other
// character; without digits the result is 0.
static int16_t model(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    long sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        sign = s[i++] == '-' ? -1 : 1;
    long v = 0;
    // Reducing at each digit keeps v below 65536, so long input cannot overflow.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        v = (v * 10 + (s[i] - '0')) % 65536;
    v = (sign * v % 65536 + 65536) % 65536;
    return static_cast<int16_t>(v >= 32768 ? v - 65536 : v);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    // textnumber gets a C string, so the model must stop at the same NUL.
    s = s.substr(0, s.find('\0'));
    if (textnumber(s.c_str()) != model(s))
        abort();
    return 0;
}
