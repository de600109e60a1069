/*
 * Hands the command line to the tool with the standard streams.
 */
#include <iostream>

#include "ServerRegistration.h"

int main(int argc, char **argv) { return RunServerRegistration(argc, argv, std::cout, std::cerr); }
