// What the command line may ask for besides a run: help or the version.
#pragma once

// Answers --help, -h, -? and /? with the usage and --version with the
// version, and refuses with status 2 any other argument that starts with
// "--", wherever it stands; all this before anything is opened. Every other
// argument is ignored, as batch files expect. Gives the exit status, or -1
// when the run is to go ahead.
int commandline(int argc, char **argv);
