// A run replayed onto a simulated disk, to see what a power cut at any
// moment of it may leave. The program runs once under the writetrace
// preload; its trace and the folder as it was before are then enough to
// rebuild, for any cut, one of the states the disk may hold after it:
//   - a file's bytes are its durable ones (as of its last flush) save that
//     each 512-byte sector written since holds its durable bytes or one of
//     the versions written since, chosen at random, sector by sector;
//   - a file's length changes only with a flush of the file;
//   - a folder's names are its durable ones (as of its last flush) with a
//     prefix, of random length, of the name changes made since: a new name
//     lasts only once its folder is flushed, the data only once its file is.
// The choices follow a seed and the cut, so that a cut gives the same state
// again.
#pragma once

#include "support/fixture.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct traceentry {
    uint32_t kind, flags;
    uint64_t adev, aino, bdev, bino;
    int64_t off, len;
    std::string name, name2, data;
};

// Reads the trace writetrace left at path. False, why saying what is
// wrong, when it cannot be read or is not whole.
bool readtrace(const std::string &path, std::vector<traceentry> &out,
               std::string &why);

// A folder's files and folders below it, by the path under it.
struct filetree {
    std::map<std::string, std::string> files; // "sub/users.bbs": its bytes
    std::set<std::string> folders;            // "sub"
};

// The files and folders under root as they are now, for a start or to
// compare with; symbolic links and other kinds of file fail the test.
struct disksnapshot {
    filetree tree;
    // for each path, the device and inode number: the trace names files so
    std::map<std::string, std::pair<uint64_t, uint64_t>> ids;
    std::pair<uint64_t, uint64_t> root;
};
disksnapshot snapshot(const std::string &root);

// Lays out tree in dir, which exists and is empty.
void writetree(const filetree &tree, const std::string &dir);

// The cuts each side of every flush in a trace.
std::set<size_t> flushsides(const std::vector<traceentry> &trace);

// The cuts worth a look in a trace of n entries (a cut k keeps the first k
// entries): its start and end, each side of every flush, and spread more
// spread evenly in between; ascending.
std::vector<size_t> cutpoints(const std::vector<traceentry> &trace,
                              size_t spread);

// Replays trace onto the disk that start shows and calls check for each
// cut in cuts (ascending) with one state the disk may hold after it. False,
// why saying so, when the trace holds a call the model does not know, or
// one that names a file the model never saw made.
using cutcheck = std::function<void(size_t cut, const filetree &state)>;
bool replaycuts(const std::vector<traceentry> &trace, const disksnapshot &start,
                const std::vector<size_t> &cuts, uint64_t seed,
                const cutcheck &check, std::string &why);

// The files after the whole trace, as the program left them (no cut):
// compared with the real folder after the run, it shows that the trace
// missed nothing.
bool replayall(const std::vector<traceentry> &trace, const disksnapshot &start,
               filetree &out, std::string &why);

// Where two trees first differ, "" when they are equal.
std::string treedifference(const filetree &got, const filetree &want);

// A program run once in o.dir under writetrace: the folder before and
// after, the trace (only its entries about files under o.dir), and what
// the run gave.
struct tracedrun {
    runresult result;
    disksnapshot before;
    filetree after;
    std::vector<traceentry> trace;
    // where the trace replayed whole differs from the folder the run left:
    // a change it missed; "" when nowhere
    std::string missed;
};
// Runs prog as runprogram does with writetrace preloaded and the trace at
// tracepath, outside o.dir. The test fails when the trace cannot be read
// or the model cannot replay it.
tracedrun traceonly(const std::string &prog, runoptions o,
                    const std::string &tracepath);
// The same, and the test fails when the trace missed a change.
tracedrun tracerun(const std::string &prog, const runoptions &o,
                   const std::string &tracepath);
