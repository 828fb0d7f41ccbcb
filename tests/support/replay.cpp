/*
 * Rebuilds what a folder held after part or all of a traced run, from the trace and a snapshot
 * taken before it. The model holds files and folders as nodes, and names, changes and choices
 * refer to them by index. Each entry goes through step, which updates the present state and
 * records what is not yet flushed; flush makes the present state the durable one. For a cut,
 * choose draws how much unflushed work survives and walk builds the tree from that. Entries must
 * be stepped in order from a fresh startmodel, since each is resolved against the names and inodes
 * known by then.
 */
#include "support/replay.h"

#include "support/fixture.h"
#include "support/tracefile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

constexpr int64_t sector = 512;

using inode = std::pair<uint64_t, uint64_t>;

// A change of names in one folder, with the files it concerns resolved
// when it was made: a names the file that name2 takes in a rename (or
// name in any other change), b the one name takes back in an exchange.
struct nameop {
    uint32_t kind;
    uint32_t flags;
    std::string name, name2;
    // Indices into the model's nodes, -1 for none: an unlink leaves both at -1, and a rename to a
    // free name leaves b at -1.
    int a = -1, b = -1;
};

// For a folder, named with the whole of pending applied gives names; for a file, a sector without
// an entry in versions has had none recorded since the last flush.
struct node {
    bool folder = false;
    // a file: its bytes as of its last flush, as the program sees them, and
    // for each sector written since, every version of it written since
    std::string durable, now;
    // Keyed by sector number, with the oldest version first; cutbytes relies on this order.
    std::map<int64_t, std::vector<std::string>> versions;
    // a folder: its names as of its last flush, as they are, and the
    // changes since
    std::map<std::string, int> named, names;
    std::vector<nameop> pending;
};

// Nodes are never removed, so an index held in names or pending stays good after the file is
// unlinked. When an inode number is used again, live moves on to the new node while the old one
// can still be reached through a folder's durable names.
struct model {
    std::vector<node> nodes;
    std::map<inode, int> live; // a file's inode as the program sees it now
    int root = 0;
};

// Serves both the present names and a cut's replay of pending changes. It uses only the nodes
// resolved in op, so a later change to the model cannot alter what an earlier change of names
// meant.
void apply(std::map<std::string, int> &names, const nameop &op)
{
    if (op.kind == tracecreate || op.kind == tracelink) {
        names[op.name] = op.a;
    } else if (op.kind == traceunlink) {
        names.erase(op.name);
    } else if ((op.flags & traceexchange) != 0) {
        names[op.name] = op.b;
        // A rename onto itself, or between two names of one file, leaves both names in place, as
        // POSIX has it; erasing the old name here would lose it.
        names[op.name2] = op.a;
    } else if (op.name != op.name2 && op.a != op.b) {
        names.erase(op.name);
        names[op.name2] = op.a;
    }
}

std::string sectorof(const std::string &bytes, int64_t s)
{
    // The last sector may come back short and one past the end comes back empty: of 700 bytes,
    // sector 1 gives 188 and sector 2 gives none.
    size_t from = static_cast<size_t>(s * sector);
    return from < bytes.size() ? bytes.substr(from, sector) : std::string();
}

// Each sector of [from, to) gets a new version: the bytes it holds now.
void newversions(node &f, int64_t from, int64_t to)
{
    // Starts at the sector that holds from, so a partial write still records the whole sector:
    // bytes 700 to 707 give one new version, of sector 1.
    for (int64_t s = from / sector; s * sector < to; s++)
        f.versions[s].push_back(sectorof(f.now, s));
}

void flush(node &n)
{
    // Flushing a folder makes its names durable but not the bytes of the files in it; those wait
    // for a flush of their own node.
    if (n.folder) {
        n.named = n.names;
        n.pending.clear();
    } else {
        n.durable = n.now;
        n.versions.clear();
    }
}

// Adding a node may move the others in memory, so a reference into nodes taken before this call
// must not be used after it.
int newnode(model &m, bool folder, inode id)
{
    m.nodes.push_back(node{});
    m.nodes.back().folder = folder;
    m.live[id] = static_cast<int>(m.nodes.size() - 1);
    return static_cast<int>(m.nodes.size() - 1);
}

// The node of a traced inode; -1 when the model does not know it.
int nodeof(const model &m, uint64_t dev, uint64_t ino)
{
    auto it = m.live.find({dev, ino});
    return it == m.live.end() ? -1 : it->second;
}

