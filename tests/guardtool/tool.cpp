/*
 * Runs a program under set conditions and gathers its exit status, standard output and standard
 * error into one toolresult. Standard error is caught either by swapping the test's own descriptor
 * 2 around the run, which the terminal run builds on, or by sending it to a file in a scratch
 * folder that is read once the program has ended. The remaining helpers compare, trim or parse
 * such results and list folders, reporting a mismatch as a test failure.
 */
#include "guardtool/tool.h"
#include "support/tmux.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

toolresult runwitherr(const std::string &prog, const runoptions &o)
{
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp ? tmp : "/tmp") + "/gterr.XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file alive without its name, so nothing is left in the folder
    // however the run ends.
    unlink(name.c_str());
    // the child takes its standard error from ours while it starts
    fflush(stderr);
    // Descriptor 2 belongs to the whole process, so until it is put back anything the test itself
    // writes there lands in the file too.
    int saved = dup(2);
    dup2(fd, 2);
    runresult r = runprogram(prog, o);
    dup2(saved, 2);
    close(saved);
    std::string err;
    char chunk[4096];
    ssize_t got;
    off_t at = 0;
    // The duplicated descriptors share one file offset, which the writes have left at the end.
    // pread takes its own offset and so starts from the first byte.
    while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
        err.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    close(fd);
    return {r.status, r.out, err};
}

toolresult runsleeping(const std::string &prog, runoptions o,
                       const std::function<void(long, pid_t)> &at)
{
    scratch files;
    o.outfile = files.dir + "/out";
    o.errfile = files.dir + "/err";
    int status = sleepthrough(prog, o, at);
    return {status, readfile(o.outfile), readfile(o.errfile)};
}

std::string withoutunseen(const std::string &err, bool always)
{
    static const std::regex unseen(
        "guardtool: warning: restore: (1 process is|[0-9]+ processes are) "
        "not ours to look into: whether they have [^\n]* open is not "
        "known\n");
    // Root can look into every process, so for root the warning stays in and makes the caller's
    // comparison fail.
    if (geteuid() == 0 && !always)
        return err;
    // Only the first match goes; a warning printed twice still shows.
    return std::regex_replace(err, unseen, "",
                              std::regex_constants::format_first_only);
}

toolresult runonterminal(const std::string &prog, runoptions o)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    o.outfile = ptsname(master);
    // held open, so that what the program wrote stays to be read after it
    int slave = open(o.outfile.c_str(), O_RDWR | O_NOCTTY);
    toolresult r = runwitherr(prog, o);
    // With the slave still open, a blocking read would wait forever once the output is drained;
    // now it fails and ends the loop.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    ssize_t got;
    while ((got = read(master, chunk, sizeof chunk)) > 0)
        r.out.append(chunk, static_cast<size_t>(got));
    close(slave);
    close(master);
    std::string out;
    for (char c : r.out) {
        // The terminal sends "\n" as "\r\n".
        if (c != '\r')
            out += c;
    }
    r.out = out;
    return r;
}

toolresult runintmux(const std::string &prog, const runoptions &o, int w, int h)
{
    scratch at; // what the window's shell leaves: status and stderr
    tmux t(w, h);
    std::string job = "cd " + shellword(o.dir) + " || exit; " + shellword(prog);
    for (const std::string &a : o.args)
        job += " " + shellword(a);
    // The status is written before the channel is signalled, so it is there when the wait ends.
    // The sleep keeps the window open while its text is read.
    job += " 2>" + shellword(at.dir + "/err") + "; echo $? >" +
           shellword(at.dir + "/status") + "; " + t.t +
           " wait-for -S done; sleep 60";
    t.start(job);
    t.waitfor("done");
    if (!std::filesystem::exists(at.dir + "/status")) {
        ADD_FAILURE() << "tmux did not run " << job;
        return {-1, "", ""};
    }
    std::string out = t.settledtext();
    // With nothing but blank lines the search gives npos, and npos + 1 is 0, so all is erased and
    // the result is "\n".
    out.erase(out.find_last_not_of('\n') + 1);
    return {std::atoi(readfile(at.dir + "/status").c_str()), out + "\n",
            readfile(at.dir + "/err")};
}

toolresult runstopped(const std::string &prog, runoptions o, const char *call,
                      int n, const std::function<void()> &at)
{
    scratch outs;
    o.preload = {FAULTINJECT_LIB};
    o.env.insert(o.env.end(),
                 {std::string("FAULT_CALL=") + call, "FAULT_MODE=stop",
                  "FAULT_AT=" + std::to_string(n)});
    o.outfile = outs.dir + "/out";
    o.errfile = outs.dir + "/err";
    pid_t pid = startprogram(prog, o);
    int st;
    // WUNTRACED makes waitpid return for a stop as well as an end. If the program ended, this call
    // has already reaped it, so the early return must not wait again.
    bool stopped = waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
    if (!stopped) {
        ADD_FAILURE() << "it ended before that call";
        return {-1, "", ""};
    }
    at();
    kill(pid, SIGCONT);
    int status = waitprogram(pid);
    return {status, readfile(o.outfile), readfile(o.errfile)};
}

void expectrefused(const toolresult &r, const std::string &err, int status)
{
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
}

nlohmann::json parsed(const std::string &text)
{
    // The false turns exceptions off: bad text gives a discarded value instead.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << text;
        return nullptr;
    }
    return j;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // The iterator's order is unspecified, so callers can compare whole lists only after sorting.
    // Dot files are included, which exposes leftover temporary files.
    std::sort(names.begin(), names.end());
    return names;
}
