// The module's version resource: the numbers and the string entries, shared by the resource
// script that Windows reads and the resource section the stand-in's tools read.
#pragma once

#define TRANSFORM_VERSION_NUMBERS 0, 1, 0, 0
#define TRANSFORM_VERSION_TEXT "0.1.0.0"
#define TRANSFORM_COMPANY "Tavrimo"
#define TRANSFORM_DESCRIPTION "Tavrimo MPEG-2 video and audio decoder filters"
#define TRANSFORM_FILE_NAME "Transform.ax"
// These two mark a self-registering DirectShow filter module.
#define TRANSFORM_SELF_REGISTER "AM20"
#define TRANSFORM_ACTIVE_MOVIE "Filter dll"
