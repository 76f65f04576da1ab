/*
 * Hands the command line to the cli code and returns its result as the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return qova::cli::Execute(argc, argv); }
