// The Win32 subset this platform offers.
#pragma once

#include "win32/basetypes.h"
#include "win32/debug.h"
#include "win32/module.h"
#include "win32/synch.h"
#include "win32/winerror.h"
