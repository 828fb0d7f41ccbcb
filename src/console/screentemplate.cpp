/*
 * Builds the status screen's 80x25 image while compiling, from two pictures drawn as text: one
 * holds the characters, the other their colours. islaidout first proves that both have the row
 * length on which the index arithmetic relies. maketemplate then walks the 2000 cells, translates
 * each pair through cp437of and colourof, and stores character and attribute side by side. The
 * result is OUTPUT, which drawframe hands to the console whole, so a change to the screen is made
 * in the pictures and must keep the two in step.
 */
#include "console/status.h"

// The status screen's characters, a row a line: '.' is a space, ( ) { } are
// the corners, - and | the lines, * the medium shade.
static constexpr char characters[] = R"(
................................................................................
.....................Tallowmere Membership Renewal Guard........................
(------------------------------------------------------------------------------)
|******************************************************************************|
|**USER NAME:........................******USER #:........**EXPIRY:..........**|
|******************************************************************************|
{------------------------------------------------------------------------------}
..............................Percentage Complete...............................
(------------------------------------------------------------------------------)
|..............................................................................|
{------------------------------------------------------------------------------}
................................................................................
........................Number Of Subscriptions Expired.........................
................................................................................
....................................[.....].....................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
................................................................................
)";

// Its colours, cell for cell, all on black: b blue, y yellow, w white.
static constexpr char colours[] = R"(
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyywwwwwwwwwwwwwwwwwwwwwwww
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwbbbbbbwwwwwwwwwwwwwwwbbwwwwwwwwwwwwwwwwwbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwyyyyyyyyyyyyyyyyyyywwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bwbbbbbbbbbbbbbbbbbbbbbbwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwbbbbbbbbwwwwwwwww
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbwwwwwwwwwwbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbw
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww
)";

// A raw string begins with the line break after its opening bracket, so row r has its break at r *
// 81 and its 80 cells after it. A row that is too short or too long shifts the breaks that follow.
static constexpr bool islaidout(const char *picture)
{
    for (int r = 0; r <= 25; r++)
        if (picture[r * 81] != '\n')
            return false;
    // 25 rows of 81 bytes and one more line break fill indexes 0 to 2025, so the terminator must
    // stand at 2026: this catches extra or absent rows.
    return picture[25 * 81 + 1] == 0;
}
// maketemplate does no checking of its own; a picture edited to the wrong shape stops the build
// here.
static_assert(islaidout(characters) && islaidout(colours));

// The pictures stay plain ASCII, and the line and shade characters are put in here by their code
// page 437 numbers. The eight characters used as signs cannot appear as themselves: a full stop or
// a hyphen in a caption would become a space or a line.
static constexpr uint8_t cp437of(char c)
{
    switch (c) {
    case '.':
        return ' ';
    case '(':
        return 218;
    case ')':
        return 191;
    case '{':
        return 192;
    case '}':
        return 217;
    case '-':
        return 196;
    case '|':
        return 179;
    case '*':
        return 177;
    default:
        // Letters, digits and the other ASCII signs have the same code in code page 437 and pass
        // through.
        return static_cast<uint8_t>(c);
    }
}

static constexpr uint8_t colourof(char c)
{
    // The high four bits stay 0, which is the black background. Any letter other than b and y
    // gives white, so a mistyped one passes the layout check unnoticed.
    return c == 'b' ? 1 : c == 'y' ? 14 : 15;
}

// Two bytes for each of 2000 cells, and one more.
static constexpr std::array<uint8_t, 4001> maketemplate()
{
    std::array<uint8_t, 4001> t{}; // the last byte stays 0
    for (int i = 0; i < 2000; i++) {
        // The 1 skips the opening line break, and each full row before the cell adds 81, its own
        // break included. Cell 161 is row 2, column 1: 1 + 162 + 1 = 164, where the pictures hold
        // a hyphen and a b, so t[322] is 196 and t[323] is 1.
        int at = 1 + i / 80 * 81 + i % 80;
        t[2 * i] = cp437of(characters[at]);
        t[2 * i + 1] = colourof(colours[at]);
    }
    return t;
}

// Being constexpr, the table is finished when the program is built, and nothing has to run before
// its first use.
constexpr std::array<uint8_t, 4001> OUTPUT = maketemplate();
