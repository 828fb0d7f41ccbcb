// ptext and setptext on any field and any text: nothing outside the field
// is read or written, and what is stored reads back.
#include "records/users.h"

#include <cstdlib>
#include <cstring>
#include <string>

struct guarded {
    uint8_t before[7];
    DATE d;
    uint8_t after[7];
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(DATE))
        return 0;
    guarded g;
    memset(g.before, 0x5A, sizeof g.before);
    memset(g.after, 0x5A, sizeof g.after);
    memcpy(&g.d, data, sizeof g.d);
    char out[9];
    ptext(g.d, out);
    size_t len = strlen(out);
    if (len > 8 || len > g.d.l1 || memcmp(out, g.d.Date, len) != 0)
        abort();
    if (len < 8 && len < g.d.l1 && g.d.Date[len] != '\0')
        abort();
    std::string text(reinterpret_cast<const char *>(data + sizeof g.d),
                     size - sizeof g.d);
    text = text.substr(0, text.find('\0'));
    setptext(g.d, text.c_str());
    ptext(g.d, out);
    if (text.substr(0, 8) != out || g.d.l1 != std::min<size_t>(text.size(), 8))
        abort();
    for (size_t i = 0; i < sizeof g.before; i++) {
        if (g.before[i] != 0x5A || g.after[i] != 0x5A)
            abort();
    }
    return 0;
}