// Changes only the present bytes and the versions, never durable, so that a cut can still fall
// back to the bytes of the last flush.
bool datastep(model &m, const traceentry &e, std::string &why)
{
    int k = nodeof(m, e.adev, e.aino);
    if (k < 0)
        return true; // a file outside the folder looked at
    node &f = m.nodes[static_cast<size_t>(k)];
    if (f.folder) {
        why = "a write to a folder";
        return false;
    }
    if (e.kind == tracewrite) {
        size_t end = static_cast<size_t>(e.off) + e.data.size();
        // A write past the end first fills the gap with zeros, as a hole reads; the resize also
        // has to come before the copy to give it room.
        if (f.now.size() < end)
            f.now.resize(end, '\0');
        memcpy(f.now.data() + e.off, e.data.data(), e.data.size());
        newversions(f, e.off, static_cast<int64_t>(end));
    } else if (e.kind == tracelength) {
        f.now.resize(static_cast<size_t>(e.len), '\0');
        // Only the sector in which the new end falls gets a version: a cut from 3000 to 2600 bytes
        // records sector 5 with its 40 remaining bytes. At a sector boundary there is no such
        // partial sector.
        if (e.len % sector != 0)
            newversions(f, e.len, e.len + 1);
    } else {
        int64_t size = static_cast<int64_t>(f.now.size());
        // A punched range never lengthens the file, so it is clipped to the present size. One that
        // starts at or past the end leaves nothing to fill.
        int64_t to = std::min(e.off + e.len, size);
        if (e.off >= to)
            return true;
        std::fill(f.now.begin() + e.off, f.now.begin() + to, '\0');
        newversions(f, e.off, to);
    }
    return true;
}

// Adds a change of names to folder k: to what it holds now, and to what a
// cut may keep.
void namechange(model &m, int k, const nameop &op)
{
    node &d = m.nodes[static_cast<size_t>(k)];
    apply(d.names, op);
    d.pending.push_back(op);
}

// Resolves the names in an entry to nodes while the folder still holds them, then hands the
// finished change to namechange. A refused entry returns before that, so the folder's names stay
// as they were.
bool namestep(model &m, const traceentry &e, std::string &why)
{
    int dir = nodeof(m, e.adev, e.aino);
    if (dir < 0 || !m.nodes[static_cast<size_t>(dir)].folder)
        return true; // a folder outside the one looked at
    nameop op{e.kind, e.flags, e.name, e.name2};
    const auto &names = m.nodes[static_cast<size_t>(dir)].names;
    if (e.kind == tracecreate) {
        // The names reference above may dangle after newnode, so this branch does not touch it
        // again; namechange looks the folder up anew.
        op.a = newnode(m, (e.flags & tracefolder) != 0, {e.bdev, e.bino});
    } else if (e.kind == tracelink) {
        // The file may have no name yet, as after a tracetmpfile, so it is found by its inode and
        // not by a name.
        op.a = nodeof(m, e.bdev, e.bino);
        if (op.a < 0) {
            why = "a link to a file never seen: " + e.name;
            return false;
        }
    } else if (names.count(e.name) == 0) {
        why = "a name the model does not hold: " + e.name;
        return false;
    } else if (e.kind == tracerename) {
        // Pending changes are kept per folder and a cut picks a prefix for each one separately, so
        // a move that spans two folders has no place in this model.
        if (nodeof(m, e.bdev, e.bino) != dir) {
            why = "a rename from one folder to another: " + e.name;
            return false;
        }
        op.a = names.at(e.name);
        auto to = names.find(e.name2);
        op.b = to == names.end() ? -1 : to->second;
        // An exchange needs a node on both sides, or apply would store -1 as a name's node and
        // walk would index with it.
        if ((e.flags & traceexchange) != 0 && op.b < 0) {
            why = "an exchange with a name the model does not hold: " + e.name2;
            return false;
        }
    }
    namechange(m, dir, op);
    return true;
}

