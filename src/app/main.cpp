/*
 * Passes the arguments to RunNodeSecurityCommand and returns its result as exit code.
 */
#include "app/command.h"

int main(int argc, char** argv) { return RunNodeSecurityCommand(argc, argv); }
