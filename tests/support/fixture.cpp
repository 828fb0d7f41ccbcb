/*
 * Builds user and configuration files byte by byte in scratch folders, runs programs on them as
 * child processes, and compares the bytes that come out. Each child starts through startchild,
 * with the environment from childenv, except the lock holder, which heldlock starts itself.
 * runprogram collects output and waits; startprogram hands back a pid that the caller must pass to
 * waitprogram, as sleepthrough does. Set-up failures in the test process mostly throw, while those
 * in a child show as exit status 126 or 127.
 */
#include "support/fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

USERS makeuser(const char *name, const char *subdate)
{
    // Bytes that no field sets stay 0xA5, so comparing whole records also shows a change to a byte
    // that should have been left alone.
    USERS u;
    memset(&u, 0xA5, sizeof u);
    setptext(u.name, name);
    setptext(u.subdate, subdate);
    return u;
}

// Fills the field as a C string with 0xA5 after its end: "abc" in a field of 5 gives a, b, c, 0,
// 0xA5. A text of N characters or more is cut to N and gets no zero.
template <size_t N> static void put(char (&f)[N], const char *text)
{
    memset(f, 0xA5, N);
    size_t len = strnlen(text, N);
    memcpy(f, text, len);
    if (len < N)
        f[len] = '\0';
}

inform makeconfig(const configtexts &texts)
{
    inform n;
// The same macro serves for both kinds of field, since numbers and dates alike are text in inform.
#define PUTTEXT(m, c) put(n.c, texts.c);
    RENEWALFIELDS(PUTTEXT, PUTTEXT)
#undef PUTTEXT
    put(n.path, texts.path);
    return n;
}

// Sets a date's count and text as a renewal does: a zero after a text
// shorter than the field, the other bytes as they were.
static void putdate(DATE &d, const char *text)
{
    // The text must fit the field, as its whole length is copied.
    size_t len = strlen(text);
    memcpy(d.Date, text, len);
    if (len < sizeof d.Date)
        d.Date[len] = '\0';
    d.l1 = static_cast<uint8_t>(len);
}

USERS renewedas(USERS u, const renewal &r)
{
// u is a copy, so the caller's record stays as it was and can be compared with the result.
#define PUTNUMBER(m, c) u.m = r.m;
#define PUTDATE(m, c) putdate(u.m, r.m);
    RENEWALFIELDS(PUTNUMBER, PUTDATE)
#undef PUTDATE
#undef PUTNUMBER
    return u;
}

USERS valuesonly(USERS u, const renewal &r)
{
    // Renews everything, then puts the old subdate back whole, its count and spare bytes included.
    USERS v = renewedas(u, r);
    v.subdate = u.subdate;
    return v;
}

