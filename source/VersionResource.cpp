// The version resource in a section of its own, where the registration tool reads it without
// loading or running the module (Windows keeps it in Transform.rc).
#include "VersionInfo.h"
#include "win32/version.h"

TAVRIMO_VERSION_RESOURCE("FileVersion", TRANSFORM_VERSION_TEXT, "ProductVersion",
                         TRANSFORM_VERSION_TEXT, "CompanyName", TRANSFORM_COMPANY,
                         "FileDescription", TRANSFORM_DESCRIPTION, "OriginalFilename",
                         TRANSFORM_FILE_NAME, "OLESelfRegister", TRANSFORM_SELF_REGISTER,
                         "ActiveMovie", TRANSFORM_ACTIVE_MOVIE);
