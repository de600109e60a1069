// The COM subset this platform offers.
#pragma once

#include "com/guid.h"
#include "com/taskmem.h"
#include "com/unknown.h"
#include "windows.h"
