// The system debugger output. Text goes to standard error when TAVRIMO_DEBUG is set, and to
// a capture sink when a test installed one.
#pragma once

#include <functional>
#include <string>

#include "win32/basetypes.h"

void OutputDebugStringA(LPCSTR text);

namespace tavrimo::win32 {
// Installs a sink that receives every debug text; an empty function removes it. Returns
// the sink that was installed before.
using DebugSink = std::function<void(const std::string &)>;
DebugSink SetDebugSink(DebugSink sink);
} // namespace tavrimo::win32