scratch::scratch()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/rgtest.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a
    // zero.
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    if (mkdtemp(p.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = p.data();
}

scratch::~scratch()
{
    std::error_code ec;
    // a test may have taken permissions away
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

std::string copyforothers(const scratch &bin, const std::string &prog)
{
    namespace fs = std::filesystem;
    // Another user needs search permission on every folder above the copy. The walk starts at the
    // parent, because bin.dir itself, made by mkdtemp for its owner alone, is opened by the chmod
    // below.
    fs::path up = fs::path(bin.dir);
    do {
        up = up.parent_path();
        struct stat st;
        if (stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            throw std::runtime_error(up.string() + " is closed to other "
                                                   "users: set TMPDIR");
    } while (up != up.root_path());
    std::string copy = bin.dir + "/" + fs::path(prog).filename().string();
    writefile(copy, readfile(prog));
    if (chmod(copy.c_str(), 0755) != 0 || chmod(bin.dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot open " + copy + " to others");
    return copy;
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

std::string errtext(int e)
{
    return strerror(e);
}

std::string readfile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writefile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here makes a write that fails late, as on a full disk, throw instead of leaving a
    // short file unnoticed.
    if (!f.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string bytesof(const USERS &u)
{
    return std::string(reinterpret_cast<const char *>(&u), sizeof u);
}

std::string bytesof(const inform &n)
{
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

std::string userbytes(const std::vector<USERS> &records,
                      const std::string &tail)
{
    std::string s;
    for (const USERS &u : records)
        s += bytesof(u);
    return s + tail;
}

static std::vector<std::string> childenv(const runoptions &o)
{
    std::vector<std::string> env;
    // The test process's own preloads and FAKETIME settings are dropped, so that only what o asks
    // for reaches the child.
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "FAKETIME", 8) != 0 && strncmp(*e, "LD_PRELOAD=", 11))
            env.push_back(*e);
    }
    // Order matters: the loader takes a function from the first library that has it, so the test's
    // libraries come before libfaketime and their RTLD_NEXT lookups can go on to it.
    std::string preload;
    for (const std::string &p : o.preload)
        preload += p + ":";
    if (!o.day.empty()) {
        preload += FAKETIME_LIB;
        env.push_back("FAKETIME=" + o.day + " 12:00:00");
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        env.push_back("FAKETIME_DONT_RESET=1");
        env.push_back("NO_FAKE_STAT=1"); // file times as they are stored
    }
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    // the sanitizer runtime need not come first when a library is preloaded
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    for (const std::string &e : o.env)
        env.push_back(e);
    return env;
}

// The pointers reach into v's strings, so v must outlive them unchanged. execve needs the null at
// the end.
static std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Runs in the forked child and never returns. It leaves by _exit, so the test process's exit
// handlers and copied output buffers are not run or flushed twice.
static void startchild(const std::string &prog, const runoptions &o, int outfd)
{
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = childenv(o);
    std::vector<char *> av = pointers(argv), ev = pointers(env);
    // Either way the child leads a process group of its own; setsid also takes it out of the
    // session and away from its terminal.
    if (o.owngroup)
        setpgid(0, 0);
    else
        setsid();
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outfd, 1) < 0 ||
        chdir(o.dir.c_str()) != 0)
        _exit(126);
    // Opened after the chdir, so a relative errfile lies in o.dir, whereas a relative outfile was
    // opened by the parent in its own folder.
    int err = o.errfile.empty()
                  ? 2
                  : open(o.errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(err, 2) < 0)
        _exit(126);
    // Comes after the dup2 calls, so that a test can close 0, 1 or 2 as well.
    for (int fd : o.closed)
        close(fd);
    execve(prog.c_str(), av.data(), ev.data());
    _exit(127);
}

void setday(const std::string &dir, const std::string &day)
{
    tm t = {};
    if (strptime(day.c_str(), "%Y-%m-%d", &t) == nullptr)
        throw std::runtime_error("not a day: " + day);
    // Lets mktime work out summer time. The files get local midnight, twelve hours before the time
    // childenv gives the program.
    t.tm_isdst = -1;
    timespec times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
    namespace fs = std::filesystem;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_symlink() &&
            strcasecmp(e.path().filename().c_str(), "users.bbs") == 0)
            utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

runresult runprogram(const std::string &prog, const runoptions &o)
{
    if (!o.day.empty() && !o.dir.empty())
        setday(o.dir, o.day);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        throw std::runtime_error("pipe failed");
    int outfd = pipefd[1];
    if (!o.outfile.empty())
        outfd = open(o.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        startchild(prog, o, outfd);
    }
    // While the parent held this end open, the read below would never see the end of the output.
    close(pipefd[1]);
    if (outfd != pipefd[1])
        close(outfd);
    runresult res{-1, ""};
    char chunk[4096];
    ssize_t r;
    // Reads to the end before waiting: a child that fills the pipe would block, and a wait for it
    // would never return. With an outfile nothing arrives, and the loop lasts until the child's
    // inherited write end closes.
    while ((r = read(pipefd[0], chunk, sizeof chunk)) != 0) {
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        res.out.append(chunk, static_cast<size_t>(r));
    }
    close(pipefd[0]);
    res.status = waitprogram(pid);
    return res;
}

pid_t startprogram(const std::string &prog, const runoptions &o)
{
    if (!o.day.empty() && !o.dir.empty())
        setday(o.dir, o.day);
    std::string out = o.outfile.empty() ? "/dev/null" : o.outfile;
    // A given outfd is duplicated, so the close below leaves the caller's descriptor open.
    int outfd = o.outfd >= 0
                    ? dup(o.outfd)
                    : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outfd < 0)
        throw std::runtime_error("cannot open " + out);
    pid_t pid = fork();
    if (pid == 0)
        startchild(prog, o, outfd);
    close(outfd);
    return pid;
}

int waitprogram(pid_t pid)
{
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A death by signal is reported as a shell does: SIGKILL, 9, gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int sleepthrough(const std::string &prog, runoptions o,
                 const std::function<void(long, pid_t)> &at)
{
    int ends[2];
    // A socket pair, because clockjump writes and reads on the one descriptor when
    // CLOCKJUMP_BACKFD is not set.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    // Only the test's end closes on exec; the other must survive into the program.
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    o.preload.push_back(CLOCKJUMP_LIB);
    o.env.insert(o.env.end(), {"CLOCKJUMP_SECONDS=0", "CLOCKJUMP_SLEEP=1",
                               "CLOCKJUMP_FD=" + std::to_string(ends[1])});
    pid_t pid = startprogram(prog, o);
    close(ends[1]);
    char c;
    // One byte arrives per nanosleep, and the program stays blocked until it is sent back, so at
    // runs while it waits. The clock moves after the answer: at n = 3 two sleeps, 2 seconds, have
    // been counted. The loop ends when the program's end closes.
    for (long n = 1; read(ends[0], &c, 1) == 1; n++) {
        at(n, pid);
        if (write(ends[0], &c, 1) != 1)
            break;
    }
    close(ends[0]);
    return waitprogram(pid);
}

heldlock::heldlock(const std::string &file, const std::string &what,
                   const char *kind)
{
    int to[2], from[2];
    // Close-on-exec keeps programs started later from inheriting the write end, which would hold
    // the holder's input open after release. The dup2 copies in the child do not carry the flag.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        execl(HOLDLOCK_BIN, HOLDLOCK_BIN, file.c_str(), what.c_str(), kind,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in = to[1];
    char said[8] = {};
    // Blocks until the holder reports its lock, so the lock is in place once the constructor
    // returns. A holder that exits first gives a short read.
    bool locked =
        read(from[0], said, 7) == 7 && std::string(said) == "locked\n";
    close(from[0]);
    if (!locked) {
        // A constructor that throws gets no destructor call, so the holder is ended and reaped
        // here.
        release();
        throw std::runtime_error("holdlock did not take its lock");
    }
}

void heldlock::release()
{
    // Closing the pipe ends the holder's input, and the wait lasts until it has exited. The -1 set
    // afterwards makes a second call, such as the destructor's, do nothing.
    if (in >= 0) {
        close(in);
        waitprogram(pid);
    }
    in = -1;
}

heldlock::~heldlock()
{
    release();
}

::testing::AssertionResult sameusers(const std::string &got,
                                     const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    // Where one text is the start of the other, i stops at the shorter length. Records are 1016
    // bytes, so byte 2040 is reported as record 2, offset 8.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    auto res = ::testing::AssertionFailure();
    res << "lengths " << got.size() << " and " << want.size()
        << ", first difference at byte " << i << " (record " << i / 1016
        << ", offset " << i % 1016 << ")";
    return res;
}
