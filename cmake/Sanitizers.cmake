# Applies TAVRIMO_SANITIZE to every target of the build.
if(TAVRIMO_SANITIZE)
  # Line tables are enough for the reports and cost a fraction of full debug information.
  set(_flags -fsanitize=${TAVRIMO_SANITIZE} -fno-omit-frame-pointer -g1)
  if(TAVRIMO_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_flags})
  add_link_options(-fsanitize=${TAVRIMO_SANITIZE})
endif()
