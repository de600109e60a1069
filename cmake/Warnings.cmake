# Warnings for the project's own targets: call tavrimo_warnings(target).
function(tavrimo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    -Wno-missing-field-initializers)
  if(TAVRIMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
