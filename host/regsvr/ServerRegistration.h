// tavrimo-regsvr [-u] [-s] MODULE, and tavrimo-regsvr --list.
#pragma once

#include <ostream>

// Exit statuses, as regsvr32 gives them.
enum RegistrationStatus {
  RegistrationSucceeded = 0,
  RegistrationBadArguments = 1,
  RegistrationComFailed = 2,
  RegistrationLoadFailed = 3,
  RegistrationNoEntryPoint = 4,
  RegistrationCallFailed = 5,
};

// Runs the tool: normal output to `out`, one line per failure to `err`.
int RunServerRegistration(int argc, char **argv, std::ostream &out, std::ostream &err);
