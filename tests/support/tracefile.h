// The trace that writetrace records: one entry per call that changed a
// file's bytes or length, flushed a file or a folder, or changed a name,
// in the order the calls were made. Each entry is a tracehead, then its
// name, its second name and its bytes.
#pragma once

#include <cstdint>

enum tracekind : uint32_t {
    tracewrite = 1,  // a: the file; off: where; the bytes written
    tracelength,     // a: the file; len: its length now
    tracepunch,      // a: the file; off, len: the range that reads as zeros
    traceflush,      // a: the file or folder flushed (fsync, fdatasync)
    tracesyncall,    // sync or syncfs: everything is flushed
    tracecreate,     // a: the folder; name; b: the new file or folder
    tracetmpfile,    // a: the folder; b: a new file without a name
    tracelink,       // a: the folder; name; b: the file it now names
    traceunlink,     // a: the folder; name, gone
    tracerename,     // a: the folder of name; b: the folder of name2
    traceunmodelled, // name: a call that changed files in a way not traced
};

// flags of a tracecreate
constexpr uint32_t tracefolder = 1;
// flags of a tracerename
constexpr uint32_t tracenoreplace = 1, traceexchange = 2;

struct traceid {
    uint64_t dev, ino;
};

struct tracehead {
    uint32_t magic; // tracemagic: a trace read out of step shows at once
    uint32_t kind;
    uint32_t flags;
    uint32_t namelen, name2len;
    uint32_t pad;
    traceid a, b;
    int64_t off, len;
    uint64_t datalen;
};

constexpr uint32_t tracemagic = 0x54524731; // "1GRT"
