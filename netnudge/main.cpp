/*
 * Hands the process arguments to netnudge_main, whose result becomes the exit status.
 */
#include "netnudge/netnudge.h"

int main(int argc, char **argv) { return netnudge_main(argc, argv); }
