// Runs guardtool as an operator would, in a scratch BBS folder on a fixed
// day, and keeps what it wrote to standard output and standard error.
#pragma once

#include "support/bbstest.h"
#include "support/fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct toolresult {
    int status;
    std::string out, err;
};

// Runs prog as runprogram does, with its standard error kept too.
toolresult runwitherr(const std::string &prog, const runoptions &o);

// Runs prog as runwitherr does, with standard output a terminal; out is
// what the terminal received, its line ends back to "\n".
toolresult runonterminal(const std::string &prog, runoptions o);

// Runs prog as runwitherr does, with the clock and the calls of
// sleepthrough.
toolresult runsleeping(const std::string &prog, runoptions o,
                       const std::function<void(long, pid_t)> &at);

// Runs prog with o.args in folder o.dir in a detached tmux window of w x h
// on a socket of its own, on the real clock; out is the window's text as
// the terminal shows it, its trailing blank lines dropped.
toolresult runintmux(const std::string &prog, const runoptions &o, int w,
                     int h);

// Runs prog as runwitherr does, stopped by the fault preload at its nth
// call of call (FAULT_CALL) while at runs, as another program works at
// that moment; status -1, with the test failed, where it ended first.
toolresult runstopped(const std::string &prog, runoptions o, const char *call,
                      int n, const std::function<void()> &at);

// Expects r to be a refusal: status, nothing on standard output, and err,
// whole, on standard error.
void expectrefused(const toolresult &r, const std::string &err, int status = 2);

// A JSON document read back; null, with the test failed, when it is none.
nlohmann::json parsed(const std::string &text);

// The warning of a restore that some processes are not its user's to look
// into, as every user but root gets: err without it, once its form is
// checked. Only for a user other than root, unless always.
std::string withoutunseen(const std::string &err, bool always = false);

// The names in a folder, sorted.
std::vector<std::string> listing(const std::string &dir);

// A scratch folder with config.dat and users.bbs, and guardtool and
// renewguard run in it.
class tooltest : public bbstest
{
  protected:
    scratch bin;         // what another user runs
    std::string nobodys; // the copy of guardtool there, once made
    toolresult tool(const std::vector<std::string> &args)
    {
        o.args = args;
        return runwitherr(GUARDTOOL_BIN, o);
    }
    // Runs guardtool as runstopped does, stopped at its nth call of call.
    toolresult stopped(const std::vector<std::string> &args, const char *call,
                       int n, const std::function<void()> &at)
    {
        o.args = args;
        return runstopped(GUARDTOOL_BIN, o, call, n, at);
    }
    // Runs guardtool as tool does, ended (status 124) when it has not
    // ended within seconds: for what must never wait, such as on a FIFO.
    toolresult timed(const std::vector<std::string> &args, int seconds = 10)
    {
        o.args = {"-k", "2", std::to_string(seconds), GUARDTOOL_BIN};
        o.args.insert(o.args.end(), args.begin(), args.end());
        return runwitherr("/usr/bin/timeout", o);
    }
    // Runs a copy of guardtool as the user nobody (65534), with no
    // groups: a user who does not own the BBS's files. The test is
    // skipped, saying so, where we are not root and cannot become another
    // user.
    toolresult asnobody(const std::vector<std::string> &args)
    {
        return asuser({"--reuid=65534", "--regid=65534", "--clear-groups"},
                      args);
    }
    // Runs it so as the user, group and groups that ids give in setpriv's
    // options.
    toolresult asuser(const std::vector<std::string> &ids,
                      const std::vector<std::string> &args)
    {
        if (nobodys.empty())
            nobodys = copyforothers(bin, GUARDTOOL_BIN);
        // the clock is faked only once we are that user: faketime's shared
        // memory, made by root, is not theirs to open
        runoptions as = o;
        as.day.clear();
        as.args = ids;
        as.args.insert(as.args.end(),
                       {"/usr/bin/env",
                        std::string("LD_PRELOAD=") + FAKETIME_LIB,
                        "FAKETIME=" + o.day + " 12:00:00",
                        "FAKETIME_DONT_FAKE_MONOTONIC=1", nobodys});
        as.args.insert(as.args.end(), args.begin(), args.end());
        return runwitherr("/usr/bin/setpriv", as);
    }
    // Runs guardtool with args as runsleeping does while a node holds
    // record's lock, which it lets go once guardtool has waited seconds
    // for it (never, for 0); waited gets how long guardtool waited.
    toolresult whileheld(const std::vector<std::string> &args,
                         const char *record, long seconds, long &waited)
    {
        heldlock h(path("users.bbs"), record, "ofd");
        o.args = args;
        waited = 0;
        return runsleeping(GUARDTOOL_BIN, o, [&](long n, pid_t) {
            waited = n;
            if (n == seconds)
                h.release();
        });
    }
    // Runs renewguard to its end on the day of o.
    void renew()
    {
        o.args = {};
        runresult r = runprogram(RENEWGUARD_BIN, o);
        ASSERT_EQ(r.status, 0) << r.out;
    }
};

// A tooltest whose user base is recs, in which every third user from
// record 1 on expired on 15 June 2024: the base of the runs that undo
// takes back.
class everythirdtest : public tooltest
{
  protected:
    std::vector<USERS> recs;
    void base(int n)
    {
        recs.clear();
        for (int i = 0; i < n; i++) {
            std::string name = "User " + std::to_string(i);
            USERS u =
                makeuser(name.c_str(), i % 3 == 1 ? "01-15-24" : "12-31-29");
            u.security = 50;
            u.credit = 1000 + i;
            recs.push_back(u);
        }
        setup(recs);
    }
    // The names in the folder that end in suffix, sorted.
    std::vector<std::string> named(const std::string &suffix)
    {
        std::vector<std::string> found;
        for (const std::string &n : listing(s.dir)) {
            if (n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(n);
        }
        return found;
    }
    // The last of them, the newest of stamped names; empty where none.
    std::string newest(const std::string &suffix)
    {
        std::vector<std::string> found = named(suffix);
        return found.empty() ? "" : found.back();
    }
};
