// Whose word a settings file of the BBS is taken for. config.dat (and any
// settings file beside it) names the user base that a run writes and the
// folder where backups and run records are made; whoever may write the
// settings file could point a run of root's at any file. So its word is
// taken only where each who may write it could change that user base and
// make files in that folder by the file modes themselves: the user
// running us and root (and root's group) need not be asked.
#pragma once

#include "records/locate.h"

#include <string>
#include <sys/stat.h>

// Why the settings file called name, of status settings, may not steer
// the user running us onto the user base found at base (base.dir open,
// the file itself judged where it is a regular file: what is none is
// refused where it is opened), shown as shown: "" when it
// may, else a sentence that names the settings file's owner, who may not
// do what, and the owner of the file or folder that stops them.
std::string untrusted(const std::string &name, const struct stat &settings,
                      const located &base, const std::string &shown);
