// A command's options and operands as data. Each command declares its
// table beside its code; the one parser (commandline.cpp) reads argv
// against it, says what it refuses in guardtool's words, and makes the
// command's synopsis from it, so the usage cannot drift from what is read.
#pragma once

#include "engine/run.h"

#include <span>
#include <string>
#include <vector>

enum optionkind {
    optionflag,   // given or not, never with a value: --json
    optionfile,   // a file's name, never empty: --log FILE
    optionnumber, // a whole number from lo to hi: --keep N
    optionday,    // a day YYYY-MM-DD from 1900 on: --date
    optionlist,   // record numbers and ranges into exempt: --exempt
    optionlevel,  // a security level from lo to hi into exempt's security
    optionword,   // the one word value names, as text: --by month
};

// One option of command O. Its value goes to the member its kind uses:
// flag, text (file, day, word), number, or exempt (list, level).
template <class O> struct optionrow {
    const char *name;               // "--keep"
    optionkind kind;                //
    const char *value = nullptr;    // as the synopsis shows it; a flag none
    unsigned long lo = 0, hi = 0;   // the range of a number or a level
    int form = 0;                   // the synopsis it stands in; 0 every one
    bool needed = false;            // its form needs it: shown bare
    const char *needs = nullptr;    // an option it is refused without
    const char *excludes = nullptr; // the row before, as [--a X | --b Y]
    bool O::*flag = nullptr;
    std::string O::*text = nullptr;
    unsigned long O::*number = nullptr;
    exemptions O::*exempt = nullptr;
};

// One operand of command O, in the order they are given.
template <class O> struct operandrow {
    const char *name; // "DIR", as the synopsis and the messages say it
    bool required;
    std::string O::*one = nullptr;
    std::vector<std::string> O::*rest = nullptr; // every one left
    const char *shown = nullptr; // in the synopsis, when not the name
};

// A command: its name, what it reads, and what its help says beside the
// synopsis the table makes.
template <class O> struct commandtable {
    const char *name; // "run", "config set"
    std::span<const optionrow<O>> options;
    std::span<const operandrow<O>> operands;
    // each form's lines in guardtool --help, "\n" between; nullptr for
    // none, and a second for a command of two forms
    const char *about[2];
    const char *usage; // its --help after the synopsis
};

// The rows most options are: a flag, a file, a number from lo to hi, a
// day, a list of records exempt, a security level exempt from lo to hi.
template <class O>
constexpr optionrow<O> flagoption(const char *name, bool O::*flag)
{
    return {.name = name, .kind = optionflag, .flag = flag};
}
template <class O>
constexpr optionrow<O> fileoption(const char *name, std::string O::*text)
{
    return {.name = name, .kind = optionfile, .value = "FILE", .text = text};
}
template <class O>
constexpr optionrow<O> numberoption(const char *name, const char *value,
                                    unsigned long lo, unsigned long hi,
                                    unsigned long O::*number)
{
    return {.name = name,
            .kind = optionnumber,
            .value = value,
            .lo = lo,
            .hi = hi,
            .number = number};
}
template <class O>
constexpr optionrow<O> dayoption(const char *name, std::string O::*text)
{
    return {
        .name = name, .kind = optionday, .value = "YYYY-MM-DD", .text = text};
}
template <class O>
constexpr optionrow<O> listoption(const char *name, exemptions O::*exempt)
{
    return {
        .name = name, .kind = optionlist, .value = "LIST", .exempt = exempt};
}
template <class O>
constexpr optionrow<O> leveloption(const char *name, exemptions O::*exempt)
{
    return {.name = name,
            .kind = optionlevel,
            .value = "N",
            .lo = 0,
            .hi = 65535,
            .exempt = exempt};
}