// False means that the replay cannot go on, with why filled in; entries about inodes unknown to
// the model mostly pass as true and change nothing.
bool step(model &m, const traceentry &e, std::string &why)
{
    switch (e.kind) {
    case tracewrite:
    case tracelength:
    case tracepunch:
        return datastep(m, e, why);
    case traceflush: {
        int k = nodeof(m, e.adev, e.aino);
        if (k >= 0)
            flush(m.nodes[static_cast<size_t>(k)]);
        return true;
    }
    case tracesyncall:
        for (node &n : m.nodes)
            flush(n);
        return true;
    case tracetmpfile:
        // The new file gets a node but no name, so walk cannot reach it until a tracelink names
        // it.
        if (nodeof(m, e.adev, e.aino) >= 0)
            newnode(m, false, {e.bdev, e.bino});
        return true;
    case tracecreate:
    case tracelink:
    case traceunlink:
    case tracerename:
        return namestep(m, e, why);
    case traceunmodelled:
        why = "a call the trace cannot replay: " + e.name;
        return false;
    }
    // The kind comes as a raw number from the trace file, so it can be a value outside the enum.
    why = "an entry of unknown kind " + std::to_string(e.kind);
    return false;
}

// Whether an entry is about a file or folder under the root, or about all
// of them; a preloaded library's own files are not.
bool concerns(const model &m, const traceentry &e)
{
    return e.kind == tracesyncall || e.kind == traceunmodelled ||
           nodeof(m, e.adev, e.aino) >= 0;
}

// Takes the starting folder as fully flushed: durable and present state are equal and nothing is
// pending.
model startmodel(const disksnapshot &start)
{
    model m;
    m.root = newnode(m, true, start.root);
    std::map<std::string, int> at = {{"", m.root}};
    // a folder's path sorts before the paths under it
    for (const auto &[path, id] : start.ids) {
        // A second path with the same inode is a hard link and gets the same node, so that a write
        // through one name shows under the other.
        int k = nodeof(m, id.first, id.second);
        bool folder = start.tree.folders.count(path) != 0;
        if (k < 0) {
            k = newnode(m, folder, id);
            node &n = m.nodes[static_cast<size_t>(k)];
            if (!folder)
                n.durable = n.now = start.tree.files.at(path);
        }
        at[path] = k;
        fs::path p(path);
        std::string parent = p.parent_path().string();
        // Top-level paths have the parent "", which at maps to the root from the start.
        node &d = m.nodes[static_cast<size_t>(at.at(parent))];
        d.named[p.filename().string()] = k;
        d.names[p.filename().string()] = k;
    }
    return m;
}

// What a cut keeps: for each folder, how many of its changes; for each
// sector of a file written since its last flush, which version (0: the
// durable bytes).
struct cutchoice {
    // Indexed by node; the inner lists of sectors follow the ascending order of versions, and
    // cutbytes must read them in that order.
    std::vector<size_t> kept;
    std::vector<std::vector<size_t>> sectors;
};

cutchoice choose(const model &m, std::mt19937_64 &rng)
{
    cutchoice c;
    c.kept.resize(m.nodes.size());
    c.sectors.resize(m.nodes.size());
    for (size_t k = 0; k < m.nodes.size(); k++) {
        const node &n = m.nodes[k];
        // The result runs from 0 to the size inclusive: two pending changes give 0, 1 or 2 kept.
        // Plain % on this generator gives the same draws with any standard library, which a
        // distribution would not.
        c.kept[k] = rng() % (n.pending.size() + 1);
        for (const auto &[s, v] : n.versions)
            c.sectors[k].push_back(rng() % (v.size() + 1));
    }
    return c;
}

std::string cutbytes(const node &f, const std::vector<size_t> &chosen)
{
    std::string bytes = f.durable;
    size_t i = 0;
    for (const auto &[s, v] : f.versions) {
        // The index must advance even for a sector that is then skipped, or later sectors would
        // take their neighbour's choice.
        size_t pick = chosen[i++];
        size_t from = static_cast<size_t>(s * sector);
        if (pick == 0 || from >= bytes.size())
            continue; // past the durable length, nothing of it is kept
        const std::string &version = v[pick - 1];
        // Copies no more than the durable length holds: with 600 durable bytes, a full version of
        // sector 1 gives only its first 88. A version shorter than the sector leaves the durable
        // bytes after it.
        size_t n = std::min(version.size(), bytes.size() - from);
        memcpy(bytes.data() + from, version.data(), n);
    }
    return bytes;
}

