/*
 * Drives a terminal by running tmux command lines through popen and reading back what they print.
 * The constructor builds the prefix t, and the other methods put their subcommand after it, so
 * that all reach the same server. Exit statuses are dropped, so waits judge by polled output or
 * the terminal's size.
 */
#include "support/tmux.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    pclose(p);
    return out;
}

std::string shellword(const std::string &s)
{
    std::string w = "'";
    for (char c : s) {
        // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added
        // and the word reopened: a'b gives 'a'\''b'.
        if (c == '\'')
            w += "'\\''";
        else
            w += c;
    }
    return w + "'";
}

static void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

tmux::tmux(int w, int h)
{
    static int k; // a server of its own each time
    // The process id and k keep socket names apart between test processes and within one; -f
    // /dev/null keeps out the user's tmux configuration.
    t = "env LC_ALL=C.UTF-8 " TMUX_BIN " -u -L rgterm" +
        std::to_string(getpid()) + "_" + std::to_string(k++) + " -f /dev/null";
    shell(t + " new-session -d -x " + std::to_string(w) + " -y " +
          std::to_string(h) +
          " -s run \\; set -g status off \\; set -g default-shell /bin/sh");
}

tmux::~tmux()
{
    shell(t + " kill-server 2>/dev/null");
}

void tmux::start(const std::string &command)
{
    shell(t + " respawn-pane -k -t run " + shellword(command));
}

void tmux::waitfor(const std::string &channel)
{
    shell("timeout 120 " + t + " wait-for " + channel);
}

void tmux::signal(const std::string &channel)
{
    shell(t + " wait-for -S " + channel);
}

void tmux::keys(const std::string &keys)
{
    // keys goes in unquoted, so that it can hold several key names; the caller quotes what the
    // shell must not split.
    shell(t + " send-keys -t run " + keys);
}

void tmux::resize(int w, int h)
{
    shell(t + " resize-window -t run -x " + std::to_string(w) + " -y " +
          std::to_string(h));
    std::string tty = shell(t + " display -p -t run '#{pane_tty}'");
    // With no output, npos + 1 is 0 and tty stays empty; open then fails and the loop is skipped.
    tty.erase(tty.find_last_not_of('\n') + 1);
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // the kernel sends SIGWINCH as it takes the new size
    struct winsize z = {};
    for (int k = 0; fd >= 0 && k < 10000; k++, pause(1)) {
        if (ioctl(fd, TIOCGWINSZ, &z) == 0 && z.ws_col == w && z.ws_row == h)
            break;
    }
    if (fd >= 0)
        close(fd);
}

void tmux::log(const std::string &log)
{
    // Quoted twice: the inner quoting is for the shell that tmux starts, the outer for popen's.
    shell(t + " pipe-pane -o -t run " + shellword("cat >>" + shellword(log)));
}

std::string tmux::capture()
{
    return shell(t + " capture-pane -p -e -N -t run");
}

std::string tmux::text()
{
    return shell(t + " capture-pane -p -t run");
}

std::string tmux::settledtext()
{
    // The "-" keeps an empty first look from counting as settled.
    std::string last = "-", now;
    for (int k = 0; k < 200; k++, pause(20)) {
        now = text();
        if (now == last)
            break;
        last = now;
    }
    return now;
}

std::string tmux::cursor()
{
    return shell(t + " display -p -t run "
                     "'#{cursor_x},#{cursor_y},#{cursor_flag}'");
}

bool tmux::waitscreen(const std::string &text)
{
    // capture keeps colour escapes, so text whose colour changes midway does not match as plain
    // text.
    for (int k = 0; k < 6000; k++, pause(10))
        if (capture().find(text) != std::string::npos)
            return true;
    return false;
}
