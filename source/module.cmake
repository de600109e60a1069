# Transform.ax: the module. It exports exactly the five COM server entry points; everything
# else, the static base classes included, stays inside.
add_library(Transform MODULE Module.cpp)
set_target_properties(Transform PROPERTIES PREFIX "" SUFFIX ".ax" OUTPUT_NAME "Transform"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(Transform PRIVATE tavrimo_video tavrimo_audio tavrimo_media
  tavrimo_strmbase_dll tavrimo_strmbase)
tavrimo_warnings(Transform)

if(WIN32)
  # A PE DLL: the export list is the .def file, the version resource a resource script. The
  # compiler's run-time libraries are linked in, so the module needs only FFmpeg's DLLs.
  target_sources(Transform PRIVATE Transform.def Transform.rc)
  target_link_options(Transform PRIVATE -static-libgcc -static-libstdc++
    "LINKER:-Bstatic" -lwinpthread "LINKER:-Bdynamic"
    "LINKER:--no-undefined")
  return()
endif()

target_sources(Transform PRIVATE VersionResource.cpp)
target_link_options(Transform PRIVATE
  "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/Transform.exports")
# Every symbol resolved at link time, so that a missing piece fails the build, not the load;
# the sanitizers' run-time libraries supply their symbols only at load time.
if(NOT TAVRIMO_SANITIZE)
  target_link_options(Transform PRIVATE "LINKER:--no-undefined")
endif()
# Unique symbols (inline statics of templates) would pin the module in memory for good; the
# module must leave the process when it is freed, so its static objects are destroyed then.
target_compile_options(Transform PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
set_property(TARGET Transform APPEND PROPERTY LINK_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/Transform.exports)
