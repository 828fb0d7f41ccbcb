// backup: a copy of the user base beside it, named after it and the time;
// never a file half written.
#include "guardtool/commands.h"

#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/safefiles.h"

// Defines the backup command: the table ties its help text to one optional operand, and backup()
// enters the folder, reads which user base config.dat names, and leaves locking, copying and
// naming to makebackup, whose result it reports.
static const char backupusage[] =
    "Copies the user base that config.dat in DIR (default: the current\n"
    "folder) names to a file beside it named after it and the time, such\n"
    "as users.bbs.20240615-021500.bak. The copy is written unnamed,\n"
    "flushed to the disk and only then given its name; only the data of a\n"
    "sparse user base is copied, so the copy stays as sparse. It is read in\n"
    "pieces of whole records, each under a read lock that the BBS's nodes\n"
    "respect, so every record is copied as a node wrote it whole; a piece\n"
    "a node holds a record of is come back to once the rest is copied.\n"
    "While a run is at work on the user base, or when a node holds a\n"
    "record's lock for more than 60 seconds, refuses with status 75 (try\n"
    "again later).\n"
    "Exit status: 0 done; 2 an error; 75 busy, as above; 129, 130, 143\n"
    "stopped by a hang-up, Ctrl-C or kill: no backup is left.\n";

// The false makes DIR optional, matching the default that the usage text gives.
static const operandrow<backupopts> backupoperands[] = {
    {"DIR", false, &backupopts::dir},
};
// The empty second entry means that backup takes no options.
const commandtable<backupopts> backuptable = {
    "backup",
    {},
    backupoperands,
    {"copy the user base beside itself, named by the time"},
    backupusage};

int backup(const backupopts &o)
{
    bbs b;
    backupmade made;
    lockwaits waits;
    if (!enterfolder(o.dir) || !readbbs("backup", b))
        return statusfailed;
    // A status other than 0 is returned unchanged, so a caller can tell a busy user base (75) from
    // an error (2); made is read only after a 0.
    int status = makebackup("backup", b, false, waits, made);
    if (status != 0)
        return status;
    // A warning leaves the exit status at 0, because the copy was still made.
    if (!made.warning.empty())
        warn("backup: " + made.warning);
    say("Backed up " + shownpath(b.userbase) + " to " + made.path + " (" +
        std::to_string(made.bytes) + " bytes)\n");
    return 0;
}