// The names, folders and bytes under folder k: as they are when choice is
// null, else as the cut that choice describes leaves them.
void walk(const model &m, int k, const std::string &path,
          const cutchoice *choice, filetree &out, int depth = 0)
{
    const node &d = m.nodes[static_cast<size_t>(k)];
    std::map<std::string, int> names = d.names;
    if (choice != nullptr) {
        // Starts from the flushed names and applies the first kept changes in the order they were
        // made; a folder never flushed starts out empty.
        names = d.named;
        for (size_t i = 0; i < choice->kept[static_cast<size_t>(k)]; i++)
            apply(names, d.pending[i]);
    }
    for (const auto &[name, child] : names) {
        std::string p = path.empty() ? name : path + "/" + name;
        const node &n = m.nodes[static_cast<size_t>(child)];
        // The depth limit bounds the recursion; a folder met at depth 64 is left out along with
        // what it holds.
        if (n.folder && depth < 64) {
            out.folders.insert(p);
            walk(m, child, p, choice, out, depth + 1);
        } else if (!n.folder) {
            out.files[p] =
                choice == nullptr
                    ? n.now
                    : cutbytes(n, choice->sectors[static_cast<size_t>(child)]);
        }
    }
}

} // namespace

bool readtrace(const std::string &path, std::vector<traceentry> &out,
               std::string &why)
{
    out.clear();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "no trace at " + path;
        return false;
    }
    std::string all(std::istreambuf_iterator<char>(f), {});
    for (size_t at = 0; at < all.size();) {
        tracehead h;
        if (all.size() - at < sizeof h) {
            why = "a trace cut short at byte " + std::to_string(at);
            return false;
        }
        // Names and bytes of any length come between heads, so a head may start at an unaligned
        // offset; copying it out avoids a misaligned read.
        memcpy(&h, all.data() + at, sizeof h);
        size_t rest = h.namelen + h.name2len + h.datalen;
        if (h.magic != tracemagic || all.size() - at - sizeof h < rest) {
            why = "a trace out of step at byte " + std::to_string(at);
            return false;
        }
        at += sizeof h;
        traceentry e{h.kind, h.flags, h.a.dev, h.a.ino, h.b.dev, h.b.ino,
                     h.off,  h.len,   {},      {},      {}};
        e.name = all.substr(at, h.namelen);
        e.name2 = all.substr(at + h.namelen, h.name2len);
        e.data = all.substr(at + h.namelen + h.name2len, h.datalen);
        at += rest;
        out.push_back(std::move(e));
    }
    return true;
}

disksnapshot snapshot(const std::string &root)
{
    disksnapshot s;
    struct stat st;
    if (stat(root.c_str(), &st) != 0)
        throw std::runtime_error("no folder " + root);
    s.root = {st.st_dev, st.st_ino};
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(e.path(), root).string();
        // lstat looks at a symbolic link itself and not at its target, so a link reaches the throw
        // below.
        if (lstat(e.path().c_str(), &st) != 0)
            throw std::runtime_error("cannot look at " + path);
        s.ids[path] = {st.st_dev, st.st_ino};
        if (S_ISDIR(st.st_mode))
            s.tree.folders.insert(path);
        else if (S_ISREG(st.st_mode))
            s.tree.files[path] = readfile(e.path().string());
        else
            throw std::runtime_error("neither a file nor a folder: " + path);
    }
    return s;
}

void writetree(const filetree &tree, const std::string &dir)
{
    // The set's order puts "sub" before "sub/deeper", which matters because create_directory makes
    // one level only. Files come last, when their folders exist.
    for (const std::string &f : tree.folders)
        fs::create_directory(dir + "/" + f);
    for (const auto &[path, bytes] : tree.files)
        writefile(dir + "/" + path, bytes);
}

std::set<size_t> flushsides(const std::vector<traceentry> &trace)
{
    std::set<size_t> cuts;
    for (size_t i = 0; i < trace.size(); i++) {
        // A flush at entry 4 gives cut 4, just before it takes effect, and cut 5, just after.
        if (trace[i].kind == traceflush || trace[i].kind == tracesyncall)
            cuts.insert({i, i + 1});
    }
    return cuts;
}

std::vector<size_t> cutpoints(const std::vector<traceentry> &trace,
                              size_t spread)
{
    size_t n = trace.size();
    std::set<size_t> cuts = flushsides(trace);
    cuts.insert({0, n});
    // With 100 entries and a spread of 3 this adds 25, 50 and 75; cuts that coincide with others
    // merge in the set.
    for (size_t j = 1; j <= spread; j++)
        cuts.insert(j * n / (spread + 1));
    return std::vector<size_t>(cuts.begin(), cuts.end());
}

