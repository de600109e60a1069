# Warnings for the project's own targets: call tavrimo_warnings(target).
function(tavrimo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    -Wno-missing-field-initializers)
  if(TAVRIMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 (CMake's Release) reports overlapping or out-of-bounds copies inside
    # std::string's own inlined code (false reports known in GCC 12): still shown, but not
    # errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
      target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
        -Wno-error=stringop-overflow)
    endif()
  endif()
endfunction()
