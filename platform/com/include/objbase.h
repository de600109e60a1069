// The COM subset this platform offers.
#pragma once

#include "com/guid.h"
#include "com/taskmem.h"
#include "com/unknown.h"
#include "windows.h"
#include "com/activation.h"
#include "com/loader.h"
#include "com/registry.h"
