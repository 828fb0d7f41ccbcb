// The one way the tests drive a real terminal: a tmux server on a socket
// of its own, with one detached window, named run, whose cells, cursor
// and bytes received are read back.
#pragma once

#include <string>

// What the command line cmd wrote to standard output.
std::string shell(const std::string &cmd);
// s as one word of a shell command line, quoted.
std::string shellword(const std::string &s);

// A tmux server with one window of w x h, its shell /bin/sh, no status
// line; the server goes with the struct.
struct tmux {
    std::string t; // the tmux command line that reaches this server
    tmux(int w, int h);
    ~tmux();
    tmux(const tmux &) = delete;
    tmux &operator=(const tmux &) = delete;
    // Runs the shell command line command in the window, in place of
    // what runs there.
    void start(const std::string &command);
    // Waits for a signal on channel, two minutes at most; signals one.
    void waitfor(const std::string &channel);
    void signal(const std::string &channel);
    void keys(const std::string &keys);
    // Gives the window the size w x h, and returns once the terminal in
    // it has that size, so that the program there has been told.
    void resize(int w, int h);
    // From now on every byte the window gets is appended to log.
    void log(const std::string &log);
    // The window's cells with their colours (escapes), or their text.
    std::string capture();
    std::string text();
    // The window's text once two looks agree: the window may not have
    // taken in all that a program wrote when it signals its end.
    std::string settledtext();
    std::string cursor(); // x,y,shown
    // Waits until the window shows text; false after a minute without it.
    bool waitscreen(const std::string &text);
};
