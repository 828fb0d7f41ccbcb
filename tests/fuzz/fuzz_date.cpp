// splitdate and isexpired on any text and any day: the parts are cut where
// they must be, and the stand-in of an expired date is expired too.
#include "expiry/expiry.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    date d = {static_cast<int16_t>(data[0] + 60), // 1960 to 2215
              static_cast<int8_t>(1 + data[1] % 31),
              static_cast<int8_t>(1 + data[2] % 12)};
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    text = text.substr(0, text.find('\0')).substr(0, 79);
    char t1[10], t2[10], t3[10];
    splitdate(text.c_str(), t1, t2, t3);
    size_t len = text.size();
    if (strlen(t1) > 2 || strlen(t2) > 2 || strlen(t3) > 2)
        abort();
    if (text.compare(0, strlen(t1), t1) != 0 ||
        text.compare(len - strlen(t3), strlen(t3), t3) != 0)
        abort();
    if (!isexpired(text.c_str(), d))
        return 0;
    DATE stand;
    interimdate(stand, text.c_str());
    char shown[9];
    ptext(stand, shown);
    if (strlen(shown) != 5 || !isexpired(shown, d))
        abort();
    return 0;
}