bool replaycuts(const std::vector<traceentry> &trace, const disksnapshot &start,
                const std::vector<size_t> &cuts, uint64_t seed,
                const cutcheck &check, std::string &why)
{
    model m = startmodel(start);
    auto next = cuts.begin();
    // Cuts at k are handled before entry k is stepped, so the state has exactly the first k
    // entries; k runs up to the size itself for the cut after the last one.
    for (size_t k = 0; k <= trace.size(); k++) {
        for (; next != cuts.end() && *next == k; next++) {
            // A new generator for each cut makes its state independent of which other cuts are in
            // the list.
            std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15u ^ k);
            cutchoice c = choose(m, rng);
            filetree state;
            walk(m, m.root, "", &c, state);
            check(k, state);
        }
        if (k < trace.size() && !step(m, trace[k], why)) {
            why += " (trace entry " + std::to_string(k) + ")";
            return false;
        }
    }
    // A list that is not ascending also ends here, since a cut smaller than the present k is never
    // matched. Checks for earlier cuts have been called by then.
    if (next != cuts.end()) {
        why = "a cut past the trace's end";
        return false;
    }
    return true;
}

bool replayall(const std::vector<traceentry> &trace, const disksnapshot &start,
               filetree &out, std::string &why)
{
    model m = startmodel(start);
    for (size_t k = 0; k < trace.size(); k++) {
        if (!step(m, trace[k], why)) {
            why += " (trace entry " + std::to_string(k) + ")";
            return false;
        }
    }
    out = filetree{};
    walk(m, m.root, "", nullptr, out);
    return true;
}

std::string treedifference(const filetree &got, const filetree &want)
{
    for (const std::string &f : want.folders) {
        if (got.folders.count(f) == 0)
            return "the folder " + f + " is missing";
    }
    for (const std::string &f : got.folders) {
        if (want.folders.count(f) == 0)
            return "the folder " + f + " is there too";
    }
    for (const auto &[path, bytes] : want.files) {
        auto it = got.files.find(path);
        if (it == got.files.end())
            return path + " is missing";
        if (it->second == bytes)
            continue;
        const std::string &g = it->second;
        size_t i = 0;
        // Stops at the first unequal byte or at the shorter end: "abc" against "abcd" differs from
        // byte 3.
        while (i < g.size() && i < bytes.size() && g[i] == bytes[i])
            i++;
        return path + " is " + std::to_string(g.size()) + " bytes, not " +
               std::to_string(bytes.size()) + ", and differs from byte " +
               std::to_string(i);
    }
    for (const auto &[path, bytes] : got.files) {
        if (want.files.count(path) == 0)
            return path + " is there too";
    }
    return "";
}

tracedrun traceonly(const std::string &prog, runoptions o,
                    const std::string &tracepath)
{
    tracedrun r;
    if (!o.day.empty())
        setday(o.dir, o.day); // first, so that the snapshot is what runs
    r.before = snapshot(o.dir);
    writefile(tracepath, ""); // a run that changes nothing traces nothing
    o.preload.insert(o.preload.begin(), WRITETRACE_LIB);
    o.env.push_back("WRITETRACE_FILE=" + tracepath);
    r.result = runprogram(prog, o);
    r.after = snapshot(o.dir).tree;
    std::string why;
    filetree replayed;
    if (!readtrace(tracepath, r.trace, why) ||
        !replayall(r.trace, r.before, replayed, why)) {
        ADD_FAILURE() << why;
        return r;
    }
    r.missed = treedifference(replayed, r.after);
    // A second pass with a fresh model, because files made during the run become known to concerns
    // only as their entries are stepped.
    model m = startmodel(r.before);
    std::vector<traceentry> within;
    for (traceentry &e : r.trace) {
        bool kept = concerns(m, e);
        if (!step(m, e, why))
            break; // replayall said it went through
        // The move empties the entry's strings, so it has to follow step, which reads them.
        if (kept)
            within.push_back(std::move(e));
    }
    r.trace = std::move(within);
    return r;
}

tracedrun tracerun(const std::string &prog, const runoptions &o,
                   const std::string &tracepath)
{
    tracedrun r = traceonly(prog, o, tracepath);
    EXPECT_EQ(r.missed, "")
        << "the trace of " << prog << " does not give the folder it left";
    return r;
}
