/*
 * Passes the arguments to pendra_main and makes its result the exit status.
 */
#include "pendra/pendra.h"

int main(int argc, char **argv) { return pendra_main(argc, argv); }
