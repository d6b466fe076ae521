/*
 * Hands the process's arguments to tessary_main and returns its status.
 */
#include "shell/main_loop.h"

int main(int argc, char** argv) { return tessary::tessary_main(argc, argv); }
