/*
 * Passes the process's arguments to tw_main and returns its result as the exit status.
 */
#include "runner/boot.h"

int main(int argc, char** argv) { return tw_main(argc, argv); }
